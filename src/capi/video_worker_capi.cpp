// The video worker exports: forwarding and adapting bodies over the worker's
// operations, which wrap their own failures.
#include <vector>

#include "capi/api_export.hpp"
#include "lumivex/video_worker.h"
#include "recognition/template_impl.hpp"
#include "videoworker/video_worker.hpp"

using zorb::lumivex::apiForward;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::TemplateImpl;
using zorb::lumivex::VideoWorker;

namespace {

constexpr std::uint32_t kGetMethodName = 0x0b4bd807;
constexpr std::uint64_t kNoTimestamp = ~std::uint64_t(0);

VideoWorker* workerOf(HVideoWorker handle) {
  return static_cast<VideoWorker*>(reinterpret_cast<apiObject*>(handle));
}

// One forwarding body: the operation gets the library's exception slot.
template <class R, class Op>
R forward(HApiException* out_exception, Op&& op) noexcept {
  ExceptionSlot exception(out_exception);
  return apiForward<R>([&]() -> R { return op(exception.get()); });
}

}  // namespace

extern "C" {

void LUMIVEX_OBJ(VideoWorker_errStreamWriteFunc)(void* stream, const void* data, uint64_t size) {
  if (stream == nullptr || (data == nullptr && size != 0)) return;
  apiForward<void>([&] {
    static_cast<zorb::stl_wraps::WrapOStream*>(stream)->write(static_cast<const char*>(data),
                                                              static_cast<std::size_t>(size));
  });
}

void LUMIVEX_OBJ(VideoWorker_setThisVW)(HVideoWorker worker, void* this_vw, HApiException* out_exception) {
  forward<void>(out_exception, [&](auto* e) { workerOf(worker)->setThisVW(this_vw, e); });
}

void LUMIVEX_OBJ(VideoWorker_getMethodName)(HVideoWorker worker, void* stream, lumivex_write_func write_func,
                                            HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kGetMethodName,
                     [&](zorb::stl_wraps::WrapOStream& out) { workerOf(worker)->getMethodName(&out, exception.get()); });
}

int32_t LUMIVEX_OBJ(VideoWorker_getStreamsCount)(HVideoWorker worker, HApiException* out_exception) {
  return forward<int32_t>(out_exception, [&](auto* e) { return workerOf(worker)->getStreamsCount(e); });
}

int32_t LUMIVEX_OBJ(VideoWorker_getTrackingConveyorSize)(HVideoWorker worker, int32_t stream_id,
                                                         HApiException* out_exception) {
  return forward<int32_t>(out_exception,
                          [&](auto* e) { return workerOf(worker)->getTrackingConveyorSize(stream_id, e); });
}

int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrame)(HVideoWorker worker, const void* data, int32_t image_width,
                                               int32_t image_height, int32_t format, int32_t stream_id,
                                               HApiException* out_exception) {
  return forward<int32_t>(out_exception, [&](auto* e) {
    return workerOf(worker)->addVideoFrame(data, image_width, image_height, format, false, -1, -1, -1, -1, stream_id,
                                           kNoTimestamp, e);
  });
}

int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp)(HVideoWorker worker, const void* data,
                                                            int32_t image_width, int32_t image_height,
                                                            int32_t format, int32_t stream_id,
                                                            uint64_t timestamp_microsec,
                                                            HApiException* out_exception) {
  return forward<int32_t>(out_exception, [&](auto* e) {
    return workerOf(worker)->addVideoFrame(data, image_width, image_height, format, false, -1, -1, -1, -1, stream_id,
                                           timestamp_microsec, e);
  });
}

int32_t LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp_with_crop)(
    HVideoWorker worker, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, int32_t stream_id,
    uint64_t timestamp_microsec, HApiException* out_exception) {
  return forward<int32_t>(out_exception, [&](auto* e) {
    return workerOf(worker)->addVideoFrame(data, image_width, image_height, format, with_crop != 0, offset_x,
                                           offset_y, data_width, data_height, stream_id, timestamp_microsec, e);
  });
}

void LUMIVEX_OBJ(VideoWorker_addDepthFrame)(HVideoWorker worker, int32_t depth_map_rows, int32_t depth_map_cols,
                                            float depth_map_2_image_offset_x, float depth_map_2_image_offset_y,
                                            float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
                                            float horizontal_fov, float vertical_fov,
                                            float depth_unit_in_millimeters, const uint16_t* depth_data,
                                            int32_t depth_data_stride_in_bytes, int32_t stream_id,
                                            uint64_t timestamp_microsec, HApiException* out_exception) {
  forward<void>(out_exception, [&](auto* e) {
    workerOf(worker)->addDepthFrame(depth_map_rows, depth_map_cols, depth_map_2_image_offset_x,
                                    depth_map_2_image_offset_y, depth_map_2_image_scale_x, depth_map_2_image_scale_y,
                                    horizontal_fov, vertical_fov, depth_unit_in_millimeters, depth_data,
                                    depth_data_stride_in_bytes, stream_id, timestamp_microsec, e);
  });
}

void LUMIVEX_OBJ(VideoWorker_addIRFrame)(HVideoWorker worker, int32_t ir_frame_rows, int32_t ir_frame_cols,
                                         float ir_param0, float ir_param1, float ir_param2, float ir_param3,
                                         float ir_param4, float ir_param5, const uint16_t* ir_frame_data,
                                         int32_t ir_data_stride_in_bytes, int32_t stream_id,
                                         uint64_t timestamp_microsec, HApiException* out_exception) {
  const float params[6] = {ir_param0, ir_param1, ir_param2, ir_param3, ir_param4, ir_param5};
  forward<void>(out_exception, [&](auto* e) {
    workerOf(worker)->addIRFrame(ir_frame_rows, ir_frame_cols, params, ir_frame_data, ir_data_stride_in_bytes,
                                 stream_id, timestamp_microsec, e);
  });
}

void LUMIVEX_OBJ(VideoWorker_resetTrackerOnStream)(HVideoWorker worker, int32_t stream_id,
                                                   HApiException* out_exception) {
  forward<void>(out_exception, [&](auto* e) { workerOf(worker)->resetTrackerOnStream(stream_id, e); });
}

int32_t LUMIVEX_OBJ(VideoWorker_resetStream)(HVideoWorker worker, int32_t stream_id, HApiException* out_exception) {
  return forward<int32_t>(out_exception, [&](auto* e) { return workerOf(worker)->resetStream(stream_id, e); });
}

void LUMIVEX_OBJ(VideoWorker_checkExceptions)(HVideoWorker worker, HApiException* out_exception) {
  forward<void>(out_exception, [&](auto* e) { workerOf(worker)->checkExceptions(e); });
}

#define LUMIVEX_VW_ADD_EXPORT(op)                                                                        \
  int32_t LUMIVEX_OBJ(VideoWorker_##op)(HVideoWorker worker, void* callback, void* user_data,            \
                                        HApiException* out_exception) {                                  \
    return forward<int32_t>(out_exception, [&](auto* e) { return workerOf(worker)->op(callback, user_data, e); }); \
  }
#define LUMIVEX_VW_REMOVE_EXPORT(op)                                                                             \
  void LUMIVEX_OBJ(VideoWorker_##op)(HVideoWorker worker, int32_t callback_id, HApiException* out_exception) { \
    forward<void>(out_exception, [&](auto* e) { workerOf(worker)->op(callback_id, e); });                       \
  }

LUMIVEX_VW_ADD_EXPORT(addTrackingCallback)
LUMIVEX_VW_ADD_EXPORT(addTrackingCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeTrackingCallback)
LUMIVEX_VW_ADD_EXPORT(addMatchFoundCallback)
LUMIVEX_VW_ADD_EXPORT(addMatchFoundCallbackExt)
LUMIVEX_VW_ADD_EXPORT(addMatchFoundCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeMatchFoundCallback)
LUMIVEX_VW_ADD_EXPORT(addStiPersonOutdatedCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeStiPersonOutdatedCallback)
LUMIVEX_VW_ADD_EXPORT(addTrackingLostCallback)
LUMIVEX_VW_ADD_EXPORT(addTrackingLostCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeTrackingLostCallback)
LUMIVEX_VW_ADD_EXPORT(addTemplateCreatedCallback)
LUMIVEX_VW_ADD_EXPORT(addTemplateCreatedCallbackU)
LUMIVEX_VW_REMOVE_EXPORT(removeTemplateCreatedCallback)

#undef LUMIVEX_VW_ADD_EXPORT
#undef LUMIVEX_VW_REMOVE_EXPORT

void LUMIVEX_OBJ(VideoWorker_toggleProcessing)(HVideoWorker worker, int32_t stream_id, int32_t enable,
                                               HApiException* out_exception) {
  forward<void>(out_exception, [&](auto* e) { workerOf(worker)->toggleProcessing(stream_id, enable ? 1 : 2, e); });
}

void LUMIVEX_OBJ(VideoWorker_toggleSomething)(HVideoWorker worker, int32_t stream_id, int32_t mode,
                                              HApiException* out_exception) {
  forward<void>(out_exception, [&](auto* e) { workerOf(worker)->toggleProcessing(stream_id, mode, e); });
}

void LUMIVEX_OBJ(VideoWorker_setDatabase)(HVideoWorker worker, int32_t acceleration, int32_t elements_count,
                                          const uint64_t* element_ids, const uint64_t* person_ids,
                                          void* const* templates, const float* distance_thresholds,
                                          HApiException* out_exception) {
  forward<void>(out_exception, [&](auto* e) {
    // Template handles arrive as object handles: each becomes the template
    // it is (a null array stays null for the worker's own checks).
    std::vector<const TemplateImpl*> list;
    const TemplateImpl* const* list_ptr = nullptr;
    if (templates != nullptr && elements_count > 0) {
      list.resize(static_cast<std::size_t>(elements_count));
      for (std::size_t i = 0; i < list.size(); ++i)
        list[i] = static_cast<const TemplateImpl*>(reinterpret_cast<const apiObject*>(templates[i]));
      list_ptr = list.data();
    }
    workerOf(worker)->setDatabase(acceleration, elements_count, element_ids, person_ids, list_ptr,
                                  distance_thresholds, e);
  });
}

void LUMIVEX_OBJ(VideoWorker_setParameter)(HVideoWorker worker, const char* param_name, double value,
                                           HApiException* out_exception) {
  forward<void>(out_exception, [&](auto* e) { workerOf(worker)->setParameter(param_name, value, e); });
}

void* LUMIVEX_OBJ(VideoWorker_poolTrackResults)(HVideoWorker worker, int32_t timeout,
                                                HApiException* out_exception) {
  return forward<void*>(out_exception, [&](auto* e) -> void* {
    return static_cast<apiObject*>(workerOf(worker)->poolTrackResults(timeout, e));
  });
}

}  // extern "C"
