#pragma once
// Single-frame (2D) liveness: judges the colour face sample alone.
// Liveness2DEstimatorImpl is the handle class of every 2D estimator;
// Liveness2DEstimator adds the guarded estimateLiveness over
// estimateLivenessImpl (wrap code 0xb9d3bf4c).
#include <atomic>
#include <cstdint>
#include <utility>

#include "estimators/liveness_types.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

class Liveness2DEstimatorImpl : public apiObject {
 public:
  static constexpr std::uint32_t kEstimateLivenessWrapCode = 0xb9d3bf4c;
  // Writes 0 to *verdict first; on success the verdict and the score, on
  // failure the exception object (score untouched). Null verdict or score
  // pointers are never written through: 0x7a31c0d5 and 0x1e64b2f8.
  virtual void estimateLiveness(const apiObject* sample, std::int32_t* verdict, float* score,
                                apiException** out_exception) = 0;
};

class Liveness2DEstimator : public Liveness2DEstimatorImpl {
 public:
  // Builds the implementation named by liveness_2d_impl_name; never null.
  static Liveness2DEstimatorImpl* create(const char* ini_file, std::int32_t overridden_count,
                                         const char* const* overridden_keys, const double* overridden_values);

  ~Liveness2DEstimator() override;

  void estimateLiveness(const apiObject* sample, std::int32_t* verdict, float* score,
                        apiException** out_exception) override;

  // (verdict, score).
  virtual std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject* sample) = 0;

 protected:
  Liveness2DEstimator() = default;

 private:
  std::atomic<bool> _busy{false};
};

// The checks of the output pointers shared by the 2D estimators.
void checkLiveness2DOutputs(const std::int32_t* verdict, const float* score);

}  // namespace lumivex
}  // namespace zorb
