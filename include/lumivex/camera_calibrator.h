#ifndef LUMIVEX_CAMERA_CALIBRATOR_H
#define LUMIVEX_CAMERA_CALIBRATOR_H
/*
 * The camera calibrator: made by LumivexService_createCameraCalibrator,
 * released with apiObject_destructor. Raw images as in capturer.h.
 * Conventions (prefix, out_exception, streams): see api_object.h.
 */
#include <stdint.h>

#include "lumivex/api_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumivexCameraCalibratorObject* HCameraCalibrator; /* camera calibrator */

/* The four flags (non-zero true): fixed aspect ratio, zero tangential
 * distortion, fixed principal point, rational distortion model. The pattern
 * has 3 to 48 points a side (what a printed chessboard or grid can be); a
 * larger one fails with code 0x2c9d5e13. */
LUMIVEX_API void LUMIVEX_OBJ(CameraCalibrator_initCalibration)(HCameraCalibrator calibrator, int32_t image_width,
                                                               int32_t image_height, int32_t pattern_type,
                                                               int32_t pattern_width, int32_t pattern_height,
                                                               int32_t fix_aspect_ratio, int32_t zero_tangent_dist,
                                                               int32_t fix_principal_point, int32_t rational_model,
                                                               HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(CameraCalibrator_addImage)(HCameraCalibrator calibrator, const void* data,
                                                        int32_t image_width, int32_t image_height, int32_t format,
                                                        int32_t* pattern_found, int32_t* pattern_stored,
                                                        float* pattern_out, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(CameraCalibrator_addImage_with_crop)(
    HCameraCalibrator calibrator, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
    int32_t* pattern_found, int32_t* pattern_stored, float* pattern_out, HApiException* out_exception);
LUMIVEX_API float LUMIVEX_OBJ(CameraCalibrator_getPatternSpaceCoverProgress)(HCameraCalibrator calibrator,
                                                                             HApiException* out_exception);
/* 1 when a suggested pattern position was written to pattern_out, else 0. */
LUMIVEX_API int32_t LUMIVEX_OBJ(CameraCalibrator_getTip)(HCameraCalibrator calibrator, float* pattern_out,
                                                         HApiException* out_exception);
/* The calibration error, -1 when nothing was computed. */
LUMIVEX_API float LUMIVEX_OBJ(CameraCalibrator_calibrate)(HCameraCalibrator calibrator, int32_t max_images,
                                                          HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(CameraCalibrator_saveCameraParameters)(HCameraCalibrator calibrator, void* stream,
                                                                    lumivex_write_func write_func,
                                                                    HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(CameraCalibrator_loadCameraParameters)(HCameraCalibrator calibrator, void* stream,
                                                                    lumivex_read_func read_func,
                                                                    HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(CameraCalibrator_undistort)(HCameraCalibrator calibrator, const void* data,
                                                         int32_t image_width, int32_t image_height, int32_t format,
                                                         float alpha, void* result_buffer,
                                                         HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(CameraCalibrator_undistort_with_crop)(
    HCameraCalibrator calibrator, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, float alpha,
    void* result_buffer, HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_CAMERA_CALIBRATOR_H */
