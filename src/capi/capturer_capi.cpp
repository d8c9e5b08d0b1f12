// The capturer exports: each forwards to one public operation of the
// capturer, which wraps with its own code; the raw-image forms without crop
// pass no crop.
#include "capi/api_export.hpp"
#include "capi/raw_image_args.hpp"
#include "capturers/capturer.hpp"
#include "lumivex/capturer.h"

using zorb::lumivex::apiException;
using zorb::lumivex::apiForwardChecked;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiObject;
using zorb::lumivex::CapturerImpl;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::rawImage;
using zorb::lumivex::RawSampleImpl;

namespace {

using namespace zorb::lumivex::capturer_wrap;

// A forwarding body: the capturer handle is resolved under the operation's
// wrap code W before op reaches the capturer.
template <class R, class Op>
R forward(HCapturer handle, HApiException* out_exception, std::uint32_t wrap_code, Op&& op) {
  // Wraps the caller's out_exception; get() gives the apiException** that both the wrap and the
  // capturer operation receive, so every failure reaches the same place.
  ExceptionSlot exception(out_exception);
  // Stays null until the first lambda resolves the handle; the second lambda dereferences it, so
  // it relies on the handle check having run and succeeded first.
  CapturerImpl* capturer = nullptr;
  // The first lambda checks the handle as a live "Capturer" object and names the argument
  // "capturer" in any error; the second passes the resolved object and the slot's pointer to op
  // and returns what op returns as R.
  return apiForwardChecked<R>(
      exception.get(), wrap_code, [&] { capturer = &apiHandleObject<CapturerImpl>(handle, "capturer", "Capturer"); },
      [&] { return op(*capturer, exception.get()); });
}

// The pointer passes through apiObject* before it becomes a handle, so the handle holds the
// apiObject subobject's address; the estimator exports cast sample handles back to apiObject*,
// which needs that same address. A null sample stays a null handle.
HRawSample sampleHandle(RawSampleImpl* sample) {
  return reinterpret_cast<HRawSample>(static_cast<apiObject*>(sample));
}

// Only reinterprets the caller's encoded bytes as unsigned char; nothing is copied and no size is
// checked here.
const unsigned char* bytes(const void* data) { return static_cast<const unsigned char*>(data); }

}  // namespace

extern "C" {

// Captures from a caller-owned raw image of the given width, height and format;
// result_pointers_vector and assign_pointers_vector_func are handed on untouched for the capturer
// to fill.
void LUMIVEX_OBJ(Capturer_capture_raw_image)(HCapturer capturer, const void* data, int32_t image_width,
                                             int32_t image_height, int32_t format, void* result_pointers_vector,
                                             lumivex_assign_pointers_vector_func assign_pointers_vector_func,
                                             HApiException* out_exception) {
  // The rawImage is built inside the call step, so a bad capturer handle is reported before the
  // image arguments are looked at.
  return forward<void>(capturer, out_exception, kCaptureRaw, [&](CapturerImpl& c, apiException** e) {
    c.capture(rawImage(data, image_width, image_height, format), result_pointers_vector, assign_pointers_vector_func,
              e);
  });
}

void LUMIVEX_OBJ(Capturer_capture_raw_image_with_crop)(HCapturer capturer, const void* data, int32_t image_width,
                                                       int32_t image_height, int32_t format, int32_t with_crop,
                                                       int32_t offset_x, int32_t offset_y, int32_t data_width,
                                                       int32_t data_height, void* result_pointers_vector,
                                                       lumivex_assign_pointers_vector_func assign_pointers_vector_func,
                                                       HApiException* out_exception) {
  // Same wrap code as the uncropped form, so errors from either raw-image capture carry
  // kCaptureRaw; the crop flag and window go to rawImage as given.
  return forward<void>(capturer, out_exception, kCaptureRaw, [&](CapturerImpl& c, apiException** e) {
    c.capture(rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
              result_pointers_vector, assign_pointers_vector_func, e);
  });
}

void LUMIVEX_OBJ(Capturer_capture_encoded_image)(HCapturer capturer, const void* data, int32_t size,
                                                 void* result_pointers_vector,
                                                 lumivex_assign_pointers_vector_func assign_pointers_vector_func,
                                                 HApiException* out_exception) {
  return forward<void>(capturer, out_exception, kCaptureEncoded, [&](CapturerImpl& c, apiException** e) {
    // Pointer and size go on unchecked; the pointers vector and its assign function are handed on
    // as in the raw-image forms.
    c.capture(bytes(data), size, result_pointers_vector, assign_pointers_vector_func, e);
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points)(HCapturer capturer, const void* data,
                                                                     int32_t image_width, int32_t image_height,
                                                                     int32_t format, float left_eye_x,
                                                                     float left_eye_y, float right_eye_x,
                                                                     float right_eye_y, HApiException* out_exception) {
  // Manual capture with two eye points gives one RawSampleImpl, turned into a handle by
  // sampleHandle; the eye coordinates are forwarded as floats without checks.
  return forward<HRawSample>(capturer, out_exception, kManualCaptureRawEyes, [&](CapturerImpl& c, apiException** e) {
    return sampleHandle(c.manualCapture(rawImage(data, image_width, image_height, format), left_eye_x, left_eye_y,
                                        right_eye_x, right_eye_y, e));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points_with_crop)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
    float left_eye_x, float left_eye_y, float right_eye_x, float right_eye_y, HApiException* out_exception) {
  return forward<HRawSample>(capturer, out_exception, kManualCaptureRawEyes, [&](CapturerImpl& c, apiException** e) {
    // Cropped variant of the eye-point manual capture; it shares kManualCaptureRawEyes with the
    // uncropped form.
    return sampleHandle(c.manualCapture(
        rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
        left_eye_x, left_eye_y, right_eye_x, right_eye_y, e));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector)(HCapturer capturer, const void* data,
                                                                       int32_t image_width, int32_t image_height,
                                                                       int32_t format, const float* points,
                                                                       int32_t points_count,
                                                                       HApiException* out_exception) {
  // points and points_count go to the capturer unchecked here, so a null points array with a
  // nonzero count reaches manualCapture as is.
  return forward<HRawSample>(capturer, out_exception, kManualCaptureRawPoints, [&](CapturerImpl& c, apiException** e) {
    return sampleHandle(c.manualCapture(rawImage(data, image_width, image_height, format), points, points_count, e));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector_with_crop)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
    const float* points, int32_t points_count, HApiException* out_exception) {
  return forward<HRawSample>(capturer, out_exception, kManualCaptureRawPoints, [&](CapturerImpl& c, apiException** e) {
    // Cropped points form; it uses the same wrap code, kManualCaptureRawPoints, as the uncropped
    // one.
    return sampleHandle(c.manualCapture(
        rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
        points, points_count, e));
  });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_encoded_image_eyes_points)(HCapturer capturer, const void* data,
                                                                         int32_t size, float left_eye_x,
                                                                         float left_eye_y, float right_eye_x,
                                                                         float right_eye_y,
                                                                         HApiException* out_exception) {
  return forward<HRawSample>(
      capturer, out_exception, kManualCaptureEncodedEyes, [&](CapturerImpl& c, apiException** e) {
        // Encoded images have their own wrap codes, kManualCaptureEncodedEyes here and
        // kManualCaptureEncodedPoints below, apart from the raw-image ones.
        return sampleHandle(c.manualCapture(bytes(data), size, left_eye_x, left_eye_y, right_eye_x, right_eye_y, e));
      });
}

HRawSample LUMIVEX_OBJ(Capturer_manualCapture_encoded_image_points_vector)(HCapturer capturer, const void* data,
                                                                           int32_t size, const float* points,
                                                                           int32_t points_count,
                                                                           HApiException* out_exception) {
  return forward<HRawSample>(capturer, out_exception, kManualCaptureEncodedPoints,
                             [&](CapturerImpl& c, apiException** e) {
                               return sampleHandle(c.manualCapture(bytes(data), size, points, points_count, e));
                             });
}

void LUMIVEX_OBJ(Capturer_resetHistory)(HCapturer capturer, HApiException* out_exception) {
  // Only the handle is checked here; the history reset itself reports through the slot.
  return forward<void>(capturer, out_exception, kResetHistory,
                       [&](CapturerImpl& c, apiException** e) { c.resetHistory(e); });
}

int32_t LUMIVEX_OBJ(Capturer_getType)(HCapturer capturer, HApiException* out_exception) {
  // The type comes back as int32_t straight from getType; what a failed call returns is decided by
  // apiForwardChecked.
  return forward<int32_t>(capturer, out_exception, kGetType,
                          [&](CapturerImpl& c, apiException** e) { return c.getType(e); });
}

void LUMIVEX_OBJ(Capturer_setParameter)(HCapturer capturer, const char* param_name, double param_value,
                                        HApiException* out_exception) {
  // param_name is forwarded as a raw C string without a null check here; the capturer receives
  // name and value as given.
  return forward<void>(capturer, out_exception, kSetParameter,
                       [&](CapturerImpl& c, apiException** e) { c.setParameter(param_name, param_value, e); });
}

}  // extern "C"
