#pragma once
// The library's internal image: the pixels in the format they arrived in (the
// original form) plus grey and BGR forms made once, on first use, each under
// its own mutex and published through an atomic flag.
//
// Makers: makeImageFromRawImage (application buffer, or an internal image
// buffer through INTERNAL_IMAGE_FLAG), makeImageFromRawImageBuffer,
// decodeImage (encoded bytes, turned upright by EXIF), makeImageFromMat,
// cloneImage (a copy that owns its pixels). Crops, scaling, mirroring and
// warps are in image_transforms.hpp.
#include <atomic>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>

namespace irawimage {
enum Format {
  FORMAT_GRAY = 0,
  FORMAT_RGB = 1,
  FORMAT_BGR = 2,
  FORMAT_YUV_NV21 = 3,
  FORMAT_YUV_NV12 = 4,
};
}  // namespace irawimage

namespace imaget {

constexpr int INTERNAL_IMAGE_FLAG = 0x8000;

class ImageT {
 public:
  template <typename T>
  struct Form {
    std::atomic<bool> set{false};
    std::mutex mutex;
    T m;
    bool isSet() const { return set.load(std::memory_order_acquire); }
    void publish(T value) {
      m = std::move(value);
      set.store(true, std::memory_order_release);
    }
  };

  ImageT(int rows, int cols, bool colored, bool temporary, int original_format, bool original_only);
  ~ImageT();
  ImageT(const ImageT&) = delete;
  ImageT& operator=(const ImageT&) = delete;

  cv::Mat getGray();
  cv::Mat getBgr();
  // The colour form as 8-bit three-channel B, G, R: a grey-only image is
  // expanded to three equal channels.
  cv::Mat getBgrFromAny();
  // The colour form whose channel order follows the original format alone:
  // R, G, B for an RGB original, B, G, R for any other colour original, the
  // grey form for a grey image.
  cv::Mat getColorOrGray();
  cv::Mat getRgb();
  cv::Mat getOriginal();
  // A form already present, with its format code (0 grey, 1 RGB, 2 BGR).
  cv::Mat getAnyForm(int& format);
  bool is_original_yuv_nv() const;

  const std::int32_t rows;
  const std::int32_t cols;
  const bool colored;
  const bool temporary;
  const std::int32_t original_format;
  const bool original_only;
  Form<cv::Mat> gray_data;
  Form<cv::Mat> rgb_data;
  Form<cv::Mat> bgr_data;
  Form<cv::Mat> yuvnv21or12_data;
  Form<std::shared_ptr<ImageT>> persistent_copy;

 private:
  std::shared_ptr<ImageT> persistentCopy() const;
};

using ImagePtr = std::shared_ptr<ImageT>;
using FormMember = ImageT::Form<cv::Mat> ImageT::*;

FormMember formDataMember(int format);

ImagePtr makeImageFromRawImage(const void* image_data, int width, int height, int format,
                               bool original_only, const std::string& caller_name);
ImagePtr makeImageFromRawImageBuffer(int width, int height, int format, const std::string& caller_name);
ImagePtr decodeImage(const unsigned char* data, int data_size, bool original_only,
                     const std::string& caller_name);
ImagePtr makeImageFromMat(const cv::Mat& bgr_or_gray_image, bool temporary, bool original_only);
ImagePtr cloneImage(const ImagePtr& img);

// Addresses of the shared image references held by live internal image
// buffers. A raw image carrying INTERNAL_IMAGE_FLAG is accepted only when its
// data pointer is one of them.
void registerInternalImageReference(const ImagePtr* reference);
void unregisterInternalImageReference(const ImagePtr* reference);

}  // namespace imaget
