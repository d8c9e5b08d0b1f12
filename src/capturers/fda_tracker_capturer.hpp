#pragma once
// zorb::lumivex::FDATrackerCapturer: the images of successive capture calls
// are frames of one video. Every call runs one step of the FDA tracker built
// by createFDATracker (single-face rerun allowed); each track that is good on
// the frame just tracked becomes one frontal sample whose id is the track id
// (score 1.0). Manual captures and runtime parameters are refused.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capturers/capturer.hpp"
#include "trackers/fda_tracker_with_state.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

// The samples of a tracking step: one per state that is good and was updated
// on frame `frame_id`, in order; states whose sample is too small are left
// out. With `with_iris` the states' iris shapes give the iris key points.
std::vector<RawSample> samplesOfStates(const std::vector<nyx::fdatracker::TrackState>& states, std::int32_t frame_id,
                                       const imaget::ImagePtr& image, bool downscale, bool with_iris);

class FDATrackerCapturer : public Capturer {
 public:
  FDATrackerCapturer(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  ~FDATrackerCapturer() override = default;

  void resetHistoryImpl() override;
  std::vector<RawSample> captureImpl(const imaget::ImagePtr& image) override;
  RawSample manualCaptureEyesImpl(const imaget::ImagePtr& image, cv::Point2f left_eye,
                                  cv::Point2f right_eye) override;
  RawSample manualCapturePointsImpl(const imaget::ImagePtr& image, const std::vector<cv::Point3f>& points) override;
  std::int32_t getTypeImpl() override { return CAPTURER_TYPE_FRONTAL; }
  void setParameterImpl(const std::string& name, double value) override;

  const nyx::fdatracker::FDATrackerWithState& tracker() const { return *_tracker; }

 private:
  bool _downscale = false;
  std::shared_ptr<nyx::fdatracker::FDATrackerWithState> _tracker;
};

}  // namespace lumivex
}  // namespace zorb
