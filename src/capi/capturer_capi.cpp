// The capturer exports: each forwards to one public operation of the
// capturer, which wraps with its own code; the raw-image forms without crop
// pass no crop.
#include "capi/api_export.hpp"
#include "capi/raw_image_args.hpp"
#include "capturers/capturer.hpp"
#include "lumivex/capturer.h"

using zorb::lumivex::apiForward;
using zorb::lumivex::apiObject;
using zorb::lumivex::CapturerImpl;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::rawImage;
using zorb::lumivex::RawSampleImpl;

namespace {

CapturerImpl* capturerOf(HCapturer handle) {
  return static_cast<CapturerImpl*>(reinterpret_cast<apiObject*>(handle));
}

HRawSample sampleHandle(RawSampleImpl* sample) {
  return reinterpret_cast<HRawSample>(static_cast<apiObject*>(sample));
}

const unsigned char* bytes(const void* data) { return static_cast<const unsigned char*>(data); }

}  // namespace

extern "C" {

void LUMIVEX_OBJ(Capturer_capture_raw_image)(HCapturer capturer, const void* data, int32_t image_width,
                                             int32_t image_height, int32_t format, void* result_pointers_vector,
                                             lumivex_assign_pointers_vector_func assign_pointers_vector_func,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    capturerOf(capturer)->capture(rawImage(data, image_width, image_height, format), result_pointers_vector,
                                  assign_pointers_vector_func, exception.get());
  });
}

void LUMIVEX_OBJ(Capturer_capture_raw_image_with_crop)(HCapturer capturer, const void* data, int32_t image_width,
                                                       int32_t image_height, int32_t format, int32_t with_crop,
                                                       int32_t offset_x, int32_t offset_y, int32_t data_width,
                                                       int32_t data_height, void* result_pointers_vector,
                                                       lumivex_assign_pointers_vector_func assign_pointers_vector_func,
                                                       HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    capturerOf(capturer)->capture(
        rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
        result_pointers_vector, assign_pointers_vector_func, exception.get());
  });
}

void LUMIVEX_OBJ(Capturer_capture_encoded_image)(HCapturer capturer, const void* data, int32_t size,
                                                 void* result_pointers_vector,
                                                 lumivex_assign_pointers_vector_func assign_pointers_vector_func,
                                                 HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    capturerOf(capturer)->capture(bytes(data), size, result_pointers_vector, assign_pointers_vector_func,
                                  exception.get());
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points)(HCapturer capturer, const void* data,
                                                                     int32_t image_width, int32_t image_height,
                                                                     int32_t format, float left_eye_x,
                                                                     float left_eye_y, float right_eye_x,
                                                                     float right_eye_y, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HRawSample>([&] {
    return sampleHandle(capturerOf(capturer)->manualCapture(rawImage(data, image_width, image_height, format),
                                                            left_eye_x, left_eye_y, right_eye_x, right_eye_y,
                                                            exception.get()));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points_with_crop)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
    float left_eye_x, float left_eye_y, float right_eye_x, float right_eye_y, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HRawSample>([&] {
    return sampleHandle(capturerOf(capturer)->manualCapture(
        rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
        left_eye_x, left_eye_y, right_eye_x, right_eye_y, exception.get()));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector)(HCapturer capturer, const void* data,
                                                                       int32_t image_width, int32_t image_height,
                                                                       int32_t format, const float* points,
                                                                       int32_t points_count,
                                                                       HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HRawSample>([&] {
    return sampleHandle(capturerOf(capturer)->manualCapture(rawImage(data, image_width, image_height, format),
                                                            points, points_count, exception.get()));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector_with_crop)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
    const float* points, int32_t points_count, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HRawSample>([&] {
    return sampleHandle(capturerOf(capturer)->manualCapture(
        rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
        points, points_count, exception.get()));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_encoded_image_eyes_points)(HCapturer capturer, const void* data,
                                                                         int32_t size, float left_eye_x,
                                                                         float left_eye_y, float right_eye_x,
                                                                         float right_eye_y,
                                                                         HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HRawSample>([&] {
    return sampleHandle(capturerOf(capturer)->manualCapture(bytes(data), size, left_eye_x, left_eye_y, right_eye_x,
                                                            right_eye_y, exception.get()));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_encoded_image_points_vector)(HCapturer capturer, const void* data,
                                                                           int32_t size, const float* points,
                                                                           int32_t points_count,
                                                                           HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HRawSample>([&] {
    return sampleHandle(
        capturerOf(capturer)->manualCapture(bytes(data), size, points, points_count, exception.get()));
  });
}

void LUMIVEX_OBJ(Capturer_resetHistory)(HCapturer capturer, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] { capturerOf(capturer)->resetHistory(exception.get()); });
}

int32_t LUMIVEX_OBJ(Capturer_getType)(HCapturer capturer, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<int32_t>([&] { return capturerOf(capturer)->getType(exception.get()); });
}

void LUMIVEX_OBJ(Capturer_setParameter)(HCapturer capturer, const char* param_name, double param_value,
                                        HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] { capturerOf(capturer)->setParameter(param_name, param_value, exception.get()); });
}

}  // extern "C"
