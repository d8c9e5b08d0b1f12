// The image helpers of the object interface that need no service: the
// internal image buffer and the pixel conversions.
#include "capi/api_export.hpp"
#include "capi/raw_image_args.hpp"
#include "lumivex/image_helpers.h"
#include "sample/internal_image_buffer.hpp"
#include "sample/pixel_format_conversions.hpp"

using zorb::lumivex::apiForward;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiWrap;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::RawImageArgs;
using zorb::lumivex::rawImage;

namespace {

// Wrap code given to apiWrap by the android-image constructor. The other exports in this file go
// through apiForward and take no code.
constexpr std::uint32_t kFromAndroidImage = 0x415a4117;

}  // namespace

extern "C" {

// Passes all six caller arguments unchanged to createInternalImageBuffer, including the data_size,
// data and image out-pointers, and reinterprets the returned apiObject pointer as the buffer
// handle.
HInternalImageBuffer LUMIVEX_OBJ(InternalImageBuffer_constructor)(int32_t width, int32_t height, int32_t format,
                                                                  int32_t* data_size, void** data, void** image,
                                                                  HApiException* out_exception) {
  // Holds the caller's exception out-pointer. Its get() is handed to the helper as the helper's
  // own exception argument.
  ExceptionSlot exception(out_exception);
  return apiForward<HInternalImageBuffer>([&] {
    apiObject* buffer =
        zorb::lumivex::createInternalImageBuffer(width, height, format, data_size, data, image, exception.get());
    return reinterpret_cast<HInternalImageBuffer>(buffer);
  });
}

HInternalImageBuffer LUMIVEX_OBJ(InternalImageBuffer_constructor_from_android_image)(
    void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The explicit return type is needed because the body has no return statement. Without it the
  // lambda would deduce void and would not fit apiWrap<HInternalImageBuffer>.
  return apiWrap<HInternalImageBuffer>(exception.get(), kFromAndroidImage, [&]() -> HInternalImageBuffer {
    // Each of the eight opaque arguments is asserted under its own code, in order from a1 to a8,
    // before the error below is raised.
    NYX_ASSERT_ANON(a1, 0xcc07d462);
    NYX_ASSERT_ANON(a2, 0x3c9e47b2);
    NYX_ASSERT_ANON(a3, 0x967e8a88);
    NYX_ASSERT_ANON(a4, 0x12f7e28b);
    NYX_ASSERT_ANON(a5, 0xa4deaa6c);
    NYX_ASSERT_ANON(a6, 0x9683498c);
    NYX_ASSERT_ANON(a7, 0x98c1184f);
    NYX_ASSERT_ANON(a8, 0x3be1b4dd);
    // Reached once the assertions pass. This build has no way to make a buffer from
    // android.media.Image, so the lambda never yields a handle.
    throw NYX_ERROR(
        "LumivexService::createInternalImageBuffer: creation from android.media.Image called in not android build",
        0xc2146a80);
  });
}

// rawImage packs the nine image arguments into one RawImageArgs. downscale is reduced to a bool,
// so 2 and 1 both ask for downscaling and only 0 does not.
void LUMIVEX_OBJ(RawImage_convertYUV2ARGB)(const void* data, int32_t image_width, int32_t image_height,
                                           int32_t format, int32_t with_crop, int32_t offset_x, int32_t offset_y,
                                           int32_t data_width, int32_t data_height, int32_t downscale,
                                           void* result_buffer, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    zorb::lumivex::convertYUV2ARGB(
        rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
        downscale != 0, result_buffer, exception.get());
  });
}

// The unnamed int32_t before rotation is accepted and ignored, which keeps the argument layout.
// rotation reaches convertYUV2RGB as given.
void LUMIVEX_OBJ(RawImage_convertYUV2RGB)(const void* data, int32_t image_width, int32_t image_height,
                                          int32_t format, int32_t with_crop, int32_t offset_x, int32_t offset_y,
                                          int32_t data_width, int32_t data_height, int32_t, int32_t rotation,
                                          void* result_buffer, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    zorb::lumivex::convertYUV2RGB(
        rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width, data_height),
        rotation, result_buffer, exception.get());
  });
}

// Takes the pixel pointer and sizes directly, without rawImage, since this conversion has no crop,
// offset or data-size arguments.
void LUMIVEX_OBJ(RawImage_convertBGRA88882RGB)(const void* data, int32_t width, int32_t height, int32_t rotation,
                                               void* result_buffer, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    zorb::lumivex::convertBGRA88882RGB(data, width, height, rotation, result_buffer, exception.get());
  });
}

void LUMIVEX_OBJ(NYX_convertYUV420_888ToNV21)(const uint8_t* src, int32_t width, int32_t height, int32_t row_stride,
                                              uint8_t* dst, uint64_t resultSize) {
  // No exception argument: a refused call returns having written nothing.
  apiForward<void>([&] { zorb::lumivex::convertYUV420_888ToNV21(src, width, height, row_stride, dst, resultSize); });
}

}  // extern "C"
