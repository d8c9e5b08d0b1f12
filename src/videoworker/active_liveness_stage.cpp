#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

void KorrinVideoWorker::checkActiveLiveness(TrackingState&) {}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
