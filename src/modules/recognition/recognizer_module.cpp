/*
 * Computes a re-identification template for objects in data["objects"]. Each bbox fraction is
 * scaled to pixels, and the box's largest pixel overlap with any other object's box is divided by
 * its own area. Objects covered by more than 0.7 of their area are skipped. For the rest, the box
 * is clamped where it starts left of or above the image or runs past its right or bottom edge. The
 * region is then cut out, wrapped in a fresh Context and run through the owned
 * BodyReidentificationModule, whose template and template size are copied onto the object.
 */
#include "modules/recognition/recognizer_module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "data/image_blob.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

// Truncates toward zero, maps NaN to 0 and saturates past the int range, so a fraction far outside
// [0, 1] never overflows the cast; 0.25 * 641 = 160.25 gives 160.
int truncToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

struct PixelBox {
  int x1, y1, x2, y2;
};

// x values scale by the width, y values by the height: bbox [0.1, 0.2, 0.5, 0.9] on a 640x480
// image gives (64, 96, 320, 432).
PixelBox pixelBox(Context& object, int width, int height) {
  Context& bbox = object["bbox"];
  return {truncToInt(bbox[0].get<double>() * width), truncToInt(bbox[1].get<double>() * height),
          truncToInt(bbox[2].get<double>() * width), truncToInt(bbox[3].get<double>() * height)};
}

}  // namespace

RecognizerModule::RecognizerModule(const Context& config)
    : reidentification(std::make_unique<BodyReidentificationModule>(config)) {}

void RecognizerModule::process(Context& data) {
  const cv::Mat image = nyx::data::bsmToCvMat(data.at("image"), true);
  // The shape is read rows first, so index 1 is the width and index 0 the height.
  const int width = static_cast<int>(data.at("image").at("shape")[1].get<std::int64_t>());
  const int height = static_cast<int>(data.at("image").at("shape")[0].get<std::int64_t>());
  Context& objects = data["objects"];
  const std::size_t count = objects.isEmpty() ? 0 : objects.size();
  if (count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    Context& object = objects[static_cast<std::int64_t>(i)];
    const PixelBox b = pixelBox(object, width, height);
    // Differences are taken in 64 bits, so saturated int corners cannot overflow the subtraction
    // or the area product.
    const std::int64_t w = static_cast<std::int64_t>(b.x2) - b.x1;
    const std::int64_t h = static_cast<std::int64_t>(b.y2) - b.y1;
    const std::int64_t area = w * h;
    float max_overlap = 0.f;
    for (std::size_t j = 0; j < count; ++j) {
      if (j == i) continue;
      const PixelBox o = pixelBox(objects[static_cast<std::int64_t>(j)], width, height);
      // The intersection's sides; a non-positive side means the boxes do not overlap.
      const float ow = static_cast<float>(static_cast<std::int64_t>(std::min(b.x2, o.x2)) - std::max(b.x1, o.x1));
      const float oh = static_cast<float>(static_cast<std::int64_t>(std::min(b.y2, o.y2)) - std::max(b.y1, o.y1));
      const float overlap = (ow <= 0.f || oh <= 0.f) ? 0.f : std::trunc(ow * oh);
      max_overlap = std::max(max_overlap, overlap);
    }
    // Example: area 100 with a largest overlap of 75 gives 0.75, so the object is skipped. A
    // zero-area box gives NaN (0/0), skipped explicitly, or infinity, which exceeds 0.7.
    const float ratio = max_overlap / static_cast<float>(area);
    if (static_cast<double>(ratio) > 0.7 || std::isnan(ratio)) continue;

    std::int64_t x, y, cw = w, ch = h;
    // Example on a 640-wide image: x1 -20, x2 100 gives x 0 and a crop width of 120; x1 600, x2
    // 700 gives a crop width of 40.
    if (b.x1 < 0) {
      x = 0;
      cw = std::min<std::int64_t>(w, image.cols);
    } else {
      x = b.x1;
      if (b.x2 >= image.cols) cw = image.cols - static_cast<std::int64_t>(b.x1);
    }
    if (b.y1 < 0) {
      y = 0;
      ch = std::min<std::int64_t>(h, image.rows);
    } else {
      y = b.y1;
      if (b.y2 >= image.rows) ch = image.rows - static_cast<std::int64_t>(b.y1);
    }
    const auto fits = [](std::int64_t v) { return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max(); };
    // Values outside the int range are sent into an out-of-image Rect, so OpenCV's region check
    // fails before the narrowing casts below.
    if (!fits(x) || !fits(y) || !fits(cw) || !fits(ch)) (void)image(cv::Rect(-1, -1, 1, 1));  // the range error
    const cv::Mat region = image(cv::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(cw),
                                          static_cast<int>(ch)));
    Context crop;
    nyx::data::cvMatToBsm(crop["image"], region, false);
    // The module writes its result under output_data of the crop context; both fields are copied
    // into new Context values on the object.
    reidentification->process(crop);
    object["template"] = Context(crop["output_data"]["template"]);
    object["template_size"] = Context(crop["output_data"]["template_size"]);
  }
}

}  // namespace modules
}  // namespace nyx
