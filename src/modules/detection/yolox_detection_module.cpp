/*
 * Turns an image into the planar, normalised float tensor a YOLOX network takes, and turns the
 * network's grid output back into scored boxes in the request. preprocess letterboxes the image
 * with letterboxTopLeft and normalises it with normalizeToPlanarRgb. It then stores a malloc'd
 * copy and the original image shape under "objects@input"[0], and postprocess reads that shape
 * back to recover the scale. gridCells fixes the cell order that both the output size check and
 * decodeGrid rely on; decodeGrid thresholds, sorts, suppresses and rescales the boxes. The
 * constructor sets inputHeight and inputWidth from the network input, and both calls depend on
 * them.
 */
#include "modules/detection/yolox_detection_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace yolox {

namespace {

// Per-channel values applied in RGB order after pixels are scaled to 0..1: each sample becomes
// (v/255 - kMean[c]) / kDeviation[c].
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};
// Output cells come stride by stride in this order, and both gridCells and the size check in
// postprocess depend on it.
constexpr int kStrides[3] = {8, 16, 32};

// Truncates toward zero; not-a-number gives 0 and values beyond int saturate.
int truncateToInt(float v) {
  if (std::isnan(v)) return 0;
  // 2147483648.f is exactly 2^31, the first float past int's range, where a plain static_cast
  // would be undefined.
  if (v >= 2147483648.f) return 2147483647;
  if (v <= -2147483648.f) return -2147483647 - 1;
  return static_cast<int>(v);
}

// Sorts c[lo..hi] in place, highest score first, by partitioning around the middle element's
// score. Both bounds must be valid indices, so callers pass a non-empty range. Equal scores may
// change order.
void sortByScoreDescending(std::vector<YoloXCandidate>& c, int lo, int hi) {
  int i = lo, j = hi;
  const float pivot = c[static_cast<std::size_t>((lo + hi) / 2)].score;
  while (i <= j) {
    while (c[static_cast<std::size_t>(i)].score > pivot) ++i;
    while (c[static_cast<std::size_t>(j)].score < pivot) --j;
    if (i <= j) {
      std::swap(c[static_cast<std::size_t>(i)], c[static_cast<std::size_t>(j)]);
      ++i;
      --j;
    }
  }
  // After the loop j < i, and the recursion covers each side that still holds more than one
  // element.
  if (lo < j) sortByScoreDescending(c, lo, j);
  if (i < hi) sortByScoreDescending(c, i, hi);
}

}  // namespace

nyx::utils::rassert::Error outputShapeError() { return NYX_FAIL_D(0x7b64809c, "unsupported output shape"); }

cv::Mat letterboxTopLeft(const cv::Mat& image, int H, int W, float& ratio) {
  // Scale that fits the whole image inside H x W; a 1280x720 image into 640x640 gives min(640/720,
  // 640/1280) = 0.5, so it becomes 640x360.
  ratio = static_cast<float>(std::min(static_cast<double>(H) / image.rows, static_cast<double>(W) / image.cols));
  // Truncation keeps rows and cols within H and W, so the copy below stays inside the canvas.
  const int rows = truncateToInt(static_cast<float>(image.rows) * ratio);
  const int cols = truncateToInt(static_cast<float>(image.cols) * ratio);
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
  // Float samples are fractions of full scale.
  if (resized.depth() == CV_32F) resized.convertTo(resized, CV_8U, 255.0);
  cv::Mat canvas(H, W, CV_8UC3, cv::Scalar::all(114));
  // Only the top-left rows x cols area receives the image, so box coordinates need only a division
  // by ratio and no offset.
  resized.copyTo(canvas(cv::Rect(0, 0, cols, rows)));
  return canvas;
}

std::vector<float> normalizeToPlanarRgb(cv::Mat& canvas) {
  // Converts the caller's canvas in place, so it is RGB after the call.
  cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
  const int H = canvas.rows, W = canvas.cols;
  const std::size_t plane = static_cast<std::size_t>(H) * static_cast<std::size_t>(W);
  std::vector<float> out(plane * 3);
  for (int y = 0; y < H; ++y) {
    const cv::Vec3b* row = canvas.ptr<cv::Vec3b>(y);
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c)
        out[static_cast<std::size_t>(c) * plane + static_cast<std::size_t>(y) * W + x] =
            (static_cast<float>(row[x][c]) / 255.f - kMean[c]) / kDeviation[c];
  }
  return out;
}

// A 640x640 input yields 80x80 + 40x40 + 20x20 = 8400 cells, each grid row left to right before
// the next row.
std::vector<YoloXGridCell> gridCells(int H, int W) {
  std::vector<YoloXGridCell> cells;
  for (int s : kStrides)
    for (int gy = 0; gy < H / s; ++gy)
      for (int gx = 0; gx < W / s; ++gx) cells.push_back({gx, gy, s});
  return cells;
}

std::vector<YoloXCandidate> decodeGrid(const float* output, int H, int W, float ratio, float confidenceThreshold,
                                       float iouThreshold) {
  const std::vector<YoloXGridCell> cells = gridCells(H, W);
  std::vector<YoloXCandidate> candidates;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    // Cell k owns floats 6k..6k+5, in gridCells order.
    const float* p = output + 6 * k;
    const float score = p[4] * p[5];
    // The negated comparison also skips a NaN score, and a score equal to the threshold is
    // dropped.
    if (!(score > confidenceThreshold)) continue;
    const YoloXGridCell& cell = cells[k];
    const float s = static_cast<float>(cell.stride);
    const float width = static_cast<float>(cell.stride * std::exp(static_cast<double>(p[2])));
    const float height = static_cast<float>(cell.stride * std::exp(static_cast<double>(p[3])));
    // p[0] and p[1] are offsets in cells: column 3, row 2, stride 8 with p = 0.5, 0.5, 0, 0 gives
    // an 8x8 box centred at (28, 20), so left 24 and top 16.
    const float left = (static_cast<float>(cell.column) + p[0]) * s - width / 2;
    const float top = (static_cast<float>(cell.row) + p[1]) * s - height / 2;
    // Label is always 0.
    candidates.push_back({left, top, width, height, 0, score});
  }
  // The greedy pass below keeps the first of two overlapping boxes, so sorting makes it keep the
  // higher-scored one.
  if (candidates.size() > 1) sortByScoreDescending(candidates, 0, static_cast<int>(candidates.size()) - 1);

  std::vector<YoloXCandidate> kept;
  for (const YoloXCandidate& c : candidates) {
    const float area = c.width * c.height;
    bool keep = true;
    for (const YoloXCandidate& k : kept) {
      const float iw = std::min(c.left + c.width, k.left + k.width) - std::max(c.left, k.left);
      const float ih = std::min(c.top + c.height, k.top + k.height) - std::max(c.top, k.top);
      const float inter = iw > 0 && ih > 0 ? iw * ih : 0.f;
      // Intersection over union; a candidate overlapping any already kept box by more than
      // iouThreshold is dropped.
      if (inter / (area + k.width * k.height - inter) > iouThreshold) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(c);
  }
  // Maps network-input pixels to original pixels by dividing both corners by ratio; with ratio 0.5
  // the box above becomes left 48, top 32, 16 wide.
  for (YoloXCandidate& b : kept) {
    const float left = b.left / ratio;
    const float top = b.top / ratio;
    b.width = (b.left + b.width) / ratio - left;
    b.height = (b.top + b.height) / ratio - top;
    b.left = left;
    b.top = top;
  }
  return kept;
}

}  // namespace yolox

// Thresholds come from the configuration as doubles. The network's first input must be
// four-dimensional, with dimensions 2 and 3, taken as height and width, each between 1 and
// kMaxModelInputSide.
YoloXDetectionModule::YoloXDetectionModule(const Context& config)
    : LegacyInferenceModule<YoloXDetectionModule>(config),
      iouThreshold(static_cast<float>(getContextValue<double>(config, "iou_threshold", 0.7))),
      confidenceThreshold(static_cast<float>(getContextValue<double>(config, "confidence_threshold", 0.1))) {
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxModelInputSide; };
  NYX_ASSERT_ANON_D(shape.size() == 4 && side(shape[2]) && side(shape[3]), 0x2f6b91c4,
                    "the network input must be [N, C, H, W]");
  inputHeight = static_cast<std::int32_t>(shape[2]);
  inputWidth = static_cast<std::int32_t>(shape[3]);
}

void YoloXDetectionModule::preprocess(Context& request) {
  const cv::Mat image = nyx::data::bsmToCvMat(request.at("image"), true);
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x9efa41cd,
                    "only 8U and 32F image types are suported");
  float ratio = 0.f;
  cv::Mat canvas = yolox::letterboxTopLeft(image, inputHeight, inputWidth, ratio);
  const std::vector<float> values = yolox::normalizeToPlanarRgb(canvas);
  const std::size_t bytes = values.size() * sizeof(float);
  // The tensor goes out in a malloc'd block that the shared_ptr's deleter frees; a failed malloc
  // becomes std::bad_alloc.
  void* raw = std::malloc(bytes);
  if (raw == nullptr) throw std::bad_alloc();
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
  std::memcpy(buffer.get(), values.data(), bytes);
  // The whole image is the single input entry.
  Context& entry = request["objects@input"][0];
  entry["input_ptr"] = std::move(buffer);
  entry["input_bytes"] = static_cast<unsigned long>(bytes);
  // postprocess reads this shape as [height, width, ...] to recompute the letterbox ratio.
  entry["image_shape"] = Context(request.at("image").at("shape"));
}

void YoloXDetectionModule::postprocess(std::shared_ptr<unsigned char> output, Context& request) {
  // A null output leaves the request without "objects".
  if (!output) return;
  // The grid must cover the input, and the output must hold six floats per cell.
  if (inputHeight % 32 != 0 || inputWidth % 32 != 0) throw yolox::outputShapeError();
  std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  const std::vector<std::vector<std::int64_t>>& shapes = session->outputShapes();
  const std::vector<std::int32_t>& types = session->outputTypes();
  const std::size_t cells = yolox::gridCells(inputHeight, inputWidth).size();
  std::size_t elements = 1;
  // The first output must report type code 1 and a shape whose element count covers six floats per
  // cell.
  bool fits = !shapes.empty() && !types.empty() && types[0] == 1;
  if (fits) {
    for (std::int64_t d : shapes[0]) {
      // A negative dimension fails. The running product is checked against size_t overflow before
      // each multiply, and a zero dimension makes the count 0, which fails below.
      if (d < 0 || (d > 0 && elements > SIZE_MAX / static_cast<std::size_t>(d))) {
        fits = false;
        break;
      }
      elements *= static_cast<std::size_t>(d);
    }
  }
  if (!fits || elements / 6 < cells) throw yolox::outputShapeError();

  const Context& entry = request.at("objects@input")[0];
  const std::int64_t height0 = entry.at("image_shape")[0].get<std::int64_t>();
  const std::int64_t width0 = entry.at("image_shape")[1].get<std::int64_t>();
  // Same formula as letterboxTopLeft on the original height and width, so it equals the ratio used
  // in preprocess.
  const float ratio = static_cast<float>(std::min(static_cast<double>(inputWidth) / static_cast<double>(width0),
                                                  static_cast<double>(inputHeight) / static_cast<double>(height0)));
  const std::vector<YoloXCandidate> boxes = yolox::decodeGrid(reinterpret_cast<const float*>(output.get()),
                                                              inputHeight, inputWidth, ratio, confidenceThreshold,
                                                              iouThreshold);
  const float w0 = static_cast<float>(width0), h0 = static_cast<float>(height0);
  Context objects;
  for (const YoloXCandidate& b : boxes) {
    Context object;
    object["id"] = static_cast<std::int32_t>(b.label);
    object["score"] = static_cast<double>(b.score);
    Context& bbox = object["bbox"];
    // Corners as fractions of the original size: left 48 in a 1280-wide image is 0.0375. Values
    // outside 0..1 are kept.
    for (float v : {b.left / w0, b.top / h0, (b.left + b.width) / w0, (b.top + b.height) / h0})
      bbox.push_back(static_cast<double>(v));
    objects.push_back(std::move(object));
  }
  // Replaces any earlier "objects"; with no kept box this is an empty Context.
  request["objects"] = std::move(objects);
}

}  // namespace modules
}  // namespace nyx
