/*
 * Runs liveness as a cascade of cheap checks before the network. estimateLiveness checks the
 * outputs, takes the busy guard and calls estimateCascade. estimateCascade stops at the first
 * failing stage (face inside the original image, head pose, image quality) with that stage's
 * verdict and score 0; otherwise it returns the network's result. Image quality comes from a
 * QualityGrader closure that keeps the ISO quality estimator alive through shared ownership.
 */
#include "estimators/cascade_liveness_estimator.hpp"

#include <opencv2/core.hpp>

#include "estimators/quality_estimator_iso.hpp"
#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

QualityGrader makeIsoQualityGrader(const cv::FileStorage& storage, const std::string& data_root) {
  const auto estimator = std::make_shared<QualityEstimatorISO>(storage, data_root);
  return [estimator](const RawSample& sample) {
    const QualityEstimator::Quality q = estimator->estimate(sample);
    // The six grades go in this order, and checkImageQuality reads only the first four.
    return QualityGrades{q.lighting, q.noise, q.blur, q.flare, q.dynamicRange, q.watermark};
  };
}

CascadeLivenessEstimator::CascadeLivenessEstimator(const nyx::utils::OverridableConfig& config,
                                                   const std::string& data_root) {
  const std::string quality_path = data_root + config.getString("quality_estimator_config");
  cv::FileStorage storage;
  try {
    storage.open(quality_path, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    // The quality estimator reports the missing parameters of an unread file.
  }
  _quality = makeIsoQualityGrader(storage, data_root);
  _estimator = std::make_shared<Liveness2DEstimatorV2>(config, data_root);
  storage.release();
}

CascadeLivenessEstimator::CascadeLivenessEstimator(std::shared_ptr<Liveness2DEstimatorV2> estimator,
                                                   QualityGrader grader)
    : _quality(std::move(grader)), _estimator(std::move(estimator)) {
  // An injected grader and estimator must both be set; empty ones fail here.
  NYX_ASSERT(_quality, 0x3c52e0a7);
  NYX_ASSERT(_estimator, 0x8b1f4d26);
}

CascadeLivenessEstimator::~CascadeLivenessEstimator() {
  _quality = nullptr;
  _estimator.reset();
}

void CascadeLivenessEstimator::estimateLiveness(const apiObject* sample, std::int32_t* verdict, float* score,
                                                apiException** out_exception) {
  wrapApiCall<void>(out_exception, kEstimateLivenessWrapCode, [&] {
    checkLiveness2DOutputs(verdict, score);
    // The guard's message states the rule: one estimation at a time per object.
    const BusyGuard guard(
        _busy, "Estimation can't be runned in two threads by the same Liveness2DEstimator object in the same time.",
        0xdd858aff);
    const std::pair<std::int32_t, float> result = estimateCascade(sample);
    *verdict = result.first;
    *score = result.second;
  });
}

std::pair<bool, std::int32_t> CascadeLivenessEstimator::checkFaceFramed(const RawSample& sample) {
  // Without the original image, the frame check passes.
  if (!sample._original_image) return {true, NOT_COMPUTED};
  const long long rows = sample._original_image->rows;
  const long long cols = sample._original_image->cols;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  apiException* exception = nullptr;
  sample.getRectangle(&x, &y, &width, &height, &exception);
  if (exception != nullptr) {
    // The exception from getRectangle is owned here, copied into the throw, and deleted when owned
    // goes out of scope.
    const std::unique_ptr<apiException> owned(exception);
    throw apiException(*owned);
  }
  // The sums are taken in long long so that x + width cannot overflow int.
  const bool framed = x >= 0 && y >= 0 && static_cast<long long>(x) + width <= cols &&
                      static_cast<long long>(y) + height <= rows;
  return {framed, framed ? NOT_COMPUTED : FACE_NOT_FULLY_FRAMED};
}

std::pair<bool, std::int32_t> CascadeLivenessEstimator::checkHeadPose(const RawSample& sample) {
  const cv::Vec3d angles = sample.angles();
  const double yaw = angles[0];
  double pitch = angles[1];
  if (yaw > 20) return {false, FACE_TURNED_LEFT};
  if (yaw < -20) return {false, FACE_TURNED_RIGHT};
  // Downward pitch gets 10 degrees of slack: -25 becomes -15 and passes, while -35 becomes -25 and
  // fails as turned down. Yaw passes only within -20..20.
  if (pitch < -20) pitch += 10;
  if (pitch > 20) return {false, FACE_TURNED_UP};
  if (pitch < -20) return {false, FACE_TURNED_DOWN};
  return {true, NOT_COMPUTED};
}

std::pair<bool, std::int32_t> CascadeLivenessEstimator::checkImageQuality(const RawSample& sample) const {
  const QualityGrades grades = _quality(sample);
  static const std::int32_t verdicts[4] = {BAD_IMAGE_LIGHTING, BAD_IMAGE_NOISE, BAD_IMAGE_BLUR, BAD_IMAGE_FLARE};
  for (int i = 0; i < 4; ++i)
    if (grades[i] > 4) return {false, verdicts[i]};
  return {true, NOT_COMPUTED};
}

std::pair<std::int32_t, float> CascadeLivenessEstimator::estimateCascade(const apiObject* sample) {
  const RawSample& raw = livenessSample(sample);
  std::pair<bool, std::int32_t> stage = checkFaceFramed(raw);
  if (!stage.first) return {stage.second, 0.0f};
  stage = checkHeadPose(raw);
  if (!stage.first) return {stage.second, 0.0f};
  stage = checkImageQuality(raw);
  if (!stage.first) return {stage.second, 0.0f};
  const std::pair<std::int32_t, float> result = _estimator->estimateLivenessImpl(sample);
  // Any network verdict other than REAL or FAKE becomes NOT_COMPUTED, keeping the network's score.
  if (result.first != REAL && result.first != FAKE) return {NOT_COMPUTED, result.second};
  return result;
}

}  // namespace lumivex
}  // namespace zorb
