/*
 * Implements the shared steps of a detector that outputs boxes directly. First the input shape and
 * element size are checked, then the image is letterboxed into a planar float or 8-bit network
 * blob. After inference, the rows of one batch item are decoded: rows are filtered by score,
 * sorted, greedily suppressed by IoU, mapped back to image fractions and filtered by size.
 * prepareDetectionInput stores the offset, scale and image shape in the prepared Context, and
 * decodeDetections reads them back from there, so the two must run on the same prepared Context.
 */
#include "modules/detection/base_detection_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/detection/object_size_filter.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {
namespace BaseDetection {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using nyx::data::context::v2::getRetypedContextValue;

namespace {

// Largest network side accepted: keeps the input sizes well inside int.
constexpr std::int64_t kMaxNetworkSide = 1 << 15;

// Formats a shape as "[1, 3, 640, 640]" for error messages.
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Truncates toward zero; not-a-number gives 0 and values beyond int saturate.
int truncateToInt(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.f) return 2147483647;
  if (v <= -2147483648.f) return -2147483647 - 1;
  return static_cast<int>(v);
}

// Narrows to single precision; values beyond its range become infinities.
float narrow(double v) {
  if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Corner form: (x1, y1) is the top-left and (x2, y2) the bottom-right, in network-input pixels.
struct Box {
  float x1, y1, x2, y2;
};

float boxArea(const Box& b) {
  // Inverted boxes would give a positive product from two negative sides, but x2 < x1 alone gives
  // a negative area, which is clipped to 0.
  const float a = (b.x2 - b.x1) * (b.y2 - b.y1);
  return a > 0.f ? a : 0.f;
}

float overlap(const Box& a, const Box& b) {
  // If any box is empty, inverted, or has a NaN coordinate, this test fails and the overlap is 0.
  if (!(a.x1 < a.x2 && a.y1 < a.y2 && b.x1 < b.x2 && b.y1 < b.y2)) return 0.f;
  const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  return w > 0.f && h > 0.f ? w * h : 0.f;
}

float iouOf(const Box& a, const Box& b) {
  const float inter = overlap(a, b);
  // When both boxes have zero area, this is 0/0, which is NaN; decodeDetections then treats the
  // pair as overlapping.
  return inter / (boxArea(a) + boxArea(b) - inter);
}

double clampUnit(double v) {
  // NaN passes through unchanged, because both comparisons are false.
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

struct Candidate {
  Box box;
  float score;
};

nyx::utils::rassert::Error shapeError() { return NYX_FAIL_D(0x7b64809c, "unsupported output shape"); }

}  // namespace

// Only min_size and max_size are read with the retyped getter; the other keys use the plain typed
// getter.
DetectionSettings readDetectionSettings(const Context& config) {
  DetectionSettings s;
  s.iouThreshold = getContextValue<double>(config, "iou_threshold", 0.5);
  s.confidenceThreshold = getContextValue<double>(config, "confidence_threshold", 0.5);
  s.rawOutput = getContextValue<bool>(config, "raw_output", false);
  s.useRknn = getContextValue<bool>(config, "use_rknn", false);
  s.swapChannels = false;
  s.minSize = getRetypedContextValue<double>(config, "min_size", 0.0);
  s.maxSize = getRetypedContextValue<double>(config, "max_size", 0.0);
  return s;
}

void checkDetectionInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize, bool useRknn) {
  // Example: [1, 3, 640, 640] with 4-byte elements passes without RKNN; in RKNN mode the same
  // shape needs 1-byte elements.
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxNetworkSide; };
  const std::int32_t prepared = useRknn ? 1 : static_cast<std::int32_t>(sizeof(float));
  const bool usable = shape.size() == 4 && (shape[0] == 1 || shape[0] == -1) && shape[1] == 3 && side(shape[2]) &&
                      side(shape[3]) && elementSize == prepared;
  NYX_ASSERT_ANON_D(usable, 0x4d1c93e7,
                    "the network input must be [1, 3, H, W] of " << prepared << "-byte elements; the model's is "
                                                                 << shapeText(shape) << " of " << elementSize
                                                                 << "-byte elements");
}

void prepareDetectionInput(const Context& request, Context& prepared, const std::vector<std::int64_t>& shape,
                           const DetectionSettings& settings) {
  const cv::Mat image = nyx::data::bsmToCvMat(request.at("image"), false);
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x11113333,
                    "only 8U and 32F image types are suported");
  NYX_ASSERT_ANON_D(image.channels() == 1 || image.channels() == 3, 0x2c7e55a1,
                    "only 1 and 3 channel images are supported");
  const int H = static_cast<int>(shape[2]);
  const int W = static_cast<int>(shape[3]);
  const int w = image.cols, h = image.rows;

  // Uses the larger ratio so the whole image fits. Example: a 1280×720 image into 640×640 gives s
  // = max(2, 1.125) = 2, resized to 640×360, with yOffset = (1280 - 720) / 2 = 280 and xOffset =
  // 0.
  const float s = std::max(static_cast<float>(w) / static_cast<float>(W), static_cast<float>(h) / static_cast<float>(H));
  // The offsets are measured in original-image pixels, because decoding subtracts them after
  // multiplying by s. For example, 280 = 140 canvas rows × 2.
  const int xOffset = truncateToInt(static_cast<float>(W) * s - static_cast<float>(w)) / 2;
  const int yOffset = truncateToInt(static_cast<float>(H) * s - static_cast<float>(h)) / 2;
  const int resizedWidth = truncateToInt(static_cast<float>(w) / s);
  const int resizedHeight = truncateToInt(static_cast<float>(h) / s);

  cv::Mat resized;
  cv::resize(image, resized, cv::Size(resizedWidth, resizedHeight), 0, 0, cv::INTER_LINEAR);
  // RKNN networks read the 8-bit three-channel canvas; otherwise the image
  // keeps its element type and channel count until it is expanded and scaled.
  if (settings.useRknn) {
    if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
    if (resized.depth() != CV_8U) resized.convertTo(resized, CV_8U);
  }
  cv::Mat canvas = cv::Mat::zeros(H, W, resized.type());
  // Centres the resized image on the zero canvas. In the example it is pasted at (0, 140), leaving
  // black bands above and below.
  resized.copyTo(canvas(cv::Rect((W - resizedWidth) / 2, (H - resizedHeight) / 2, resizedWidth, resizedHeight)));

  cv::Mat input;
  if (settings.useRknn) {
    input = canvas;
  } else {
    // A gray image is expanded to three channels, because checkDetectionInput requires three input
    // channels.
    if (canvas.channels() == 1) cv::cvtColor(canvas, canvas, cv::COLOR_GRAY2BGR);
    if (settings.swapChannels) cv::cvtColor(canvas, canvas, cv::COLOR_RGB2BGR);
    // The factor is 1/255, which maps 8-bit values to [0, 1]. Float images keep their values.
    if (canvas.depth() == CV_8U) canvas.convertTo(canvas, CV_32F, 0.003921568859368563, 0);
    const int sizes[4] = {1, canvas.channels(), canvas.rows, canvas.cols};
    input.create(4, sizes, CV_32F);
    std::vector<cv::Mat> planes;
    // Each plane is a header over channel j of input's own memory, so split writes the interleaved
    // pixels straight into the planar [1, C, H, W] blob.
    for (int j = 0; j < canvas.channels(); ++j)
      planes.emplace_back(canvas.rows, canvas.cols, CV_32F, input.ptr<float>(0, j));
    cv::split(canvas, planes);
  }
  // inputBlob later hands the data pointer of this stored Mat to the server.
  prepared["img_blob"] = input;
  prepared["resize_offset"] = ResizeOffset(xOffset, yOffset, static_cast<double>(s));
  prepared["image_shape"] = Context(request.at("image").at("shape"));
}

void decodeDetections(const unsigned char* output, Context& request, const Context& prepared, std::int64_t index,
                      const DetectionSettings& settings, const std::string& className) {
  const auto& shapes = prepared.at("output_shapes").get<std::vector<std::vector<std::int64_t>>>();
  const auto& types = prepared.at("output_types").get<std::vector<int>>();
  // Only the first output is used. It must be [batch, R, D], with float elements as required by
  // the type check below.
  if (shapes.empty() || shapes[0].size() != 3) throw shapeError();
  const std::int64_t batch = shapes[0][0], R = shapes[0][1], D = shapes[0][2];
  if (D != 6 && D != 21) throw shapeError();
  if (types.empty() || types[0] != 1) throw nyx::utils::rassert::Error(0xed26ca12, "unsupported output type");
  // Only the item's own rows are read.
  if (R < 0 || index < 0 || index >= batch) throw shapeError();

  std::vector<std::vector<float>> rows(static_cast<std::size_t>(R), std::vector<float>(static_cast<std::size_t>(D)));
  // Item index starts R·D·index floats in. Example: R = 100, D = 6, index 2 gives 1200 floats,
  // which is 4800 bytes.
  const unsigned char* item = output + static_cast<std::size_t>(R * D * index) * sizeof(float);
  // Rows are copied with memcpy rather than read as floats through the byte pointer.
  for (std::size_t r = 0; r < rows.size(); ++r)
    std::memcpy(rows[r].data(), item + r * static_cast<std::size_t>(D) * sizeof(float),
                static_cast<std::size_t>(D) * sizeof(float));

  if (settings.rawOutput) {
    // Raw output stores every row of the item unfiltered and in network-input pixels, and writes
    // no "objects".
    request["body_boxes"] = std::move(rows);
    return;
  }

  std::vector<Candidate> candidates;
  for (const std::vector<float>& row : rows) {
    const float score = row[4];
    // Written as a negated test so that a NaN score is dropped as well.
    if (!(static_cast<double>(score) >= settings.confidenceThreshold)) continue;
    const float cx = row[0], cy = row[1], bw = row[2], bh = row[3];
    candidates.push_back({{cx - bw * 0.5f, cy - bh * 0.5f, cx + bw * 0.5f, cy + bh * 0.5f}, score});
  }
  // Scores of 0 or below go even when the configured threshold would let them through.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const Candidate& c) { return !(c.score > 0.f); }),
                   candidates.end());
  // The stable sort keeps candidates with equal scores in their output-row order, so ties are
  // broken the same way on every run.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  // The threshold is narrowed to float to match the float IoU it is compared with.
  const float iouThreshold = narrow(settings.iouThreshold);
  std::vector<Candidate> kept;
  for (const Candidate& c : candidates) {
    bool keep = true;
    for (const Candidate& k : kept) {
      // A candidate is dropped when its IoU with any already-kept higher-scored box exceeds the
      // threshold; a NaN IoU also drops it.
      if (!(iouOf(k.box, c.box) <= iouThreshold)) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(c);
  }

  const ResizeOffset& offset = prepared.at("resize_offset").get<ResizeOffset>();
  const Context& imageShape = prepared.at("image_shape");
  const std::int64_t h = imageShape[0].get<std::int64_t>();
  const std::int64_t w = imageShape[1].get<std::int64_t>();
  const double scale = std::get<2>(offset);
  const double xOffset = std::get<0>(offset), yOffset = std::get<1>(offset);
  const auto mapX = [&](float x) {
    // Undoes the letterbox. In the example, network x = 320 gives (320·2 - 0)/1280 = 0.5, and
    // network y = 140 gives (280 - 280)/720 = 0.
    return static_cast<float>((static_cast<double>(x) * scale - xOffset) / static_cast<double>(w));
  };
  const auto mapY = [&](float y) {
    return static_cast<float>((static_cast<double>(y) * scale - yOffset) / static_cast<double>(h));
  };

  Context objects;
  // Starts as an empty array, so "objects" is an empty list, not absent, when nothing survives.
  objects = std::vector<Context>();
  objects.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Box& b = kept[k].box;
    const float mapped[4] = {mapX(b.x1), mapY(b.y1), mapX(b.x2), mapY(b.y2)};
    Context entry;
    // The id is the position after suppression and before the size filter, so ids may skip the
    // entries the filter rejects.
    entry["id"] = static_cast<long>(k);
    entry["class"] = className;
    entry["confidence"] = static_cast<double>(kept[k].score);
    entry["score"] = static_cast<double>(kept[k].score);
    Context& bbox = entry["bbox"];
    for (float v : mapped) bbox.push_back(clampUnit(static_cast<double>(v)));
    // Only entries for which filterObjectsBySize returns true are appended.
    if (filterObjectsBySize(entry, w, h, settings.minSize, settings.maxSize)) objects.push_back(std::move(entry));
  }
  request["objects"] = std::move(objects);
}

}  // namespace BaseDetection
}  // namespace modules
}  // namespace nyx
