#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

void KorrinVideoWorker::trackWithKorrinTracker(TrackingState&) {}
void KorrinVideoWorker::fitKorrinLandmarks(TrackingState&) {}
void KorrinVideoWorker::makeKorrinSamples(TrackingState&) {}
void KorrinVideoWorker::trackWithFDATracker(TrackingState&) {}
void KorrinVideoWorker::makeFDASamples(TrackingState&) {}
void KorrinVideoWorker::checkAngles(TrackingState&) {}
void KorrinVideoWorker::checkFaceSizes(TrackingState&) {}
void KorrinVideoWorker::checkDepthLiveness(TrackingState&) {}
void KorrinVideoWorker::checkIRLiveness(TrackingState&) {}
void KorrinVideoWorker::estimateQualityLightAndBlur(TrackingState&) {}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
