/*
 * Decodes a face detector with anchor priors. readPriorTable parses the count-prefixed prior
 * records from the model file. checkNetworkInput requires an NHWC float input. prepareInput
 * resizes the image to the network size, converts it to RGB in [-1, 1], stores a malloc'd copy
 * under "objects@input", and returns the scales it used. decode then uses those scales and the
 * priors to turn per-prior regressions and logits into scored candidates. The candidates go
 * through online suppression, keypoint-derived boxes and size filtering before being written as
 * "objects".
 */
#include "modules/detection/blf_detection_inference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/detection/nms.hpp"
#include "modules/detection/object_size_filter.hpp"
#include "modules/unit_registries.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

// The forward declaration is enough for detectorClassName<BLFDetectionModule> in decode.
class BLFDetectionModule;

namespace BLFDetection {

using nyx::data::context::v2::Context;

namespace {

// Each regression row holds 16 floats: 4 box values (centre offsets and size) and then 6 keypoints
// × 2 coordinates.
constexpr std::size_t kRegressionSize = 16;
constexpr std::size_t kKeypointCount = 6;
// Each prior record is four floats, copied raw into Prior (cx, cy, w, h as decode reads them).
constexpr std::size_t kPriorBytes = 4 * sizeof(float);
// Largest network side accepted: keeps the input size well inside int.
constexpr std::int64_t kMaxNetworkSide = 1 << 15;

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

float clampUnit(float v) {
  if (v < 0.f) return 0.f;
  if (v > 1.f) return 1.f;
  return v;  // also not-a-number, which the validity test then drops
}

struct Point {
  float x;
  float y;
};

float distance(const Point& a, const Point& b) {
  // The difference is taken in double before narrowing back to float.
  const double dx = static_cast<double>(a.x) - static_cast<double>(b.x);
  const double dy = static_cast<double>(a.y) - static_cast<double>(b.y);
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

struct Candidate {
  ScoredBox box;  // regressed, clamped; used for validity and suppression only
  Point keypoints[kKeypointCount];
  float score;
};

// Adds the candidate to the kept list: every kept box it overlaps beyond the
// threshold goes when its score is lower; an overlapping kept box with an
// equal or higher score rejects the candidate (the walk still goes on).
void suppressOnline(std::vector<Candidate>& kept, const Candidate& candidate, float threshold) {
  // A rejected candidate still erases any overlapping kept box with a lower score. For example, if
  // kept holds A (0.9) and C (0.5), and candidate 0.7 overlaps both, C is erased and the candidate
  // is not added.
  bool rejected = false;
  for (auto it = kept.begin(); it != kept.end();) {
    if (iou(it->box, candidate.box) > threshold) {
      if (candidate.score > it->score) {
        it = kept.erase(it);
        continue;
      }
      rejected = true;
    }
    ++it;
  }
  if (!rejected) kept.push_back(candidate);
}

// The reported box in image fractions, from the keypoints.
void faceBox(const Candidate& c, float X, float Y, double out[4]) {
  Point p[kKeypointCount];
  // Keypoints are scaled from fractions to image pixels. The box then uses point 0 as its top
  // anchor and the spacing of points 4, 5 and 2 for its width. Example: p0 (40, 40), p1 (60, 40)
  // and p3 (50, 60) give D = 20, top = 25 and height = 43.
  for (std::size_t j = 0; j < kKeypointCount; ++j) p[j] = {X * c.keypoints[j].x, Y * c.keypoints[j].y};
  const float d45 = distance(p[4], p[5]);
  const float d25 = distance(p[2], p[5]);
  const Point eyes{(p[0].x + p[1].x) * 0.5f, (p[0].y + p[1].y) * 0.5f};
  const float D = distance(eyes, p[3]);
  const float left = std::min(p[5].x, p[0].x - 0.25f * d45);
  const float top = p[0].y - 0.75f * D;
  const float width = std::max(d45, d25);
  const float height = 2.15f * D;
  // The box is divided back into fractions; unlike the regressed box, it is not clamped to [0, 1].
  out[0] = static_cast<double>(left / X);
  out[1] = static_cast<double>(top / Y);
  out[2] = static_cast<double>((left + width) / X);
  out[3] = static_cast<double>((top + height) / Y);
}

nyx::utils::rassert::Error shapeError() { return NYX_FAIL_D(0x7b64809c, "unsupported output shape"); }

}  // namespace

// Layout: an int32 count followed by that many 16-byte prior records. Example: a count of 10 needs
// 4 + 160 = 164 bytes.
std::vector<Prior> readPriorTable(const char* data, std::size_t size) {
  NYX_ASSERT_ANON_D(data != nullptr && size >= sizeof(std::int32_t), 0x3c5e8a61,
                    "the model file has no prior table");
  std::int32_t count = 0;
  // The count is copied bytewise in host byte order, so the data pointer need not be aligned.
  std::memcpy(&count, data, sizeof(count));
  std::vector<Prior> priors;
  // A negative count is refused by the reservation itself (std::length_error).
  if (count < 0) priors.reserve(static_cast<std::size_t>(static_cast<std::int64_t>(count)));
  const std::size_t needed = sizeof(std::int32_t) + static_cast<std::size_t>(count) * kPriorBytes;
  NYX_ASSERT_ANON_D(size >= needed, 0x3c5e8a61,
                    "the prior table of " << count << " priors needs " << needed << " bytes, the model has "
                                          << size);
  priors.resize(static_cast<std::size_t>(count));
  // A count of 0 gives an empty table with nothing copied; decode then requires outputs with 0
  // rows.
  if (count > 0) std::memcpy(priors.data(), data + sizeof(std::int32_t), priors.size() * kPriorBytes);
  return priors;
}

void checkNetworkInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize) {
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxNetworkSide; };
  // The input is channel-last, [1 or dynamic, H, W, 3], with 4-byte elements.
  const bool usable = shape.size() == 4 && (shape[0] == 1 || shape[0] == -1) && side(shape[1]) &&
                      side(shape[2]) && shape[3] == 3 && elementSize == static_cast<std::int32_t>(sizeof(float));
  NYX_ASSERT_ANON_D(usable, 0x6a9d2e14,
                    "the network input must be [1, H, W, 3] of 32-bit floats; the model's is "
                        << shapeText(shape) << " of " << elementSize << "-byte elements");
}

Scales prepareInput(Context& working, const std::vector<std::int64_t>& shape) {
  const cv::Mat image = nyx::data::bsmToCvMat(working.at("image"), false);
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x11113333,
                    "only 8U and 32F image types are suported");
  const int H = static_cast<int>(shape[1]);
  const int W = static_cast<int>(shape[2]);
  Scales scales;
  // The factors send the image straight to W×H. Example: 1280×720 into 128×128 gives 0.1
  // horizontally and about 0.178 vertically.
  scales.horizontal = static_cast<float>((1.0 / image.cols) * W);
  scales.vertical = static_cast<float>((1.0 / image.rows) * H);

  // A new matrix: the request's pixels are never written.
  cv::Mat input;
  cv::resize(image, input, cv::Size(), static_cast<double>(scales.horizontal),
             static_cast<double>(scales.vertical), cv::INTER_AREA);
  // Rounding of the scaled size could miss the network size by one, so the result is checked
  // against it.
  NYX_ASSERT_T(input.rows == H && input.cols == W, "image.rows == shape.front()[1] && image.cols == shape.front()[2]",
               0xbe2486cc);
  if (input.channels() == 1) cv::cvtColor(input, input, cv::COLOR_GRAY2BGR);
  cv::cvtColor(input, input, cv::COLOR_BGR2RGB);
  // 8-bit values map to [-1, 1]: 0 becomes -1 and 255 becomes 1. Float images keep their values.
  if (input.depth() == CV_8U) input.convertTo(input, CV_32F, 1.0 / 127.5, -1.0);
  // memcpy below needs one contiguous block.
  if (!input.isContinuous()) input = input.clone();

  // Example: 128×128×3 floats come to 196,608 bytes.
  const std::size_t bytes = static_cast<std::size_t>(H) * static_cast<std::size_t>(W) * 3 * sizeof(float);
  void* raw = std::malloc(bytes);
  if (raw == nullptr) throw std::bad_alloc();
  // The deleter matches malloc with free; the shared pointer keeps the buffer alive while the
  // Context holds it.
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
  std::memcpy(buffer.get(), input.data, bytes);
  Context& entry = working["objects@input"][0];
  entry["input_ptr"] = std::move(buffer);
  entry["input_bytes"] = static_cast<unsigned long>(bytes);
  return scales;
}

void decode(const unsigned char* output, const std::vector<std::vector<std::int64_t>>& outputShapes,
            const std::vector<std::int32_t>& outputTypes, const std::vector<Prior>& priors,
            const std::vector<std::int64_t>& inputShape, const Scales& scales, const DecodeSettings& settings,
            Context& working) {
  // Layout: the first output tells which comes first; both must have one row
  // per prior, and both must be float, before anything is read.
  if (outputShapes.empty() || outputShapes[0].empty()) throw shapeError();
  // The first output is either regressions [1, P, 16] or logits [1, P, 1]; the second must be the
  // other, with the same P as the prior table.
  const std::vector<std::int64_t>& first = outputShapes[0];
  NYX_ASSERT_ANON_D(first[0] == 1, 0x7b64809c, "batch output not supported yet");
  if (first.size() != 3 || (first[2] != 16 && first[2] != 1)) throw shapeError();
  const std::int64_t rows = static_cast<std::int64_t>(priors.size());
  const bool regressionFirst = first[2] == 16;
  const std::vector<std::int64_t> second{1, rows, regressionFirst ? 1 : 16};
  if (first[1] != rows || outputShapes.size() < 2 || outputShapes[1] != second) throw shapeError();
  if (outputTypes.size() < 2 || outputTypes[0] != 1 || outputTypes[1] != 1)
    throw nyx::utils::rassert::Error(0xed26ca12, "unsupported output type");

  const std::size_t P = priors.size();
  std::vector<float> regressions(P * kRegressionSize), logits(P);
  // The two outputs lie back to back. If regressions come first, logits start P·16 floats in;
  // otherwise regressions start P floats in.
  const unsigned char* regressionBytes = output + (regressionFirst ? 0 : P * sizeof(float));
  const unsigned char* logitBytes = output + (regressionFirst ? P * kRegressionSize * sizeof(float) : 0);
  // With no priors, there is nothing to copy and no candidates.
  if (P > 0) {
    std::memcpy(regressions.data(), regressionBytes, regressions.size() * sizeof(float));
    std::memcpy(logits.data(), logitBytes, logits.size() * sizeof(float));
  }

  const float H = static_cast<float>(inputShape[1]);
  const float W = static_cast<float>(inputShape[2]);
  std::vector<Candidate> kept;
  for (std::size_t i = 0; i < P; ++i) {
    const Prior& prior = priors[i];
    const float* r = &regressions[i * kRegressionSize];
    // Offsets are in network pixels, scaled by the prior size relative to the input side. Example:
    // cx 0.5, w 1, r0 12.8 and W 128 give x = 0.6.
    const float x = prior.cx + prior.w * r[0] / W;
    const float y = prior.cy + prior.h * r[1] / H;
    const float halfWidth = prior.w * r[2] / W * 0.5f;
    const float halfHeight = prior.h * r[3] / H * 0.5f;
    Candidate c{};
    c.box = makeBox(clampUnit(x - halfWidth), clampUnit(y - halfHeight), clampUnit(x + halfWidth),
                    clampUnit(y + halfHeight));
    // An empty box is skipped, and so is one with a coordinate that is not a
    // number (its area is not a number either).
    const float boxArea = (c.box.x2 - c.box.x1) * (c.box.y2 - c.box.y1);
    if (c.box.x2 < c.box.x1 || c.box.y1 > c.box.y2 || !(boxArea > 0.f)) continue;
    for (std::size_t j = 0; j < kKeypointCount; ++j)
      c.keypoints[j] = {prior.cx + prior.w * r[4 + 2 * j] / W, prior.cy + prior.h * r[5 + 2 * j] / H};
    float z = logits[i];
    // Clamping the logit to ±100 keeps exp finite; a NaN logit passes the clamp and yields a NaN
    // score, which the threshold test drops. Example: z = 0 gives a score of 0.5.
    if (z < -100.f) z = -100.f;
    if (z > 100.f) z = 100.f;
    c.score = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(z))));
    c.box.score = c.score;
    // A score must be strictly above the threshold.
    if (!(c.score > settings.confidenceThreshold)) continue;
    // A negative IoU threshold turns suppression off, and every candidate is kept.
    if (settings.iouThreshold < 0.f)
      kept.push_back(c);
    else
      suppressOnline(kept, c, settings.iouThreshold);
  }

  // The image size, up to the rounding of the stored scales.
  const float X = W / scales.horizontal;
  // Dividing the network side by its scale recovers the image size. Example: 128 / 0.1 gives 1280,
  // truncated to an integer below for the size filter.
  const float Y = H / scales.vertical;
  const std::int64_t imageWidth = static_cast<std::int64_t>(X);
  const std::int64_t imageHeight = static_cast<std::int64_t>(Y);
  Context objects;
  // Starts as an empty array, so "objects" is an empty list when nothing survives.
  objects = std::vector<Context>();
  objects.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    double box[4];
    faceBox(kept[k], X, Y, box);
    Context entry;
    // The id is the position in the kept list, taken before size filtering, so ids may have gaps.
    entry["id"] = static_cast<std::int64_t>(k);
    entry["class"] = std::string(detectorClassName<BLFDetectionModule>);
    entry["confidence"] = static_cast<double>(kept[k].score);
    Context& bbox = entry["bbox"];
    for (double v : box) bbox.push_back(v);
    // Only entries that filterObjectsBySize accepts for the recovered image size are appended.
    if (filterObjectsBySize(entry, imageWidth, imageHeight, settings.minSize, settings.maxSize))
      objects.push_back(std::move(entry));
  }
  working["objects"] = std::move(objects);
}

}  // namespace BLFDetection
}  // namespace modules
}  // namespace nyx
