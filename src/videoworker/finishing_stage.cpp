#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

void KorrinVideoWorker::finishFrame(TrackingState&, std::int32_t) {}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
