#include "modules/estimation/base_estimation_inference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/estimation/face_crops.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {
namespace estimation_input {

using nyx::data::context::v2::Context;

namespace {

// Edges further out than this are treated as this far out: the crop
// arithmetic then stays within int.
constexpr double kEdgeLimit = 1 << 29;

// Rounds half away from zero, saturating; not-a-number gives 0.
int roundEdge(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::round(std::min(std::max(v, -kEdgeLimit), kEdgeLimit)));
}

// Truncates toward zero, saturating; not-a-number gives 0.
long truncateSaturated(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<long>(std::min(std::max(v, -kEdgeLimit), kEdgeLimit));
}

// A pixel edge: the product truncated toward zero and clamped to [0, limit].
int clampedEdge(double v, int limit) {
  if (!(v > 0)) return 0;  // also not-a-number
  if (v >= limit) return limit;
  return static_cast<int>(v);
}

Context& currentObject(Context& working) {
  const std::int64_t index = working.at("objects@current_id").retype_as<std::int64_t>();
  return working["objects"][index];
}

struct Box {
  double x1, y1, x2, y2;
};

Box readBox(const Context& object) {
  const Context& bbox = object.at("bbox");
  return {bbox[0].retype_as<double>(), bbox[1].retype_as<double>(), bbox[2].retype_as<double>(),
          bbox[3].retype_as<double>()};
}

// The box of crop type 2: each edge must be stored as a double.
Box readDoubleBox(const Context& object) {
  const Context& bbox = object.at("bbox");
  return {bbox[0].get<double>(), bbox[1].get<double>(), bbox[2].get<double>(), bbox[3].get<double>()};
}

cv::Mat cropBbox(const cv::Mat& image, const Context& object) {
  const Box b = readBox(object);
  const int iw = image.cols, ih = image.rows;
  const int x1 = clampedEdge(b.x1 * iw, iw), x2 = clampedEdge(b.x2 * iw, iw);
  const int y1 = clampedEdge(b.y1 * ih, ih), y2 = clampedEdge(b.y2 * ih, ih);
  const cv::Rect region(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1));
  return image(region);
}

// 1/255 rounded to single precision.
constexpr double kByteScale = 0.003921568859368563;

template <class Float>
void normalizePlane(cv::Mat& plane, double mean, double std, Normalization normalization) {
  Float* p = plane.ptr<Float>();
  const std::size_t n = plane.total();
  if (normalization == Normalization::MultiplyByInverseStd) {
    const double inverse = 1.0 / std;
    for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<Float>((static_cast<double>(p[k]) - mean) * inverse);
  } else {
    for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<Float>((static_cast<double>(p[k]) - mean) / std);
  }
}

}  // namespace

cv::Mat readImage(const Context& working) {
  cv::Mat image = nyx::data::bsmToCvMat(working.at("image"), false);
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x7a11d233,
                    "only 8U and 32F image types are suported");
  return image;
}

void cropToCurrentObject(cv::Mat& image, Context& working, TypeCrop crop, int side) {
  if (!working.isEmpty() && !working.isMap())
    throw std::runtime_error("contains() is not applicable for the called Context");
  if (!working.contains("objects")) return;
  switch (crop) {
    case TypeCrop::Bbox:
      image = cropBbox(image, currentObject(working));
      break;
    case TypeCrop::EyesAndMouth:
      cropByEyesAndMouth(image, working);
      break;
    case TypeCrop::EnlargedSquare:
      image = cropEnlargedSquare(image, currentObject(working));
      break;
    case TypeCrop::WholeImage:
      break;
    case TypeCrop::Keypoints:
      cropByKeypoints(image, working, static_cast<std::int64_t>(side));
      break;
  }
}

cv::Mat cropEnlargedSquare(const cv::Mat& image, Context& object) {
  const Box b = readDoubleBox(object);
  const double iw = image.cols, ih = image.rows;
  const double w = b.x2 * iw - b.x1 * iw;
  const double h = b.y2 * ih - b.y1 * ih;
  const double a = (w + h) / 2;
  const long s = truncateSaturated(a * 1.58);
  const long half = s / 2;
  const double cx = b.x2 * iw - w / 2;
  const double cy = b.y2 * ih - h / 2 + 0.14 * a;
  // A box in pixels instead of fractions, or one of NaN or infinite values,
  // would make a square many times the image (or none at all): refused before
  // anything is written or allocated. A whole-image box gives a side of 1.58
  // times the mean image side.
  const double limit = 2.0 * std::max(iw, ih);
  NYX_ASSERT_ANON_D(std::isfinite(cx) && std::isfinite(cy) && std::isfinite(a) && a >= 0 && a * 1.58 <= limit &&
                        std::abs(cx) <= 2 * limit && std::abs(cy) <= 2 * limit,
                    0x4d2a7c31,
                    "the enlarged square of the box [" << b.x1 << ", " << b.y1 << ", " << b.x2 << ", " << b.y2
                                                       << "] does not fit a " << image.cols << "x" << image.rows
                                                       << " image; boxes are fractions of the image");

  // A new square replaces the one of an earlier run.
  Context roi;
  roi.push_back((cx - half) / iw);
  roi.push_back((cy - half) / ih);
  roi.push_back((cx + half) / iw);
  roi.push_back((cy + half) / ih);
  object["roi_bbox"] = std::move(roi);

  const int left = roundEdge(cx - half), top = roundEdge(cy - half);
  const int right = roundEdge(cx + half), bottom = roundEdge(cy + half);
  // Same element type as the source, so that the copy below lands in the square.
  cv::Mat square = cv::Mat::zeros(bottom - top, right - left, image.type());
  const int c0 = std::max(left, 0), c1 = std::min(right, image.cols);
  const int r0 = std::max(top, 0), r1 = std::min(bottom, image.rows);
  if (c1 > c0 && r1 > r0) {
    const cv::Rect from(c0, r0, c1 - c0, r1 - r0);
    const cv::Rect to(std::max(-left, 0), std::max(-top, 0), c1 - c0, r1 - r0);
    image(from).copyTo(square(to));
  }
  return square;
}

cv::Mat resizeAndOrder(const cv::Mat& image, int side, bool bgrToRgb) {
  cv::Mat out;
  cv::resize(image, out, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  // Three channels out of three or four: a fourth channel is dropped.
  if (bgrToRgb) cv::cvtColor(out, out, cv::COLOR_BGR2RGB);
  return out;
}

cv::Mat prepareImage(cv::Mat& image, int channels, int depth, bool normalize, const std::vector<double>& means,
                     const std::vector<double>& stds, Normalization normalization) {
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  if (image.depth() == CV_8U && depth == CV_32F) image.convertTo(image, CV_32F, kByteScale);
  // Checked before any plane is written: exactly three planes are filled.
  NYX_ASSERT_ANON_D(channels == 3 && image.channels() == 3, 0x11561384, "Need 1 or 3 channels image (Gray or RGB)");
  if (image.depth() != depth) image.convertTo(image, depth);

  const int sizes[4] = {1, channels, image.rows, image.cols};
  cv::Mat blob(4, sizes, CV_MAKETYPE(depth, 1));
  std::vector<cv::Mat> planes;
  planes.reserve(static_cast<std::size_t>(channels));
  for (int i = 0; i < channels; ++i) planes.emplace_back(image.rows, image.cols, CV_MAKETYPE(depth, 1), blob.ptr(0, i));
  std::vector<int> pairs;
  for (int i = 0; i < channels; ++i) {
    pairs.push_back(i);
    pairs.push_back(i);
  }
  cv::mixChannels(&image, 1, planes.data(), planes.size(), pairs.data(), static_cast<std::size_t>(channels));

  if (normalize) {
    for (int i = 0; i < 3; ++i) {
      cv::Mat& plane = planes[static_cast<std::size_t>(i)];
      const double mean = means.at(static_cast<std::size_t>(i)), std = stds.at(static_cast<std::size_t>(i));
      if (depth == CV_32F)
        normalizePlane<float>(plane, mean, std, normalization);
      else if (depth == CV_64F)
        normalizePlane<double>(plane, mean, std, normalization);
      else
        plane.convertTo(plane, -1, 1.0 / std, -mean / std);
    }
  }
  return blob;
}

void writeNetworkInput(Context& working, const cv::Mat& blob, std::size_t bytes) {
  if (!blob.isContinuous() || blob.total() * blob.elemSize() < bytes)
    throw std::runtime_error("network input blob is smaller than the model input");
  void* raw = std::malloc(bytes ? bytes : 1);
  if (raw == nullptr) throw std::bad_alloc();
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
  if (bytes) std::memcpy(buffer.get(), blob.data, bytes);
  Context& entry = working["objects@input"][0];
  entry["input_ptr"] = std::move(buffer);
  entry["input_bytes"] = static_cast<unsigned long>(bytes);
}

}  // namespace estimation_input
}  // namespace modules
}  // namespace nyx
