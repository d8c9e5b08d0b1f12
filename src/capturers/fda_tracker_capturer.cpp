/*
 * Adapts a stateful FDA tracker to the capturer interface. The constructor reads the downscale
 * flag and builds the tracker through createFDATracker with single-face rerun allowed. Each
 * captureImpl call advances the tracker by one frame and turns its states into samples with
 * samplesOfStates. resetHistoryImpl clears the tracker state, while manual captures and runtime
 * parameter changes always throw.
 */
#include "capturers/fda_tracker_capturer.hpp"

#include <opencv2/core.hpp>

#include "capturers/fda_tracker_construction.hpp"
#include "trackers/fda_track_state.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

std::vector<RawSample> samplesOfStates(const std::vector<nyx::fdatracker::TrackState>& states, std::int32_t frame_id,
                                       const imaget::ImagePtr& image, bool downscale, bool with_iris) {
  std::vector<RawSample> samples;
  for (const nyx::fdatracker::TrackState& state : states) {
    // The loop skips states that are not good, states last updated on an earlier frame, and states
    // without a fitted shape.
    if (!state.good || state.frame_id != frame_id || !state.shape) continue;
    // Pose elements 4, 5 and 3 go in as yaw, pitch and roll, each converted to degrees.
    const nyx::fitter::Pose pose = state.shape->getPose();
    const nyx::fitter::NyxKeyPoints iris =
        with_iris && state.iris_shape ? state.iris_shape->getKeyPoints() : nyx::fitter::NyxKeyPoints();
    bool too_small = false;
    RawSample sample = makeRawSample(downscale, image, state.shape->getKeyPoints(), state.rect(), state.id,
                                     CapturerImpl::CAPTURER_TYPE_FRONTAL, too_small, iris, poseDegrees(pose[4]),
                                     poseDegrees(pose[5]), poseDegrees(pose[3]), 1.0f,
                                     nyx::fdatracker::visibilityScore(state.shape));
    // Samples that makeRawSample flags as too small are dropped; the rest keep the tracker's state
    // order.
    if (!too_small) samples.push_back(std::move(sample));
  }
  return samples;
}

FDATrackerCapturer::FDATrackerCapturer(const nyx::utils::OverridableConfig& config, const std::string& data_root)
    : _downscale(config.getInt("downscale_rawsamples_to_preferred_size") != 0),
      _tracker(createFDATracker(config, data_root, true)) {}

void FDATrackerCapturer::resetHistoryImpl() { _tracker->reset(); }

std::vector<RawSample> FDATrackerCapturer::captureImpl(const imaget::ImagePtr& image) {
  const std::vector<nyx::fdatracker::TrackState> states = _tracker->track(image);
  // next_frame_number - 1 is taken as the number of the frame that track() just processed, so only
  // states updated on it yield samples.
  return samplesOfStates(states, _tracker->next_frame_number - 1, image, _downscale, _tracker->iris_enabled);
}

RawSample FDATrackerCapturer::manualCaptureEyesImpl(const imaget::ImagePtr&, cv::Point2f, cv::Point2f) {
  throw NYX_ERROR("Capturer::manualCapture not supported for this capturer", 0x4452754e);
}

RawSample FDATrackerCapturer::manualCapturePointsImpl(const imaget::ImagePtr&, const std::vector<cv::Point3f>&) {
  throw NYX_ERROR("Capturer::manualCapture not supported for this capturer", 0x9b38597f);
}

void FDATrackerCapturer::setParameterImpl(const std::string&, double) {
  throw NYX_ERROR("runtime parameters changing is not supported for tracker", 0xaf80fa53);
}

}  // namespace lumivex
}  // namespace zorb
