#include <chrono>
#include <thread>

#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

void KorrinVideoWorker::processingThreadFunc(std::int32_t) {
  while (!_processing_block.stop_flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
