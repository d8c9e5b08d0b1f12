#ifndef LUMIVEX_CAPTURER_H
#define LUMIVEX_CAPTURER_H
/*
 * Capturers: face samples from an application's image. Made by
 * LumivexService_createCapturerE from an ini file; released with
 * apiObject_destructor. One capture or manual capture at a time per
 * capturer: an overlapping call fails with 0xb0d7dc14.
 * Raw images: `data` with `image_width` x `image_height` pixels of `format`
 * (0 grey, 1 RGB, 2 BGR, 3 YUV NV21, 4 YUV NV12); the "_with_crop" forms use
 * that window at (offset_x, offset_y) of a data_width x data_height buffer.
 * Conventions (prefix, out_exception): see api_object.h.
 */
#include <stdint.h>

#include "lumivex/api_object.h"
#include "lumivex/raw_sample.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumivexCapturerObject* HCapturer; /* capturer */

/* Receives the samples of one capture: `count` sample handles (NULL when
 * count is 0), owned by the application; the array is valid during the call
 * only. */
typedef void (*lumivex_assign_pointers_vector_func)(void* result_pointers_vector, void** elements,
                                                    uint32_t count);

LUMIVEX_API void LUMIVEX_OBJ(Capturer_capture_raw_image)(HCapturer capturer, const void* data, int32_t image_width,
                                                         int32_t image_height, int32_t format,
                                                         void* result_pointers_vector,
                                                         lumivex_assign_pointers_vector_func assign_pointers_vector_func,
                                                         HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Capturer_capture_raw_image_with_crop)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
    void* result_pointers_vector, lumivex_assign_pointers_vector_func assign_pointers_vector_func,
    HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Capturer_capture_encoded_image)(
    HCapturer capturer, const void* data, int32_t size, void* result_pointers_vector,
    lumivex_assign_pointers_vector_func assign_pointers_vector_func, HApiException* out_exception);
LUMIVEX_API HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    float left_eye_x, float left_eye_y, float right_eye_x, float right_eye_y, HApiException* out_exception);
LUMIVEX_API HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points_with_crop)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
    float left_eye_x, float left_eye_y, float right_eye_x, float right_eye_y, HApiException* out_exception);
/* `points`: points_count records of x, y, z. */
LUMIVEX_API HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    const float* points, int32_t points_count, HApiException* out_exception);
LUMIVEX_API HRawSample LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector_with_crop)(
    HCapturer capturer, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height,
    const float* points, int32_t points_count, HApiException* out_exception);
LUMIVEX_API HRawSample LUMIVEX_OBJ(Capturer_manualCapture_encoded_image_eyes_points)(
    HCapturer capturer, const void* data, int32_t size, float left_eye_x, float left_eye_y, float right_eye_x,
    float right_eye_y, HApiException* out_exception);
LUMIVEX_API HRawSample LUMIVEX_OBJ(Capturer_manualCapture_encoded_image_points_vector)(
    HCapturer capturer, const void* data, int32_t size, const float* points, int32_t points_count,
    HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Capturer_resetHistory)(HCapturer capturer, HApiException* out_exception);
/* 0 frontal, 1 left profile, 2 right profile; -1 on failure. */
LUMIVEX_API int32_t LUMIVEX_OBJ(Capturer_getType)(HCapturer capturer, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Capturer_setParameter)(HCapturer capturer, const char* param_name, double param_value,
                                                    HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_CAPTURER_H */
