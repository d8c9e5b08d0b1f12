/*
 * Classifies the gesture of each hand object. process collects the indices of objects whose
 * "class" is "hand" and checks every box. It then sets "objects@current_id" to each hand in turn
 * and runs the inherited process once per hand. preprocess cuts the hand square, makes it grey in
 * three equal channels, resizes it to the network side and writes normalised planar floats to
 * "objects@input"[0]. postprocess turns the scores into a softmax and writes the name of the
 * largest under "gesture".
 */
#include "modules/estimation/gesture_estimation_module.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/context_restore.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

// Position i names output score i. readGestureScores accepts at most this many scores, so the
// index that postprocess picks always falls inside.
const std::vector<std::string> gestureNames = {"background", "one",         "two",          "three",
                                               "four",       "five",        "thumbs_up",    "thumbs_down",
                                               "okay_symbol", "middle_finger", "closed_fist"};

namespace {

// Set by process to the index of the hand being run, read by preprocess and postprocess, and
// erased after the last hand.
constexpr const char* kCurrentHand = "objects@current_id";
// Per-channel mean and deviation, applied after 8-bit pixels are scaled to 0..1 and indexed by
// input channel c.
const double kMean[3] = {0.485, 0.456, 0.406};
const double kStd[3] = {0.229, 0.224, 0.225};

// A missing "class" reads as the empty string, so such objects are skipped rather than refused.
bool isHand(const Context& object) { return getContextValue<std::string>(object, "class", "") == "hand"; }

// Nearest integer of a pixel edge, held within +-2^30; NaN gives 0.
std::int64_t edge(double v) {
  if (std::isnan(v)) return 0;
  // Rounds with llrint, which under the default mode rounds ties to even. For example, 0.25 * 640
  // = 160.0 gives 160, and 2.5 gives 2.
  return std::llrint(std::min(std::max(v, -1073741824.0), 1073741824.0));
}

// A hand box in 64-bit integers: its width and height reach 2^31, past int.
struct HandBox {
  std::int64_t x, y, width, height;
};

// Corners given in either order give the same box: the smaller corner is the origin and the sizes
// are absolute differences. For example, [0.5, 0.2, 0.25, 0.4] on 640x480 gives x 160, width 160,
// y 96 and height 96.
HandBox handBox(const Context& bbox, int cols, int rows) {
  const std::int64_t x1 = edge(bbox[0].get<double>() * cols), y1 = edge(bbox[1].get<double>() * rows);
  const std::int64_t x2 = edge(bbox[2].get<double>() * cols), y2 = edge(bbox[3].get<double>() * rows);
  return {std::min(x1, x2), std::min(y1, y2), x2 > x1 ? x2 - x1 : x1 - x2, y2 > y1 ? y2 - y1 : y1 - y2};
}

int toInt(std::int64_t v) {
  return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(v, INT_MIN), INT_MAX));
}

}  // namespace

cv::Rect gestureHandSquare(const Context& bbox, int cols, int rows) {
  const HandBox box = handBox(bbox, cols, rows);
  // Each side is scaled in float and then truncated. Width 160 gives 176 and height 96 gives 105
  // (from 105.6), so side is 176.
  std::int64_t side = std::max(static_cast<std::int64_t>(static_cast<float>(box.width) * 1.1f),
                               static_cast<std::int64_t>(static_cast<float>(box.height) * 1.1f));
  // Centres the square on the box: x0 = 160 + 80 - 88 = 152, and y0 = 96 + 48 - 88 = 56.
  std::int64_t x0 = box.x + box.width / 2 - side / 2, y0 = box.y + box.height / 2 - side / 2;
  // Clamping at the left and top moves the square inside without shrinking it.
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  // One side is cut for both directions, so the result stays square. On 640x480, min(176, 488,
  // 424) leaves 176.
  side = std::min({side, cols - x0, rows - y0});
  // Within the image every value fits an int; a square wholly past the
  // right or bottom edge keeps a side of 0 or less, which the crop refuses.
  return cv::Rect(toInt(x0), toInt(y0), toInt(side), toInt(side));
}

std::vector<float> readGestureScores(const std::shared_ptr<unsigned char>& output,
                                     const std::vector<std::vector<std::int64_t>>& shapes,
                                     const std::vector<std::int32_t>& types) {
  // Only a batch of 1 with a rank-2 output is read.
  NYX_ASSERT_ANON_D(!shapes.empty() && shapes[0].size() == 2 && shapes[0][0] == 1, 0x7b64809c,
                    "batch output not supported yet");
  // K lies in 1..11 and the type is 1, the 32-bit float element type, so the copy reads K floats
  // and max_element in postprocess has at least one.
  NYX_ASSERT_ANON_D(shapes[0][1] >= 1 && shapes[0][1] <= static_cast<std::int64_t>(gestureNames.size()) &&
                        !types.empty() && types[0] == 1,
                    0x7b64809c, "unsupported output shape");
  std::vector<float> scores(static_cast<std::size_t>(shapes[0][1]));
  std::memcpy(scores.data(), output.get(), scores.size() * sizeof(float));
  return scores;
}

GestureEstimationModule::GestureEstimationModule(const Context& config)
    : LegacyInferenceModule<GestureEstimationModule>(config) {
  // Checks the first input's shape and element size when the module is built, before any request
  // is processed.
  checkPlanarImageInput(server->inputShapes().at(0), server->legacyAccessToInferSession()->inputElementSize(), 1, 2);
}

void GestureEstimationModule::process(Context& context) {
  runRestoringOnFailure(context, [&] {
    const cv::Mat image = nyx::data::bsmToCvMat(context.at("image"), false);
    std::vector<std::int64_t> hands;
    const Context& objects = context["objects"];
    // With "objects" empty, count is 0, no hand is found, and the assertion below fails with
    // 0x5a5dd233.
    const std::size_t count = objects.isEmpty() ? 0 : objects.size();
    for (std::size_t i = 0; i < count; ++i) {
      const Context& object = objects[static_cast<std::int64_t>(i)];
      if (!isHand(object)) continue;
      const HandBox box = handBox(object.at("bbox"), image.cols, image.rows);
      // Every hand box is checked before any inference runs, so one empty box fails the whole
      // request before anything is written. A box is empty when its corners round to the same
      // column or row.
      NYX_ASSERT_ANON_D(box.width > 0 && box.height > 0, 0x5a5dd233, "no hand object with bbox found");
      hands.push_back(static_cast<std::int64_t>(i));
    }
    NYX_ASSERT_ANON_D(!hands.empty(), 0x5a5dd233, "no hand object with bbox found");
    // Hands run in array order, and each run sees its own index under kCurrentHand.
    for (const std::int64_t hand : hands) {
      context[kCurrentHand] = hand;
      LegacyInferenceModule<GestureEstimationModule>::process(context);
    }
    // Reached only when every hand has succeeded.
    context.erase(kCurrentHand);
  });
}

void GestureEstimationModule::preprocess(Context& working) {
  cv::Mat image = nyx::data::bsmToCvMat(working.at("image"), true);
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x7a11d233,
                    "only 8U and 32F image types are suported");
  const Context& hand = working["objects"][working.at(kCurrentHand).get<std::int64_t>()];
  // The crop is a view into the image. A side of 0 or less fails in the image library's region
  // check.
  cv::Mat crop = image(gestureHandSquare(hand.at("bbox"), image.cols, image.rows));
  cv::Mat grey;
  cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
  // merge replaces crop with three copies of the grey plane, so every input channel carries the
  // same values.
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, crop);
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  // The input shape is read as [1, C, S, S], and dimension 2 gives both sides.
  const int C = static_cast<int>(shape[1]), S = static_cast<int>(shape[2]);
  cv::resize(crop, crop, cv::Size(S, S), 0, 0, cv::INTER_LINEAR);
  // For example, C 3 and S 224 give 3 * 224 * 224 * 4 = 602112 bytes.
  const std::size_t bytes = static_cast<std::size_t>(C) * S * S * sizeof(float);
  void* raw = std::malloc(bytes);
  if (raw == nullptr) throw std::bad_alloc();
  // The deleter frees with free to match malloc once the last owner drops the buffer.
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
  // 8-bit crops are scaled into 0..1, while 32F crops are used as they are.
  if (crop.depth() == CV_8U) crop.convertTo(crop, CV_32F, 0.003921568859368563);
  std::vector<cv::Mat> planes;
  cv::split(crop, planes);
  float* to = reinterpret_cast<float*>(buffer.get());
  for (int c = 0; c < C; ++c) {
    const float* from = planes[static_cast<std::size_t>(c)].ptr<float>();
    // Plane c starts at c * S * S. For example, an 8-bit 255 in channel 0 gives 1.0, then (1 -
    // 0.485) / 0.229 ≈ 2.249.
    for (int k = 0; k < S * S; ++k)
      to[static_cast<std::size_t>(c) * S * S + static_cast<std::size_t>(k)] =
          static_cast<float>((static_cast<double>(from[k]) - kMean[c]) / kStd[c]);
  }
  // The owning pointer and its byte count go to the first entry of "objects@input".
  Context& entry = working["objects@input"][0];
  entry["input_ptr"] = std::move(buffer);
  entry["input_bytes"] = static_cast<unsigned long>(bytes);
}

void GestureEstimationModule::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  if (!output) return;
  const std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  const std::vector<float> scores = readGestureScores(output, session->outputShapes(), session->outputTypes());
  // Subtracting the largest score keeps every exp in (0, 1], so sum is at least 1 and cannot
  // overflow.
  const float top = *std::max_element(scores.begin(), scores.end());
  std::vector<double> exps(scores.size());
  double sum = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    exps[i] = std::exp(static_cast<double>(scores[i]) - static_cast<double>(top));
    sum += exps[i];
  }
  std::size_t index = 0;
  float best = -1.f;
  // The strict > keeps the first of equal maxima. Scores [1, 3, 3] give about [0.063, 0.468,
  // 0.468] and index 1, "one".
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const float p = static_cast<float>(exps[i] / sum);
    if (p > best) {
      best = p;
      index = i;
    }
  }
  // The index is below K, which is at most 11, so it always names an entry of gestureNames.
  working["objects"][working.at(kCurrentHand).get<std::int64_t>()]["gesture"] = gestureNames[index];
}

}  // namespace modules
}  // namespace nyx
