// The object interface's own images. Odd first byte: the rest is an encoded
// image, decoded as the object interface decodes one (the image object of
// an encoded buffer), then every pixel form of it, a crop, a scale, a mirror
// and a warp. Even first byte: a raw frame with a crop window; the next
// bytes choose image width and height (1..32), format (any value), the crop
// offset (0..15 each) and the data width and height (1..48), the rest are
// the pixels, used only when there are as many as the data size needs (the
// function cannot know the buffer's length); then the same operations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "utils/image_t.hpp"
#include "utils/image_transforms.hpp"

namespace {

void exercise(const imaget::ImagePtr& image) {
  (void)image->getGray();
  (void)image->getBgr();
  (void)image->getBgrFromAny();
  (void)image->getColorOrGray();
  (void)image->getRgb();
  (void)image->getOriginal();
  const cv::Rect crop(image->cols / 4 * 2, image->rows / 4 * 2, image->cols / 2 / 2 * 2, image->rows / 2 / 2 * 2);
  if (crop.width > 0 && crop.height > 0) (void)imaget::cropAndScaleImage(image, crop, 0.5f);
  (void)imaget::scaleImage(image, 0.75f);
  (void)imaget::mirrorImage(image);
  (void)imaget::warpAffineImage(false, image, cv::Matx23f(0.8f, 0.2f, 1.f, -0.2f, 0.8f, 2.f), cv::Size(16, 12),
                                true, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(10, 20, 30));
}

}  // namespace

// Images up to 4 megapixels (as the encoded-image target's limit, smaller:
// each image is also scaled, mirrored and converted to every form).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LUMIVEX_MAX_IMAGE_PIXELS", "4000000", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 0x7fffffff) return 0;
  try {
    if (data[0] % 2 == 1) {
      exercise(imaget::decodeImage(data + 1, static_cast<int>(size - 1), false, "fuzz"));
      return 0;
    }
    if (size < 8) return 0;
    const int width = 1 + data[1] % 32, height = 1 + data[2] % 32;
    const int format = static_cast<std::int8_t>(data[3]);
    const int offset_x = data[4] % 16, offset_y = data[5] % 16;
    const int data_width = 1 + data[6] % 48, data_height = 1 + data[7] % 48;
    const bool with_crop = (data[0] & 2) != 0;
    // Four bytes a pixel cover every format.
    const std::size_t needed = with_crop ? std::size_t{4} * data_width * data_height : std::size_t{4} * width * height;
    if (size - 8 < needed) return 0;
    exercise(imaget::makeImageFromRawData(data + 8, width, height, format, with_crop, offset_x, offset_y, data_width,
                                          data_height, (data[0] & 4) != 0, "fuzz"));
  } catch (const std::exception&) {
  }
  return 0;
}
