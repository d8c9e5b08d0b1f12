// The video worker exports: forwarding and adapting bodies over the worker's
// operations, which wrap their own failures. The worker handle is resolved
// first, under the wrap code of the operation the export forwards to.
#include <vector>

#include "capi/api_export.hpp"
#include "capi/api_forward_to.hpp"
#include "lumivex/video_worker.h"
#include "recognition/template_impl.hpp"
#include "utils/handle_registry.hpp"
#include "videoworker/video_worker.hpp"
#include "videoworker/video_worker_wrap_codes.hpp"

using zorb::lumivex::apiForward;
using zorb::lumivex::apiForwardTo;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiNoResult;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiRequire;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::TemplateImpl;
using zorb::lumivex::VideoWorker;
namespace wrap = zorb::lumivex::video_worker_wrap;

namespace {

// All bits are set, giving the largest uint64_t. The exports without a timestamp pass it to
// addVideoFrame in place of one.
constexpr std::uint64_t kNoTimestamp = ~std::uint64_t(0);

// One forwarding body with argument checks: the worker, then checks(), under
// the operation's wrap code; `failure` is the operation's value on failure
// (also for a null out_exception with a bad handle). A null out_exception
// with a good handle reaches the operation, which does what it does then.
template <class R, class Checks, class Op>
R forward(HVideoWorker worker, HApiException* out_exception, std::uint32_t wrap_code,
          zorb::lumivex::ApiResultOr<R> failure, Checks&& checks, Op&& op) noexcept {
  ExceptionSlot exception(out_exception);
  // The slot is built once here, so checks, the handle lookup and op all report into the same
  // exception pointer. op receives that pointer as its second argument.
  return apiForwardTo<VideoWorker, R>(worker, "worker", "VideoWorker", exception.get(), wrap_code, failure,
                                      std::forward<Checks>(checks),
                                      [&](VideoWorker& w) -> R { return op(w, exception.get()); });
}

// The same without argument checks.
template <class R, class Op>
R forward(HVideoWorker worker, HApiException* out_exception, std::uint32_t wrap_code,
          zorb::lumivex::ApiResultOr<R> failure, Op&& op) noexcept {
  // Passes a checks lambda that does nothing, so only the handle lookup runs before op.
  return forward<R>(worker, out_exception, wrap_code, failure, [] {}, std::forward<Op>(op));
}

}  // namespace

extern "C" {

void LUMIVEX_OBJ(VideoWorker_errStreamWriteFunc)(void* stream, const void* data, uint64_t size) {
  // Only an error stream of a callback now running is written to.
  if (!zorb::lumivex::isLiveHandle(stream, zorb::lumivex::HandleKind::ErrorStream) || (data == nullptr && size != 0))
    return;
  // This export has no out_exception, so a failed write is not reported to the caller. Null data
  // with zero size passes the check above and reaches write as a zero-length write.
  apiForward<void>([&] {
    static_cast<zorb::stl_wraps::WrapOStream*>(stream)->write(static_cast<const char*>(data),
                                                              static_cast<std::size_t>(size));
  });
}

void LUMIVEX_OBJ(VideoWorker_setThisVW)(HVideoWorker worker, void* this_vw, HApiException* out_exception) {
  // this_vw goes to the worker as given; the export checks only the handle.
  forward<void>(worker, out_exception, wrap::kSetThisVW, apiNoResult,
                [&](VideoWorker& w, auto* e) { w.setThisVW(this_vw, e); });
}

void LUMIVEX_OBJ(VideoWorker_getMethodName)(HVideoWorker worker, void* stream, lumivex_write_func write_func,
                                            HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // Unlike the other exports, this one does not go through forward. The worker is looked up inside
  // the stream body, so a bad handle fails within apiStreamOut under kGetMethodName.
  apiStreamOut<void>(stream, write_func, exception.get(), wrap::kGetMethodName,
                     [&](zorb::stl_wraps::WrapOStream& out) {
                       apiHandleObject<VideoWorker>(worker, "worker", "VideoWorker")
                           .getMethodName(&out, exception.get());
                     });
}

int32_t LUMIVEX_OBJ(VideoWorker_getStreamsCount)(HVideoWorker worker, HApiException* out_exception) {
  // The caller gets -1 on failure, as with every int32_t export here except resetStream.
  return forward<int32_t>(worker, out_exception, wrap::kGetStreamsCount, -1,
                          [&](VideoWorker& w, auto* e) { return w.getStreamsCount(e); });
}

int32_t LUMIVEX_OBJ(VideoWorker_getTrackingConveyorSize)(HVideoWorker worker, int32_t stream_id,
                                                         HApiException* out_exception) {
  // stream_id is not checked here; the worker receives it as given.
  return forward<int32_t>(worker, out_exception, wrap::kGetTrackingConveyorSize, -1,
                          [&](VideoWorker& w, auto* e) { return w.getTrackingConveyorSize(stream_id, e); });
}

int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrame)(HVideoWorker worker, const void* data, int32_t image_width,
                                               int32_t image_height, int32_t format, int32_t stream_id,
                                               HApiException* out_exception) {
  // Sends a whole, uncropped frame: with_crop is false, the four crop values are -1 and
  // kNoTimestamp takes the timestamp's place.
  return forward<int32_t>(worker, out_exception, wrap::kAddVideoFrame, -1, [&](VideoWorker& w, auto* e) {
    return w.addVideoFrame(data, image_width, image_height, format, false, -1, -1, -1, -1, stream_id, kNoTimestamp,
                           e);
  });
}

int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp)(HVideoWorker worker, const void* data,
                                                            int32_t image_width, int32_t image_height,
                                                            int32_t format, int32_t stream_id,
                                                            uint64_t timestamp_microsec,
                                                            HApiException* out_exception) {
  // All three addVideoFrame exports share kAddVideoFrame, so a failure's wrap code does not tell
  // them apart. This one differs from the plain export only by passing timestamp_microsec.
  return forward<int32_t>(worker, out_exception, wrap::kAddVideoFrame, -1, [&](VideoWorker& w, auto* e) {
    return w.addVideoFrame(data, image_width, image_height, format, false, -1, -1, -1, -1, stream_id,
                           timestamp_microsec, e);
  });
}

int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp_with_crop)(
    HVideoWorker worker, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, int32_t stream_id,
    uint64_t timestamp_microsec, HApiException* out_exception) {
  // with_crop is read as a C boolean: any nonzero value, such as 2, becomes true and zero becomes
  // false. The crop rectangle is forwarded as given.
  return forward<int32_t>(worker, out_exception, wrap::kAddVideoFrame, -1, [&](VideoWorker& w, auto* e) {
    return w.addVideoFrame(data, image_width, image_height, format, with_crop != 0, offset_x, offset_y, data_width,
                           data_height, stream_id, timestamp_microsec, e);
  });
}

void LUMIVEX_OBJ(VideoWorker_addDepthFrame)(HVideoWorker worker, int32_t depth_map_rows, int32_t depth_map_cols,
                                            float depth_map_2_image_offset_x, float depth_map_2_image_offset_y,
                                            float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
                                            float horizontal_fov, float vertical_fov,
                                            float depth_unit_in_millimeters, const uint16_t* depth_data,
                                            int32_t depth_data_stride_in_bytes, int32_t stream_id,
                                            uint64_t timestamp_microsec, HApiException* out_exception) {
  // Every depth argument is forwarded unchanged and in order; depth_data and its stride are not
  // checked in this export.
  forward<void>(worker, out_exception, wrap::kAddDepthFrame, apiNoResult, [&](VideoWorker& w, auto* e) {
    w.addDepthFrame(depth_map_rows, depth_map_cols, depth_map_2_image_offset_x, depth_map_2_image_offset_y,
                    depth_map_2_image_scale_x, depth_map_2_image_scale_y, horizontal_fov, vertical_fov,
                    depth_unit_in_millimeters, depth_data, depth_data_stride_in_bytes, stream_id,
                    timestamp_microsec, e);
  });
}

void LUMIVEX_OBJ(VideoWorker_addIRFrame)(HVideoWorker worker, int32_t ir_frame_rows, int32_t ir_frame_cols,
                                         float ir_param0, float ir_param1, float ir_param2, float ir_param3,
                                         float ir_param4, float ir_param5, const uint16_t* ir_frame_data,
                                         int32_t ir_data_stride_in_bytes, int32_t stream_id,
                                         uint64_t timestamp_microsec, HApiException* out_exception) {
  // The six loose IR parameters are packed in argument order, with ir_param0 at index 0. The array
  // lives in this export's stack frame, so addIRFrame can read it only during the call.
  const float params[6] = {ir_param0, ir_param1, ir_param2, ir_param3, ir_param4, ir_param5};
  forward<void>(worker, out_exception, wrap::kAddIRFrame, apiNoResult, [&](VideoWorker& w, auto* e) {
    w.addIRFrame(ir_frame_rows, ir_frame_cols, params, ir_frame_data, ir_data_stride_in_bytes, stream_id,
                 timestamp_microsec, e);
  });
}

void LUMIVEX_OBJ(VideoWorker_resetTrackerOnStream)(HVideoWorker worker, int32_t stream_id,
                                                   HApiException* out_exception) {
  forward<void>(worker, out_exception, wrap::kResetTrackerOnStream, apiNoResult,
                [&](VideoWorker& w, auto* e) { w.resetTrackerOnStream(stream_id, e); });
}

int32_t LUMIVEX_OBJ(VideoWorker_resetStream)(HVideoWorker worker, int32_t stream_id, HApiException* out_exception) {
  // The failure value here is 0 rather than -1, so a 0 from this export is ambiguous unless
  // out_exception is read.
  return forward<int32_t>(worker, out_exception, wrap::kResetStream, 0,
                          [&](VideoWorker& w, auto* e) { return w.resetStream(stream_id, e); });
}

void LUMIVEX_OBJ(VideoWorker_checkExceptions)(HVideoWorker worker, HApiException* out_exception) {
  // Takes no arguments of its own: it resolves the worker and hands the slot's pointer to
  // checkExceptions.
  forward<void>(worker, out_exception, wrap::kCheckExceptions, apiNoResult,
                [&](VideoWorker& w, auto* e) { w.checkExceptions(e); });
}

// Each expansion defines one extern "C" export named VideoWorker_<op>. It forwards callback and
// user_data to the worker method of the same name and returns that method's int32_t result, or -1
// on failure.
#define LUMIVEX_VW_ADD_EXPORT(op, code)                                                                      \
  int32_t LUMIVEX_OBJ(VideoWorker_##op)(HVideoWorker worker, void* callback, void* user_data,                \
                                        HApiException* out_exception) {                                      \
    return forward<int32_t>(worker, out_exception, wrap::code, -1,                                           \
                            [&](VideoWorker& w, auto* e) { return w.op(callback, user_data, e); });         \
  }
// The removal form takes an int32_t callback_id instead of a callback pointer and returns nothing.
#define LUMIVEX_VW_REMOVE_EXPORT(op, code)                                                                       \
  void LUMIVEX_OBJ(VideoWorker_##op)(HVideoWorker worker, int32_t callback_id, HApiException* out_exception) { \
    forward<void>(worker, out_exception, wrap::code, apiNoResult,                                               \
                  [&](VideoWorker& w, auto* e) { w.op(callback_id, e); });                                     \
  }

// Expands to ten add exports and five remove exports, each using the wrap code named beside it. A
// new op also needs its code to exist in video_worker_wrap.
LUMIVEX_VW_ADD_EXPORT(addTrackingCallback, kAddTrackingCallback)
LUMIVEX_VW_ADD_EXPORT(addTrackingCallbackU, kAddTrackingCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeTrackingCallback, kRemoveTrackingCallback)
LUMIVEX_VW_ADD_EXPORT(addMatchFoundCallback, kAddMatchFoundCallback)
LUMIVEX_VW_ADD_EXPORT(addMatchFoundCallbackExt, kAddMatchFoundCallbackExt)
LUMIVEX_VW_ADD_EXPORT(addMatchFoundCallbackU, kAddMatchFoundCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeMatchFoundCallback, kRemoveMatchFoundCallback)
LUMIVEX_VW_ADD_EXPORT(addStiPersonOutdatedCallbackU, kAddStiPersonOutdatedCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeStiPersonOutdatedCallback, kRemoveStiPersonOutdatedCallback)
LUMIVEX_VW_ADD_EXPORT(addTrackingLostCallback, kAddTrackingLostCallback)
LUMIVEX_VW_ADD_EXPORT(addTrackingLostCallbackU, kAddTrackingLostCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeTrackingLostCallback, kRemoveTrackingLostCallback)
LUMIVEX_VW_ADD_EXPORT(addTemplateCreatedCallback, kAddTemplateCreatedCallback)
LUMIVEX_VW_ADD_EXPORT(addTemplateCreatedCallbackU, kAddTemplateCreatedCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeTemplateCreatedCallback, kRemoveTemplateCreatedCallback)

#undef LUMIVEX_VW_ADD_EXPORT
#undef LUMIVEX_VW_REMOVE_EXPORT

void LUMIVEX_OBJ(VideoWorker_toggleProcessing)(HVideoWorker worker, int32_t stream_id, int32_t enable,
                                               HApiException* out_exception) {
  // enable is folded into the worker's mode values: nonzero, such as 5, gives 1 and zero gives 2.
  forward<void>(worker, out_exception, wrap::kToggleProcessing, apiNoResult,
                [&](VideoWorker& w, auto* e) { w.toggleProcessing(stream_id, enable ? 1 : 2, e); });
}

void LUMIVEX_OBJ(VideoWorker_toggleSomething)(HVideoWorker worker, int32_t stream_id, int32_t mode,
                                              HApiException* out_exception) {
  // toggleSomething passes mode through unchanged under the same kToggleProcessing code, so it can
  // send modes other than the 1 and 2 that VideoWorker_toggleProcessing sends.
  forward<void>(worker, out_exception, wrap::kToggleProcessing, apiNoResult,
                [&](VideoWorker& w, auto* e) { w.toggleProcessing(stream_id, mode, e); });
}

void LUMIVEX_OBJ(VideoWorker_setDatabase)(HVideoWorker worker, int32_t acceleration, int32_t elements_count,
                                          const uint64_t* element_ids, const uint64_t* person_ids,
                                          void* const* templates, const float* distance_thresholds,
                                          HApiException* out_exception) {
  // Template handles arrive as object handles: each is checked and becomes
  // the template it is. A negative count is the worker's to refuse.
  std::vector<const TemplateImpl*> list;
  // list is declared outside both lambdas because the checks lambda fills it and the op lambda
  // reads it.
  forward<void>(
      worker, out_exception, wrap::kSetDatabase, apiNoResult,
      [&] {
        // A zero or negative count skips every pointer check and leaves list empty. setDatabase
        // then receives nullptr for the templates, together with the raw count.
        if (elements_count <= 0) return;
        apiRequire(element_ids, "element_ids");
        apiRequire(person_ids, "person_ids");
        apiRequire(templates, "templates");
        apiRequire(distance_thresholds, "distance_thresholds");
        // The cast applies to a count already known to be positive; for example, an elements_count
        // of 3 gives three slots.
        list.resize(static_cast<std::size_t>(elements_count));
        // Each template handle is resolved in order, and one bad handle, say templates[2], fails
        // the whole call before setDatabase runs. The label passed is the literal "templates[i]"
        // for every index.
        for (std::size_t i = 0; i < list.size(); ++i)
          list[i] = &apiHandleObject<TemplateImpl>(templates[i], "templates[i]", "Template");
      },
      [&](VideoWorker& w, auto* e) {
        // element_ids, person_ids and distance_thresholds go through as the caller's pointers;
        // only the templates are converted, to TemplateImpl pointers.
        w.setDatabase(acceleration, elements_count, element_ids, person_ids, list.empty() ? nullptr : list.data(),
                      distance_thresholds, e);
      });
}

void LUMIVEX_OBJ(VideoWorker_setParameter)(HVideoWorker worker, const char* param_name, double value,
                                           HApiException* out_exception) {
  // param_name is handed to the worker as given; no null check happens in this export.
  forward<void>(worker, out_exception, wrap::kSetParameter, apiNoResult,
                [&](VideoWorker& w, auto* e) { w.setParameter(param_name, value, e); });
}

void* LUMIVEX_OBJ(VideoWorker_poolTrackResults)(HVideoWorker worker, int32_t timeout,
                                                HApiException* out_exception) {
  return forward<void*>(worker, out_exception, wrap::kPoolTrackResults, nullptr,
                        [&](VideoWorker& w, auto* e) -> void* {
                          // The result object is converted to apiObject* first, so the void*
                          // handle holds its apiObject base address. nullptr is the failure value.
                          return static_cast<apiObject*>(w.poolTrackResults(timeout, e));
                        });
}

}  // extern "C"
