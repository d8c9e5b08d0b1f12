#include "utils/error.hpp"
#include "videoworker/korrin_video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {
[[noreturn]] void notBuilt() { throw NYX_ERROR("this operation is not available in this build", 0x6b1e0c57); }
}  // namespace

std::string KorrinVideoWorker::getMethodName() { return _free_recognizer ? _free_recognizer->methodName() : ""; }
std::int32_t KorrinVideoWorker::getStreamsCount() { return _streams_count; }
std::int32_t KorrinVideoWorker::getTrackingConveyorSize(std::int32_t) { notBuilt(); }
void KorrinVideoWorker::setDatabase(std::int32_t, std::int32_t, const std::uint64_t*, const std::uint64_t*,
                                    const TemplateImpl* const*, const float*) {
  notBuilt();
}
void KorrinVideoWorker::setParameter(const std::string&, double) { notBuilt(); }
std::int32_t KorrinVideoWorker::addVideoFrame(const imaget::ImagePtr&, std::int32_t, std::uint64_t) { notBuilt(); }
void KorrinVideoWorker::addDepthFrame(const DepthMapRecord&, std::int32_t, std::uint64_t) { notBuilt(); }
void KorrinVideoWorker::addIRFrame(const IRFrameRecord&, std::int32_t, std::uint64_t) { notBuilt(); }
std::int32_t KorrinVideoWorker::zeroQuery() { return 0; }
std::int32_t KorrinVideoWorker::resetStream(std::int32_t) { notBuilt(); }
void KorrinVideoWorker::resetTrackerOnStream(std::int32_t) { notBuilt(); }
apiObject* KorrinVideoWorker::makeTemplateHandle(const std::shared_ptr<TemplateImpl>&) { notBuilt(); }
void KorrinVideoWorker::toggleProcessing(std::int32_t, std::int32_t) { notBuilt(); }
void KorrinVideoWorker::pushFrame(std::int32_t, const FrameRecord&) { notBuilt(); }

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
