#include "modules/estimation/face_crops.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "modules/fitting/keypoint_tables.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace {

using nyx::data::context::v2::Context;

// The keypoints of the object under processing, read without inserting.
const Context& currentKeypoints(const Context& request) {
  const Context& objects = request["objects"];
  const int id = request["objects@current_id"].get<int>();
  const Context& object = objects[id];
  return object["keypoints"];
}

// Region values further out than this are treated as this far out: sums of
// two of them stay within int in the region check.
constexpr double kRegionLimit = 1 << 29;

// Truncates toward zero, saturating (finite values only).
int truncateToInt(double v) { return static_cast<int>(std::min(std::max(v, -kRegionLimit), kRegionLimit)); }

}  // namespace

void cropByKeypoints(cv::Mat& image, Context& request, const std::int64_t& cropSize) {
  const Context& keypoints = currentKeypoints(request);
  NYX_ASSERT_ANON_D(cropSize >= 1 && cropSize <= nyx::modules::kMaxModelInputSide, 0x3e81b5d3,
                    "crop size " << cropSize << " is outside 1.." << nyx::modules::kMaxModelInputSide);
  const int size = static_cast<int>(cropSize);
  const cv::Matx23f M = nyx::modules::getFaceAlignTransform(keypoints, image, size);
  cv::Mat out;
  cv::warpAffine(image, out, M, cv::Size(size, size), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  image = out;
}

void cropByEyesAndMouth(cv::Mat& image, Context& request) {
  const Context& keypoints = currentKeypoints(request);
  auto coord = [&](const char* name, int i) { return keypoints[name]["proj"][i].get<double>(); };
  const double lxf = coord("left_eye", 0), lyf = coord("left_eye", 1);
  const double rxf = coord("right_eye", 0), ryf = coord("right_eye", 1);
  (void)coord("mouth", 0);
  const double myf = coord("mouth", 1);
  const double W = image.cols, H = image.rows;
  const double lx = W * lxf, ly = H * lyf, rx = W * rxf, ry = H * ryf, my = H * myf;
  const double ey = (ly + ry) * 0.5, dw = rx - lx, dh = my - ey;
  double left = lx - 0.55 * dw, right = rx + 0.55 * dw, top = ey - 0.9 * dh, bottom = my + 0.55 * dh;
  double width = right - left, height = bottom - top;
  if (width > height) {
    top -= (width - height) / 2;
    bottom += (width - height) / 2;
    height = bottom - top;
  } else {
    left -= (height - width) / 2;
    right += (height - width) / 2;
    width = right - left;
  }
  const double x = left > 0 ? left : 0;
  const double y = top > 0 ? top : 0;
  if (x + width >= W - 1) width = (W - 2) - x;
  if (y + height >= H - 1) height = (H - 2) - y;
  // Points of any value reach this far: NaN and infinities are refused, and
  // finite values saturate to the int range before the region check.
  NYX_ASSERT_ANON_D(std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height), 0x3e81b5d2,
                    "the face region of the eye and mouth points is not finite");
  const cv::Rect region(truncateToInt(x), truncateToInt(y), truncateToInt(width), truncateToInt(height));
  image = image(region);
}
