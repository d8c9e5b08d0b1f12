/*
 * Prepares the input for one stage of the ULD face detector and decodes that stage's output. The
 * constructor checks the network input shape once and builds the prior list from the tables keyed
 * by input width. preprocess letterboxes the image into a float buffer and keeps the letterbox in
 * the object. postprocess must follow preprocess for the same image: it checks the output size and
 * decodes each prior's row against that letterbox. Candidates are blended, mapped back from
 * network-input fractions to image fractions and appended to "objects@data", so several stages can
 * fill one list.
 */
#include "modules/detection/uld_cnn_detector_inference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/detection/nms.hpp"
#include "modules/detection/object_size_filter.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getRetypedContextValue;

namespace uld {

namespace {

// Anchor sides in network-input pixels, per feature level.
const std::vector<std::vector<float>>& anchorSizes() {
  // Each level's sizes repeat at every cell of that level, so level k gives widths[k] x heights[k]
  // x sizes priors; for width 320 that is 40*30*3 + 20*15*2 + 10*8*2 + 5*4*3 = 4420.
  static const std::vector<std::vector<float>> sizes = {{10, 16, 24}, {32, 48}, {64, 96}, {128, 192, 256}};
  return sizes;
}

// Network input width -> reference image size (width, height).
const std::map<int, std::pair<float, float>>& inputSizes() {
  // Only the width is a key; the height of the network input is never looked up in these tables.
  static const std::map<int, std::pair<float, float>> sizes = {
      {320, {320.f, 240.f}}, {640, {640.f, 480.f}}, {1280, {1280.f, 960.f}}};
  return sizes;
}

struct FeatureMaps {
  std::vector<float> widths;
  std::vector<float> heights;
};

// Network input width -> feature-map widths and heights of the four levels.
const std::map<int, FeatureMaps>& featureMapSizes() {
  static const std::map<int, FeatureMaps> sizes = {
      {320, {{40, 20, 10, 5}, {30, 15, 8, 4}}},
      {640, {{80, 40, 20, 10}, {60, 30, 15, 8}}},
      {1280, {{160, 80, 40, 20}, {120, 60, 30, 15}}}};
  return sizes;
}

// Floats per output row: background, face score, dx, dy, dw, dh.
constexpr std::size_t kRowSize = 6;

float clampUnit(double v) {
  if (v < 0.0) return 0.f;
  if (v > 1.0) return 1.f;
  return static_cast<float>(v);  // also not-a-number, which the suppression drops with its score
}

// The network input [1, H, W, C] of float32 the stage fills.
void checkNetworkInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize) {
  // A batch dimension of -1 is accepted as well as 1; height and width must lie in
  // 1..kMaxModelInputSide, channels in 1..4, and the element size must be that of float.
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxModelInputSide; };
  const bool usable = shape.size() == 4 && (shape[0] == 1 || shape[0] == -1) && side(shape[1]) &&
                      side(shape[2]) && shape[3] >= 1 && shape[3] <= 4 &&
                      elementSize == static_cast<std::int32_t>(sizeof(float));
  NYX_ASSERT_ANON_D(usable, 0x2f6b91c4,
                    "the network input must be [1, H, W, C] of 32-bit floats with 1 to 4 channels");
}

}  // namespace

// Priors are emitted level by level, then row, column and anchor size, and decode pairs row i of
// the output with priors[i], so this order must match the network's. At level 0 of a 320 x 240
// input the stride is 320/40 = 8, columns = 40, the first centre is 0.5/40 = 0.0125, and a
// 10-pixel anchor has w = 10/320 and h = 10/240. A width other than 320, 640 or 1280 throws from
// map::at.
std::vector<Prior> generatePriors(std::int64_t width, std::int64_t height) {
  const int W = static_cast<int>(width);
  const std::pair<float, float>& reference = inputSizes().at(W);
  const FeatureMaps& maps = featureMapSizes().at(W);
  std::vector<Prior> priors;
  for (std::size_t k = 0; k < 4; ++k) {
    const float sw = reference.first / maps.widths[k];
    const float sh = reference.second / maps.heights[k];
    const int fw = static_cast<int>(maps.widths[k]);
    const int fh = static_cast<int>(maps.heights[k]);
    // Centres are scaled by the actual input size, so an input height unlike the reference height
    // shifts centres and clampUnit cuts those past 1.
    const double columns = static_cast<double>(width) / static_cast<double>(sw);
    const double rows = static_cast<double>(height) / static_cast<double>(sh);
    for (int j = 0; j < fh; ++j) {
      for (int i = 0; i < fw; ++i) {
        for (float s : anchorSizes()[k]) {
          Prior p;
          p.cx = clampUnit((i + 0.5) / columns);
          p.cy = clampUnit((j + 0.5) / rows);
          p.w = clampUnit(static_cast<double>(s / static_cast<float>(width)));
          p.h = clampUnit(static_cast<double>(s / static_cast<float>(height)));
          priors.push_back(p);
        }
      }
    }
  }
  return priors;
}

Letterbox prepareInput(Context& working, const std::vector<std::int64_t>& shape) {
  const cv::Mat image = nyx::data::bsmToCvMat(working.at("image"), false);
  const int H = static_cast<int>(shape[1]);
  const int W = static_cast<int>(shape[2]);
  const int C = static_cast<int>(shape[3]);
  NYX_ASSERT_ANON_D(!image.empty() && image.depth() == CV_8U && image.channels() == C, 0x5e1c7a42,
                    "the image must have " << C << " channels of 8-bit samples; it has " << image.channels()
                                           << (image.depth() == CV_8U ? " of 8-bit samples" : " of other samples")
                                           << (image.empty() ? " and no pixels" : ""));

  const std::size_t count = static_cast<std::size_t>(H) * static_cast<std::size_t>(W) * static_cast<std::size_t>(C);
  // The shared_ptr owns the malloc'd block and frees it once the context entry and every other
  // holder release it.
  void* raw = std::malloc(count * sizeof(float));
  if (raw == nullptr) throw std::bad_alloc();
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
  Context& entry = working["objects@input"][0];

  // The scale keeps the aspect ratio. A 640 x 360 image into a 320 x 240 input gives min(0.5,
  // 0.667) = 0.5, a 320 x 180 picture, dh = 60, and 30 zero rows above and below. An odd remainder
  // goes to the bottom or right.
  const float scale = std::min(static_cast<float>(W) / static_cast<float>(image.cols),
                               static_cast<float>(H) / static_cast<float>(image.rows));
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(), static_cast<double>(scale), static_cast<double>(scale), cv::INTER_LINEAR);
  const int dw = W - resized.cols;
  const int dh = H - resized.rows;
  // Negative padding would mean the resized picture exceeds the input, which is refused with the
  // image error.
  NYX_ASSERT_ANON_D(dw >= 0 && dh >= 0, 0x5e1c7a42, "the scaled image does not fit the network input");
  const int left = dw / 2;
  const int top = dh / 2;
  Letterbox letterbox;
  letterbox.left = static_cast<float>(left);
  letterbox.top = static_cast<float>(top);
  letterbox.width = static_cast<float>(resized.cols);
  letterbox.height = static_cast<float>(resized.rows);
  cv::Mat boxed;
  cv::copyMakeBorder(resized, boxed, top, dh - top, left, dw - left, cv::BORDER_CONSTANT, cv::Scalar::all(0));

  cv::Mat shifted;
  // The two conversions give (p - 127) / 128 per sample, shifting before scaling, so zero padding
  // becomes -127/128.
  boxed.convertTo(shifted, CV_32F, 1.0, -127.0);
  cv::Mat input;
  shifted.convertTo(input, CV_32F, 0.0078125, 0.0);
  // memcpy needs one contiguous block of H*W*C floats.
  if (!input.isContinuous()) input = input.clone();
  if (count > 0) std::memcpy(buffer.get(), input.data, count * sizeof(float));
  entry["input_ptr"] = std::move(buffer);
  entry["input_bytes"] = static_cast<unsigned long>(count * sizeof(float));
  return letterbox;
}

// Row i belongs to priors[i]; postprocess ensures at least priors.size() rows. Offsets use
// variance 0.1 for centres and 0.2 for log sizes. For example, a prior at cx 0.5, w 0.1 with dx =
// 1 and dw = 0 gives centre 0.51, width 0.1 and corners 0.46 and 0.56.
void decode(const float* rows, const std::vector<Prior>& priors, const Letterbox& letterbox,
            const std::vector<std::int64_t>& inputShape, const DecodeSettings& settings, Context& working) {
  const std::int64_t H = inputShape[1];
  const std::int64_t W = inputShape[2];
  Context& data = working["objects@data"];

  std::vector<ScoredBox> candidates;
  for (std::size_t i = 0; i < priors.size(); ++i) {
    const float* r = rows + i * kRowSize;
    // Written negated so that a not-a-number score is skipped as well.
    if (!(r[1] > settings.coarseConfidenceThreshold)) continue;
    const Prior& p = priors[i];
    const double cx = p.cx + r[2] * 0.1 * p.w;
    const double cy = p.cy + r[3] * 0.1 * p.h;
    const double w = p.w * std::exp(r[4] * 0.2);
    const double h = p.h * std::exp(r[5] * 0.2);
    ScoredBox box = makeBox(clampUnit(cx - w / 2), clampUnit(cy - h / 2), clampUnit(cx + w / 2),
                            clampUnit(cy + h / 2));
    box.score = clampUnit(r[1]);
    candidates.push_back(box);
  }
  std::vector<ScoredBox> merged;
  // Mode 2 blends overlapping candidates instead of only dropping the weaker ones.
  nms(candidates, merged, 2, settings.iouThreshold);

  // Existing entries are kept, so the candidates of earlier stages on the same context accumulate.
  if (!data.isArray()) data = std::vector<Context>();
  data.reserve(data.size() + merged.size());
  const float fw = static_cast<float>(W);
  const float fh = static_cast<float>(H);
  // These values remove the padding offset and divide by the picture's share of the input. With
  // top 30, height 180 and H 240, y = 0.125 becomes 0 and y = 0.5 stays 0.5. Boxes reaching into
  // the padding get values outside [0, 1].
  const float left = letterbox.left / fw;
  const float top = letterbox.top / fh;
  const float across = letterbox.width / fw;
  const float down = letterbox.height / fh;
  for (const ScoredBox& b : merged) {
    Context entry;
    entry["confidence"] = b.score;
    Context& bbox = entry["bbox"];
    bbox.reserve(4);
    bbox.push_back((b.x1 - left) / across);
    bbox.push_back((b.y1 - top) / down);
    bbox.push_back((b.x2 - left) / across);
    bbox.push_back((b.y2 - top) / down);
    // Only entries that filterObjectsBySize accepts against the input size and the min/max
    // settings are appended.
    if (filterObjectsBySize(entry, W, H, settings.minSize, settings.maxSize)) data.push_back(std::move(entry));
  }
}

}  // namespace uld

UldCNNDetectorInference::UldCNNDetectorInference(const Context& config)
    : LegacyInferenceModule<UldCNNDetectorInference>(config),
      minSize(getRetypedContextValue<double>(config, "min_size", 0.0)),
      maxSize(getRetypedContextValue<double>(config, "max_size", 0.0)),
      coarseConfidenceThreshold(getRetypedContextValue<float>(config, "coarse_confidence_threshold", 0.3f)),
      iouThreshold(getRetypedContextValue<float>(config, "iou_threshold", 0.2f)) {
  // Shape and priors are fixed at construction, so every image goes through the same input shape
  // and prior list.
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  uld::checkNetworkInput(shape, server->legacyAccessToInferSession()->inputElementSize());
  priors = uld::generatePriors(shape[2], shape[1]);
}

void UldCNNDetectorInference::preprocess(Context& working) {
  // Kept in the object because postprocess needs it to map boxes back to the image.
  letterbox = uld::prepareInput(working, server->inputShapes().at(0));
}

void UldCNNDetectorInference::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  const std::vector<std::vector<std::int64_t>>& shapes = session->outputShapes();
  const std::vector<std::int32_t>& types = session->outputTypes();
  // The first output must hold a row of six floats for every prior.
  bool fits = !shapes.empty() && !types.empty() && types[0] == 1 && output != nullptr;
  // The element count is the product of the first output's dimensions. A negative dimension or a
  // product past SIZE_MAX refuses the output. A zero dimension leaves 0 elements, which fails the
  // row check for any non-empty prior list.
  std::size_t elements = 1;
  if (fits) {
    for (std::int64_t d : shapes[0]) {
      if (d < 0 || (d > 0 && elements > SIZE_MAX / static_cast<std::size_t>(d))) {
        fits = false;
        break;
      }
      elements *= static_cast<std::size_t>(d);
    }
  }
  // elements / 6 rounds down, so a trailing partial row is not counted; 4420 priors need at least
  // 26520 elements.
  if (!fits || elements / 6 < priors.size()) throw NYX_FAIL_D(0x7b64809c, "unsupported output shape");
  uld::decode(reinterpret_cast<const float*>(output.get()), priors, letterbox, server->inputShapes().at(0),
              uld::DecodeSettings{coarseConfidenceThreshold, iouThreshold, minSize, maxSize}, working);
}

}  // namespace modules
}  // namespace nyx
