/*
 * Gives a sticky liveness verdict for one tracked face through the object interface. addSample
 * unwraps the handle and runs processSample, which checks that each sample is frontal and from the
 * same track, then feeds the eye-motion algorithm and the rotation history until a verdict is
 * fixed. estimateLiveness returns that fixed verdict or asks the history for one. Once REAL or
 * FAKE has been reached, it stays for the estimator's life.
 */
#include "estimators/liveness_estimator.hpp"

#include "estimators/liveness_types.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

LivenessEstimator::~LivenessEstimator() = default;

void LivenessEstimator::addSample(const apiObject* sample, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kAddSampleWrapCode, [&] { processSample(livenessSample(sample)); });
}

std::int32_t LivenessEstimator::estimateLiveness(apiException** out_exception) {
  const std::int32_t verdict = wrapApiCall<std::int32_t>(out_exception, kEstimateLivenessWrapCode, [&] { return getVerdict(); });
  // A failure reported through out_exception turns the result into -1, whatever the wrapped call
  // returned; out_exception is dereferenced, so it must not be null.
  return *out_exception != nullptr ? -1 : verdict;
}

// A stored REAL or FAKE is returned without refitting; otherwise every call runs the history's
// fits anew.
std::int32_t LivenessEstimator::getVerdict() { return _verdict != NOT_ENOUGH_DATA ? _verdict : computeVerdict(); }

void LivenessEstimator::processSample(const RawSample& sample) {
  NYX_ASSERT_TD(sample.type() == RawSampleImpl::SAMPLE_TYPE_FRONTAL,
                "sample.getType() == RawSampleImpl::SAMPLE_TYPE_FRONTAL", 0x2ab8410b,
                "error in liveness estimation: only frontal faces can be used." << " ");
  if (_first_sample) {
    NYX_ASSERT_TD(sample.id() >= 0, "sample.getID() >= 0", 0xc6c05598,
                  "error in liveness estimation: only tracked faces can be used." << " ");
    _track_id = sample.id();
    _first_sample = false;
  } else {
    NYX_ASSERT_TD(_track_id == sample.id(), "_track_id == sample.getID()", 0x97eeaf63,
                  "error in liveness estimation: faces identifiers do not match.  one LivenessEstimator can handle "
                  "only one face."
                      << " ");
  }
  // The track and type checks still run after a verdict, but the frame itself is then ignored.
  if (_verdict != NOT_ENOUGH_DATA) return;

  const imaget::ImagePtr image = sample.image();
  const nyx::fitter::NyxKeyPoints& keypoints = sample.keypoints();
  _algorithm.computeFrameFeatures(image, keypoints);
  // A single eye-motion event is enough for REAL, and that frame is not added to the history.
  if (_algorithm.getFrameCounts().second > 0) {
    _verdict = REAL;
    return;
  }
  const cv::Vec3d angles = sample.angles();
  // The first two angles are passed as yaw and pitch.
  _history.addFrame(keypoints.getPoints2D(), static_cast<float>(angles[0]), static_cast<float>(angles[1]));
}

std::int32_t LivenessEstimator::computeVerdict() {
  const LivenessHistory::Verdict v = _history.estimateVerdict();
  if (v.type == LivenessHistory::Verdict::VOLUMETRIC) {
    _verdict = REAL;
    return REAL;
  }
  if (v.type == LivenessHistory::Verdict::FLAT) {
    _verdict = FAKE;
    return FAKE;
  }
  // The history is not wide enough yet, so _verdict is still NOT_ENOUGH_DATA (0).
  return _verdict;
}

}  // namespace lumivex
}  // namespace zorb
