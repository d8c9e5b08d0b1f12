#include "videoworker/tracking_state.hpp"

#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

void TrackingStateKorrintracker::removeTracks(const std::vector<std::int32_t>&) {
  throw NYX_ERROR("not available in this build", 0x6b1e0c57);
}
cv::Ptr<TrackingState> TrackingStateKorrintracker::clone() const {
  return cv::Ptr<TrackingState>(new TrackingStateKorrintracker(*this));
}
void TrackingStateFDATracker::removeTracks(const std::vector<std::int32_t>&) {
  throw NYX_ERROR("not available in this build", 0x6b1e0c57);
}
cv::Ptr<TrackingState> TrackingStateFDATracker::clone() const {
  return cv::Ptr<TrackingState>(new TrackingStateFDATracker(*this));
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
