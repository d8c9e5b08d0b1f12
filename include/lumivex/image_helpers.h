#ifndef LUMIVEX_IMAGE_HELPERS_H
#define LUMIVEX_IMAGE_HELPERS_H

/*
 * Image helpers that need no service: an internal image buffer the
 * application fills, and pixel conversions of camera frames.
 *
 * Raw images are passed as nine arguments: data, image_width, image_height,
 * format (LUMIVEX_FORMAT_*), with_crop (0 or not), offset_x, offset_y,
 * data_width, data_height. Without crop the image_width x image_height image
 * lies at data; with crop, data holds a data_width x data_height image and
 * the image_width x image_height window at (offset_x, offset_y) is used.
 * Conventions (prefix, out_exception): see api_object.h.
 */

#include <stdint.h>

#include "lumivex/api_object.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LUMIVEX_FORMAT_GRAY = 0,
  LUMIVEX_FORMAT_RGB = 1,
  LUMIVEX_FORMAT_BGR = 2,
  LUMIVEX_FORMAT_YUV_NV21 = 3,
  LUMIVEX_FORMAT_YUV_NV12 = 4
};

typedef struct LumivexInternalImageBufferObject* HInternalImageBuffer; /* image buffer */

/* A new image buffer of width x height pixels in `format`, or NULL. NULL
 * data_size (0x6ca2d04c), data (0x51154944) or image (0xbd0ecf91) fail in
 * this order; wrong sizes fail with the image checks. On success stores the
 * byte size of the pixel storage, the address of its first byte and the
 * buffer's image reference. Release with apiObject_destructor. Wrap code
 * 0x8d8886aa. */
LUMIVEX_API HInternalImageBuffer LUMIVEX_OBJ(InternalImageBuffer_constructor)(int32_t width, int32_t height,
                                                                              int32_t format, int32_t* data_size,
                                                                              void** data, void** image,
                                                                              HApiException* out_exception);
/* Not available in this build: after its null checks (0xcc07d462,
 * 0x3c9e47b2, 0x967e8a88, 0x12f7e28b, 0xa4deaa6c, 0x9683498c, 0x98c1184f,
 * 0x3be1b4dd) always fails with 0xc2146a80 and returns NULL. Wrap code
 * 0x415a4117. */
LUMIVEX_API HInternalImageBuffer LUMIVEX_OBJ(InternalImageBuffer_constructor_from_android_image)(
    void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8,
    HApiException* out_exception);

/* An NV21 or NV12 raw image to B, G, R, 255 pixels: image_height x
 * image_width pixels (both halved when `downscale` is not 0), rows of width
 * x 4 bytes, written at result_buffer, which must hold them. NULL
 * result_buffer: 0xc5cbfd82; another format: 0xeb714bb8. Wrap code
 * 0x217d2c6d. */
LUMIVEX_API void LUMIVEX_OBJ(RawImage_convertYUV2ARGB)(const void* data, int32_t image_width, int32_t image_height,
                                                       int32_t format, int32_t with_crop, int32_t offset_x,
                                                       int32_t offset_y, int32_t data_width, int32_t data_height,
                                                       int32_t downscale, void* result_buffer,
                                                       HApiException* out_exception);
/* An NV21 or NV12 raw image to B, G, R pixels (3 bytes each), turned by
 * `rotation` (1 a quarter turn clockwise, 2 counter-clockwise, 3 a half
 * turn, other values none) and written at result_buffer (image_width x
 * image_height x 3 bytes). `unused` is ignored. Errors as above. */
LUMIVEX_API void LUMIVEX_OBJ(RawImage_convertYUV2RGB)(const void* data, int32_t image_width, int32_t image_height,
                                                      int32_t format, int32_t with_crop, int32_t offset_x,
                                                      int32_t offset_y, int32_t data_width, int32_t data_height,
                                                      int32_t unused, int32_t rotation, void* result_buffer,
                                                      HApiException* out_exception);
/* height rows of width B, G, R, A pixels to R, G, B pixels, turned by
 * `rotation` as above, written at result_buffer (width x height x 3
 * bytes). NULL result_buffer: 0xc5cbfd83. Wrap code 0x217d2c6d. */
LUMIVEX_API void LUMIVEX_OBJ(RawImage_convertBGRA88882RGB)(const void* data, int32_t width, int32_t height,
                                                           int32_t rotation, void* result_buffer,
                                                           HApiException* out_exception);

/* Packs a YUV_420_888 camera frame (luma rows `row_stride` apart, chroma
 * behind it as the camera lays it out) into NV21 at dst. resultSize must be
 * 2 x width x height - 2, width and height above 0 and row_stride at least
 * width; otherwise the call returns without writing anything. */
LUMIVEX_API void LUMIVEX_OBJ(NYX_convertYUV420_888ToNV21)(const uint8_t* src, int32_t width, int32_t height,
                                                          int32_t row_stride, uint8_t* dst, uint64_t resultSize);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_IMAGE_HELPERS_H */
