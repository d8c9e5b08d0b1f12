// The face sample exports: each forwards to one operation of the sample,
// which wraps with its own code; save and the cuts are stream bodies.
#include <memory>

#include "capi/api_export.hpp"
#include "capi/nyx_handles.hpp"
#include "capi/raw_image_args.hpp"
#include "lumivex/raw_sample.h"
#include "service/raw_sample.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::apiForward;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::RawImageArgs;
using zorb::lumivex::rawImage;
using zorb::lumivex::RawSampleImpl;
using zorb::stl_wraps::WrapOStream;

namespace {

constexpr std::uint32_t kGetLandmarks = 0xd7535900;
constexpr std::uint32_t kGetIrisLandmarks = 0x7f8beb08;
constexpr std::uint32_t kSave = 0x2a7e52db;
constexpr std::uint32_t kCutFaceImage = 0x14c54d8f;
constexpr std::uint32_t kCutFaceImageOriginal = 0x9892118f;

RawSampleImpl* sampleOf(HRawSample handle) {
  return static_cast<RawSampleImpl*>(reinterpret_cast<apiObject*>(handle));
}

// Hands the sample's landmark buffer to the application's float receiver.
struct FloatsReceiver {
  void* points_vector;
  lumivex_assign_floats_vector_func assign;
  static void deliver(void* self, const float* data, std::int32_t count) {
    auto* r = static_cast<FloatsReceiver*>(self);
    r->assign(r->points_vector, data, count < 0 ? 0 : static_cast<std::uint64_t>(count));
  }
};

void cutFromOriginal(HRawSample sample, const RawImageArgs& a, void* stream, lumivex_write_func write_func,
                     int32_t image_format, int32_t cut_type, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kCutFaceImageOriginal, [&](WrapOStream& out) {
    sampleOf(sample)->cutFaceImage(a.data, a.image_width, a.image_height, a.format, a.with_crop, a.offset_x,
                                   a.offset_y, a.data_width, a.data_height, out, image_format, cut_type,
                                   exception.get());
  });
}

}  // namespace

extern "C" {

void LUMIVEX_OBJ(RawSample_getRectangle)(HRawSample sample, int32_t* x, int32_t* y, int32_t* width,
                                         int32_t* height, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] { sampleOf(sample)->getRectangle(x, y, width, height, exception.get()); });
}

void LUMIVEX_OBJ(RawSample_getLandmarks)(HRawSample sample, void* points_vector,
                                         lumivex_assign_floats_vector_func assign_floats_vector_func,
                                         HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  FloatsReceiver receiver{points_vector, assign_floats_vector_func};
  zorb::lumivex::apiWrap<void>(exception.get(), kGetLandmarks, [&] {
    NYX_ASSERT(assign_floats_vector_func, 0x3e4f1a27);
    sampleOf(sample)->getLandmarks(&receiver, &FloatsReceiver::deliver,
                                   exception.get());
  });
}

void LUMIVEX_OBJ(RawSample_getIrisLandmarks)(HRawSample sample, void* points_vector,
                                             lumivex_assign_floats_vector_func assign_floats_vector_func,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  FloatsReceiver receiver{points_vector, assign_floats_vector_func};
  zorb::lumivex::apiWrap<void>(exception.get(), kGetIrisLandmarks, [&] {
    NYX_ASSERT(assign_floats_vector_func, 0x3e4f1a27);
    sampleOf(sample)->getIrisLandmarks(&receiver, &FloatsReceiver::deliver,
                                       exception.get());
  });
}

void LUMIVEX_OBJ(RawSample_getLeftEye)(HRawSample sample, float* x, float* y, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] { sampleOf(sample)->getLeftEye(x, y, exception.get()); });
}

void LUMIVEX_OBJ(RawSample_getRightEye)(HRawSample sample, float* x, float* y, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] { sampleOf(sample)->getRightEye(x, y, exception.get()); });
}

void LUMIVEX_OBJ(RawSample_getAngles)(HRawSample sample, float* yaw, float* pitch, float* roll,
                                      HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] { sampleOf(sample)->getAngles(yaw, pitch, roll, exception.get()); });
}

int32_t LUMIVEX_OBJ(RawSample_getID)(HRawSample sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<int32_t>([&] { return sampleOf(sample)->getID(exception.get()); });
}

int32_t LUMIVEX_OBJ(RawSample_getType)(HRawSample sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<int32_t>([&] { return sampleOf(sample)->getType(exception.get()); });
}

float LUMIVEX_OBJ(RawSample_getScore)(HRawSample sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<float>([&] { return sampleOf(sample)->getScore(exception.get()); });
}

float LUMIVEX_OBJ(RawSample_getFaceVisibilityScore)(HRawSample sample, HApiException*) {
  return apiForward<float>([&] { return sampleOf(sample)->getFaceVisibilityScore(nullptr); });
}

void LUMIVEX_OBJ(RawSample_getFaceCutRectangle)(HRawSample sample, int32_t cut_type, float* corners,
                                                HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] { sampleOf(sample)->getFaceCutRectangle(cut_type, corners, exception.get()); });
}

void LUMIVEX_OBJ(RawSample_save)(HRawSample sample, void* stream, lumivex_write_func write_func,
                                 int32_t image_format, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kSave, [&](WrapOStream& out) {
    sampleOf(sample)->save(out, image_format, false, exception.get(), 0.0, 0.0, 1.0);
  });
}

void LUMIVEX_OBJ(RawSample_save_without_image)(HRawSample sample, void* stream, lumivex_write_func write_func,
                                               HApiException* out_exception, double space_translation_x,
                                               double space_translation_y, double space_scale) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kSave, [&](WrapOStream& out) {
    sampleOf(sample)->save(out, -1, true, exception.get(), space_translation_x, space_translation_y, space_scale);
  });
}

int32_t LUMIVEX_OBJ(RawSample_getFrameID)(HRawSample sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<int32_t>([&] { return sampleOf(sample)->getFrameID(exception.get()); });
}

int32_t LUMIVEX_OBJ(RawSample_hasOriginalImage)(HRawSample sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<int32_t>([&] { return sampleOf(sample)->hasOriginalImage(exception.get()) ? 1 : 0; });
}

void LUMIVEX_OBJ(RawSample_getOriginalImage)(HRawSample sample, int32_t* rows, int32_t* cols, int32_t* type,
                                             const void** data, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    const unsigned char* pixels = nullptr;
    sampleOf(sample)->getOriginalImage(rows, cols, type, &pixels, exception.get());
    if (data != nullptr) *data = pixels;
  });
}

void LUMIVEX_OBJ(RawSample_cutFaceImage)(HRawSample sample, void* stream, lumivex_write_func write_func,
                                         int32_t* width, int32_t* height, int32_t image_format, int32_t color_model,
                                         int32_t cut_type, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kCutFaceImage, [&](WrapOStream& out) {
    sampleOf(sample)->cutFaceImage(out, width, height, image_format, color_model, cut_type, exception.get());
  });
}

void LUMIVEX_OBJ(RawSample_cutFaceImage_original_raw_image)(HRawSample sample, const void* data,
                                                            int32_t image_width, int32_t image_height,
                                                            int32_t format, void* stream,
                                                            lumivex_write_func write_func, int32_t image_format,
                                                            int32_t cut_type, HApiException* out_exception) {
  cutFromOriginal(sample, rawImage(data, image_width, image_height, format), stream, write_func, image_format,
                  cut_type, out_exception);
}

void LUMIVEX_OBJ(RawSample_cutFaceImage_original_raw_image_with_crop)(
    HRawSample sample, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, void* stream,
    lumivex_write_func write_func, int32_t image_format, int32_t cut_type, HApiException* out_exception) {
  cutFromOriginal(sample,
                  rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width,
                           data_height),
                  stream, write_func, image_format, cut_type, out_exception);
}

HRawSample LUMIVEX_OBJ(RawSample_downscaleToPreferredSize)(HRawSample sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HRawSample>([&] {
    RawSampleImpl* made = sampleOf(sample)->downscaleToPreferredSize(exception.get());
    return reinterpret_cast<HRawSample>(static_cast<apiObject*>(made));
  });
}

// A Context only when the description was written whole; otherwise null and
// nothing to release.
HContext LUMIVEX_OBJ(RawSample_toContext)(HRawSample sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HContext>([&]() -> HContext {
    apiException** slot = exception.get();
    if (slot == nullptr) return nullptr;
    auto ctx = std::make_unique<nyx::data::context::v2::Context>();
    sampleOf(sample)->toContext(*ctx, slot);
    if (*slot != nullptr) return nullptr;
    return nyx::capi::handOver(ctx.release());
  });
}

}  // extern "C"
