// The camera calibrator exports: each forwards to one operation of the
// calibrator, which wraps with its own code; the save and load exports are
// stream bodies and the forms without crop pass no crop.
#include "capi/api_export.hpp"
#include "capi/raw_image_args.hpp"
#include "lumivex/camera_calibrator.h"
#include "service/camera_calibrator.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::apiForwardChecked;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiStreamIn;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::CameraCalibratorImpl;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::rawImage;
using zorb::lumivex::RawImageArgs;

namespace {

using namespace zorb::lumivex::camera_calibrator_wrap;

// Resolves the handle as a calibrator, naming the argument "calibrator" and the kind
// "CameraCalibrator" in the report. It is only called inside a wrapped body, so a bad handle is
// reported under that body's wrap code.
CameraCalibratorImpl& calibratorOf(HCameraCalibrator handle) {
  return apiHandleObject<CameraCalibratorImpl>(handle, "calibrator", "CameraCalibrator");
}

// A forwarding body: the calibrator handle is resolved under the operation's
// wrap code W before op reaches the calibrator.
template <class R, class Op>
R forward(HCameraCalibrator handle, HApiException* out_exception, std::uint32_t wrap_code, Op&& op) {
  // The slot hands the calibrator an apiException** and copies the result into the caller's
  // variable when forward returns. With a null out_exception, get() is null and apiForwardChecked
  // returns the zero value without resolving the handle.
  ExceptionSlot exception(out_exception);
  // Set by the checks lambda; op runs only once that lambda has finished, so the dereference in op
  // never sees null.
  CameraCalibratorImpl* calibrator = nullptr;
  // The handle check runs under wrap_code, the same code the operation uses, so a bad handle looks
  // like that operation's own failure. Anything escaping op is caught and turned into the zero
  // value of R.
  return apiForwardChecked<R>(
      exception.get(), wrap_code, [&] { calibrator = &calibratorOf(handle); },
      [&] { return op(*calibrator, exception.get()); });
}

// Shared by the plain and the crop exports: `a` carries whichever image arguments the caller gave.
// The three pattern pointers pass through untouched for the calibrator to fill.
void addImage(HCameraCalibrator calibrator, const RawImageArgs& a, int32_t* pattern_found, int32_t* pattern_stored,
              float* pattern_out, HApiException* out_exception) {
  return forward<void>(calibrator, out_exception, kWrapAddImage, [&](CameraCalibratorImpl& c, apiException** e) {
    // All nine image fields are passed even for the plain form, where rawImage supplies the
    // no-crop values.
    c.addImage(a.data, a.image_width, a.image_height, a.format, a.with_crop, a.offset_x, a.offset_y, a.data_width,
               a.data_height, pattern_found, pattern_stored, pattern_out, e);
  });
}

void undistort(HCameraCalibrator calibrator, const RawImageArgs& a, float alpha, void* result_buffer,
               HApiException* out_exception) {
  // Same forwarding pattern as addImage, under the undistort wrap code.
  return forward<void>(calibrator, out_exception, kWrapUndistort, [&](CameraCalibratorImpl& c, apiException** e) {
    // The void buffer is only cast to the byte pointer the calibrator takes; its size is not
    // examined here.
    c.undistort(a.data, a.image_width, a.image_height, a.format, a.with_crop, a.offset_x, a.offset_y, a.data_width,
                a.data_height, alpha, static_cast<unsigned char*>(result_buffer), e);
  });
}

}  // namespace

extern "C" {

void LUMIVEX_OBJ(CameraCalibrator_initCalibration)(HCameraCalibrator calibrator, int32_t image_width,
                                                   int32_t image_height, int32_t pattern_type, int32_t pattern_width,
                                                   int32_t pattern_height, int32_t fix_aspect_ratio,
                                                   int32_t zero_tangent_dist, int32_t fix_principal_point,
                                                   int32_t rational_model, HApiException* out_exception) {
  // Resolves the handle under kWrapInitCalibration before any calibration setting is passed on.
  return forward<void>(calibrator, out_exception, kWrapInitCalibration, [&](CameraCalibratorImpl& c, apiException** e) {
    // The four int32 flags become bool by comparison with zero, so any nonzero value, such as 2 or
    // -1, means true.
    c.initCalibration(image_width, image_height, pattern_type, pattern_width, pattern_height, fix_aspect_ratio != 0,
                      zero_tangent_dist != 0, fix_principal_point != 0, rational_model != 0, e);
  });
}

void LUMIVEX_OBJ(CameraCalibrator_addImage)(HCameraCalibrator calibrator, const void* data, int32_t image_width,
                                            int32_t image_height, int32_t format, int32_t* pattern_found,
                                            int32_t* pattern_stored, float* pattern_out,
                                            HApiException* out_exception) {
  // The four-argument rawImage carries no crop.
  addImage(calibrator, rawImage(data, image_width, image_height, format), pattern_found, pattern_stored,
           pattern_out, out_exception);
}

void LUMIVEX_OBJ(CameraCalibrator_addImage_with_crop)(HCameraCalibrator calibrator, const void* data,
                                                      int32_t image_width, int32_t image_height, int32_t format,
                                                      int32_t with_crop, int32_t offset_x, int32_t offset_y,
                                                      int32_t data_width, int32_t data_height,
                                                      int32_t* pattern_found, int32_t* pattern_stored,
                                                      float* pattern_out, HApiException* out_exception) {
  // The nine-argument rawImage carries the caller's crop fields unchanged.
  addImage(calibrator,
           rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
           pattern_found, pattern_stored, pattern_out, out_exception);
}

float LUMIVEX_OBJ(CameraCalibrator_getPatternSpaceCoverProgress)(HCameraCalibrator calibrator,
                                                                 HApiException* out_exception) {
  // A null out_exception or an unresolved handle yields 0.0f, the zero value of float.
  return forward<float>(calibrator, out_exception, kWrapGetPatternSpaceCoverProgress,
                        [&](CameraCalibratorImpl& c, apiException** e) { return c.getPatternSpaceCoverProgress(e); });
}

int32_t LUMIVEX_OBJ(CameraCalibrator_getTip)(HCameraCalibrator calibrator, float* pattern_out,
                                             HApiException* out_exception) {
  // The result of getTip is returned as is; the failure value is 0.
  return forward<int32_t>(calibrator, out_exception, kWrapGetTip,
                          [&](CameraCalibratorImpl& c, apiException** e) { return c.getTip(pattern_out, e); });
}

float LUMIVEX_OBJ(CameraCalibrator_calibrate)(HCameraCalibrator calibrator, int32_t max_images,
                                              HApiException* out_exception) {
  // max_images goes to calibrate unchanged; the float result is 0.0f on failure.
  return forward<float>(calibrator, out_exception, kWrapCalibrate,
                        [&](CameraCalibratorImpl& c, apiException** e) { return c.calibrate(max_images, e); });
}

void LUMIVEX_OBJ(CameraCalibrator_saveCameraParameters)(HCameraCalibrator calibrator, void* stream,
                                                        lumivex_write_func write_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The checks run in order: stream (0xd3d44e52), write_func (0x419bd3eb), then the handle inside
  // op. All three are reported under kWrapSaveCameraParameters, and the calibrator is reached only
  // if all three pass.
  apiStreamOut<void>(
      stream, write_func, exception.get(), kWrapSaveCameraParameters,
      [&](zorb::stl_wraps::WrapOStream& out) { calibratorOf(calibrator).saveCameraParameters(out, exception.get()); });
}

void LUMIVEX_OBJ(CameraCalibrator_loadCameraParameters)(HCameraCalibrator calibrator, void* stream,
                                                        lumivex_read_func read_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The mirror of the save export: stream, then read_func, then the handle, all reported under
  // kWrapLoadCameraParameters.
  apiStreamIn<void>(
      stream, read_func, exception.get(), kWrapLoadCameraParameters,
      [&](zorb::stl_wraps::WrapIStream& in) { calibratorOf(calibrator).loadCameraParameters(in, exception.get()); });
}

void LUMIVEX_OBJ(CameraCalibrator_undistort)(HCameraCalibrator calibrator, const void* data, int32_t image_width,
                                             int32_t image_height, int32_t format, float alpha, void* result_buffer,
                                             HApiException* out_exception) {
  // The plain undistort export: no crop, and alpha and the result buffer pass straight through.
  undistort(calibrator, rawImage(data, image_width, image_height, format), alpha, result_buffer, out_exception);
}

void LUMIVEX_OBJ(CameraCalibrator_undistort_with_crop)(HCameraCalibrator calibrator, const void* data,
                                                       int32_t image_width, int32_t image_height, int32_t format,
                                                       int32_t with_crop, int32_t offset_x, int32_t offset_y,
                                                       int32_t data_width, int32_t data_height, float alpha,
                                                       void* result_buffer, HApiException* out_exception) {
  // The crop form of undistort, sharing the helper above.
  undistort(calibrator,
            rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
            alpha, result_buffer, out_exception);
}

}  // extern "C"
