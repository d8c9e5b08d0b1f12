#pragma once
// The tracked-face liveness estimator of the object interface: it watches the
// samples of one tracked frontal face and gives a verdict once it has seen a
// burst of motion around the eyes or enough head rotation to fit the landmark
// motion. Its operations wrap failures with 0x9964e6fc (addSample) and
// 0xf5294100 (estimateLiveness); there is no busy guard, one estimator must
// not be used by two threads at a time.
#include <cstdint>

#include "estimators/liveness_algorithm.hpp"
#include "estimators/liveness_history.hpp"
#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

class LivenessEstimatorImpl : public apiObject {
 public:
  static constexpr std::uint32_t kAddSampleWrapCode = 0x9964e6fc;
  static constexpr std::uint32_t kEstimateLivenessWrapCode = 0xf5294100;
  virtual void addSample(const apiObject* sample, apiException** out_exception) = 0;
  // The verdict (0 not enough data, 1 real, 2 fake); -1 after a failure.
  virtual std::int32_t estimateLiveness(apiException** out_exception) = 0;
};

class LivenessEstimator : public LivenessEstimatorImpl {
 public:
  LivenessEstimator() = default;
  ~LivenessEstimator() override;

  void addSample(const apiObject* sample, apiException** out_exception) override;
  std::int32_t estimateLiveness(apiException** out_exception) override;

  // estimateLiveness without the wrapping.
  std::int32_t getVerdict();
  void processSample(const RawSample& sample);

  const LivenessAlgorithm& algorithm() const { return _algorithm; }
  const LivenessHistory& history() const { return _history; }

 private:
  std::int32_t computeVerdict();

  LivenessAlgorithm _algorithm;
  LivenessHistory _history;
  bool _first_sample = true;
  std::int32_t _track_id = 0;
  std::int32_t _verdict = 0;
};

}  // namespace lumivex
}  // namespace zorb
