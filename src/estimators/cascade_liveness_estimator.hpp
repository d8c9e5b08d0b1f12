#pragma once
// The 2D liveness estimator of liveness_2d_impl_name "cascade": before the
// single-frame estimator gives its verdict it refuses faces cut off by the
// frame border, turned too far or shown in a poor image, and says which (the
// score is then 0). One call at a time per object: a concurrent call fails
// with the 2D busy error.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "estimators/liveness_2d_estimator.hpp"
#include "estimators/liveness_2d_estimator_v2.hpp"

namespace cv {
class FileStorage;
}  // namespace cv

namespace nyx {
namespace utils {
class OverridableConfig;
}  // namespace utils
}  // namespace nyx

namespace zorb {
namespace lumivex {

// The six image-quality grades of a sample: lighting, noise, sharpness and
// flare first; a grade above 4 is bad.
using QualityGrades = std::array<std::int32_t, 6>;
using QualityGrader = std::function<QualityGrades(const RawSample&)>;

// The ISO quality estimator built from a quality ini file, as a grader.
QualityGrader makeIsoQualityGrader(const cv::FileStorage& storage, const std::string& data_root);

class CascadeLivenessEstimator : public Liveness2DEstimatorImpl {
 public:
  // quality_estimator_config (a path under the data root) names the quality
  // ini file; the 2D keys are those of Liveness2DEstimatorV2.
  CascadeLivenessEstimator(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  // From ready stages.
  CascadeLivenessEstimator(std::shared_ptr<Liveness2DEstimatorV2> estimator, QualityGrader grader);
  ~CascadeLivenessEstimator() override;

  // Wrap code 0xb9d3bf4c; on failure the outputs are left unwritten.
  void estimateLiveness(const apiObject* sample, std::int32_t* verdict, float* score,
                        apiException** out_exception) override;

  std::pair<std::int32_t, float> estimateCascade(const apiObject* sample);

  // (passed, verdict when not passed).
  static std::pair<bool, std::int32_t> checkFaceFramed(const RawSample& sample);
  static std::pair<bool, std::int32_t> checkHeadPose(const RawSample& sample);
  std::pair<bool, std::int32_t> checkImageQuality(const RawSample& sample) const;

 private:
  QualityGrader _quality;
  std::shared_ptr<Liveness2DEstimatorV2> _estimator;
  std::atomic<bool> _busy{false};
};

}  // namespace lumivex
}  // namespace zorb
