/*
 * Prepares the eye-openness network's data and reads its output. The two eye points of a face give
 * a similarity fit that warps the image onto a 200 x 200 canvas, and two 53 x 53 crops are cut
 * from it. prepareEyeInput resizes one crop to the model side, turns it grey, standardises it and
 * copies it into a malloc buffer under "objects@input". writeEyeVerdict turns the first output's
 * scores into a verdict under the given key. checkEyeModelInput guards the shape that
 * prepareEyeInput takes its side and channel count from.
 */
#include "modules/estimation/eye_openness_inference.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "modules/estimation_output.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"
#include "utils/similarity_fit.hpp"

namespace nyx {
namespace modules {
namespace eye_openness {

using nyx::data::context::v2::Context;

namespace {

constexpr int kCanvasSide = 200;
constexpr int kCropSide = 53;
constexpr int kFitIterations = 10;  // 11 solves

}  // namespace

std::pair<cv::Mat, cv::Mat> cropEyes(const cv::Mat& image, const cv::Point2f& leftEye, const cv::Point2f& rightEye) {
  // The target eye positions on the canvas, matched in order to the left and right image eyes.
  const std::vector<cv::Point2f> canonical = {{68.f, 29.f}, {131.f, 29.f}};
  const std::vector<cv::Point2f> eyes = {leftEye, rightEye};
  bool solved = true;
  const cv::Matx23f M = nyx::utils::fitSimilarityIrls(canonical, eyes, kFitIterations, &solved);
  // A fit that reports no solution fails here, before any warp.
  NYX_ASSERT_ANON(solved, 0xb412a730);
  cv::Mat canvas;
  // With WARP_INVERSE_MAP the matrix is used as the map from canvas pixel to image pixel; canvas
  // pixels that fall outside the image become zeros.
  cv::warpAffine(image, canvas, M, cv::Size(kCanvasSide, kCanvasSide), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  // Both crops take rows 0 to 52; the left takes columns 40 to 92 (holding x = 68) and the right
  // 110 to 162 (holding x = 131). They are views into the one canvas.
  return {canvas(cv::Rect(40, 0, kCropSide, kCropSide)), canvas(cv::Rect(110, 0, kCropSide, kCropSide))};
}

cv::Mat makeEyeInputBlob(const cv::Mat& crop, std::int64_t channels, int depth) {
  NYX_ASSERT_ANON_D(channels == 1, 0x11561385, "Need 1 channel image (Gray)");
  // One-channel crops are used as they are; three- and four-channel crops are read as RGB or RGBA
  // and made grey.
  cv::Mat grey = crop;
  if (crop.channels() == 3)
    cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
  else if (crop.channels() == 4)
    cv::cvtColor(crop, grey, cv::COLOR_RGBA2GRAY);
  // A two-channel crop passes through the conversion unchanged and is refused here.
  NYX_ASSERT_ANON_D(grey.channels() == 1, 0x11561385, "Need 1 channel image (Gray)");
  cv::Mat values;
  // 8-bit values are scaled to 0..1; float values keep their range.
  if (grey.depth() == CV_8U)
    grey.convertTo(values, depth, 0.003921568859368563);
  else
    grey.convertTo(values, depth);
  cv::Scalar mean, deviation;
  cv::meanStdDev(values, mean, deviation);
  // A uniform crop has nothing to standardise: it reaches the network as zeros.
  const double scale = deviation[0] > 0 ? 1.0 / deviation[0] : 0.0;
  cv::Mat standardised;
  // This computes (v - mean) / deviation in one pass: with mean 0.5 and deviation 0.25 the scale
  // is 4, so 0.75 becomes 3 - 2 = 1.
  values.convertTo(standardised, depth, scale, -mean[0] * scale);
  const int sizes[4] = {1, 1, crop.rows, crop.cols};
  cv::Mat blob(4, sizes, depth);
  // This plane is a view over the blob's data, so the copy fills the blob.
  cv::Mat plane(crop.rows, crop.cols, depth, blob.data);
  standardised.copyTo(plane);
  return blob;
}

void checkEyeModelInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize) {
  // Accepts batch 1 or a dynamic batch (-1), a square S x S with S from 1 to kMaxModelInputSide, 1
  // to 4 channels on the last axis, and 4-byte elements.
  const bool usable = shape.size() == 4 && (shape[0] == 1 || shape[0] == -1) && shape[1] == shape[2] &&
                      shape[2] >= 1 && shape[2] <= kMaxModelInputSide && shape[3] >= 1 && shape[3] <= 4 &&
                      elementSize == static_cast<std::int32_t>(sizeof(float));
  NYX_ASSERT_ANON_D(usable, 0x2f6b91c4, "the network input must be [1, S, S, C] of 32-bit floats");
}

void prepareEyeInput(Context& working, const std::vector<std::int64_t>& shape) {
  const cv::Mat crop = nyx::data::bsmToCvMat(working.at("image"), false);
  NYX_ASSERT_ANON_D(crop.depth() == CV_8U || crop.depth() == CV_32F, 0x7a11d233,
                    "only 8U and 32F image types are suported");
  const int S = static_cast<int>(shape[2]);
  const std::int64_t C = shape[3];
  cv::Mat resized;
  cv::resize(crop, resized, cv::Size(S, S), 0, 0, cv::INTER_LINEAR);
  const cv::Mat blob = makeEyeInputBlob(resized, C, CV_32F);
  // The size of one [1, S, S, C] float input; C can only be 1 here, because makeEyeInputBlob
  // refused any other count.
  const std::size_t bytes = static_cast<std::size_t>(S) * static_cast<std::size_t>(S) * static_cast<std::size_t>(C) *
                            sizeof(float);
  void* raw = std::malloc(bytes);
  if (raw == nullptr) throw std::bad_alloc();
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
  std::memcpy(buffer.get(), blob.data, bytes);
  Context& entry = working["objects@input"][0];
  entry["input_ptr"] = std::move(buffer);
  entry["input_bytes"] = static_cast<unsigned long>(bytes);
}

void writeEyeVerdict(const std::shared_ptr<unsigned char>& output, nyx::inference::InferenceSession& session,
                     double threshold, const std::string& key, Context& working) {
  if (!output) return;
  const std::vector<float> scores =
      estimation_output::readFirstOutputScores(output, session.outputShapes(), session.outputTypes(), 0xcb64809c);
  estimation_output::requireFiniteScores(scores);
  for (float p : scores) {
    // The score is treated as closedness, so openness is its complement: p = 0.3 gives confidence
    // 0.7, which is above the default threshold 0.5693, so the value is true.
    const double confidence = 1.0 - static_cast<double>(p);
    Context verdict;
    verdict["value"] = confidence > threshold;
    verdict["confidence"] = confidence;
    // Each score writes the same key, so with several scores only the last one's verdict stays.
    working[key] = std::move(verdict);
  }
}

std::pair<cv::Point2f, cv::Point2f> eyePoints(const Context& object, const cv::Mat& image) {
  const Context& keypoints = object.at("keypoints");
  const auto point = [&](const char* name) {
    const Context& proj = keypoints.at(name).at("proj");
    // The proj values are multiplied by the image width and height to give pixels.
    return cv::Point2f(static_cast<float>(image.cols * proj[0].get<double>()),
                       static_cast<float>(image.rows * proj[1].get<double>()));
  };
  const cv::Point2f left = point("left_eye"), right = point("right_eye");
  // Checked before the fit, so a non-finite point fails with its own error.
  NYX_ASSERT_ANON_D(std::isfinite(left.x) && std::isfinite(left.y) && std::isfinite(right.x) && std::isfinite(right.y),
                    0x3e81b5d2, "the eye points are not finite");
  return {left, right};
}

void requireObjects(const Context& request) {
  // process calls this first, before the image is read.
  NYX_ASSERT_ANON_D(request.contains("objects"), 0x824dc576, "need objects");
}

}  // namespace eye_openness
}  // namespace modules
}  // namespace nyx
