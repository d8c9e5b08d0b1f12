/*
 * PAD stage on LegacyInferenceModule. preprocess picks the face named by "objects@current_id" (0
 * when unset) and aligns it by keypoints or crops its relative bbox. It resizes to the network's H
 * x W, converts to float and writes three planes mapped to -1..1 as the single network input.
 * postprocess copies the first output's D0 x D1 floats into an owned blob under "output_ptr" for
 * the cascade stage. The constructor checks the input shape once, so preprocess can index
 * dimensions 1..3 directly.
 */
#include "modules/liveness_quality/liveness_pad_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/fitting/keypoint_tables.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"
#include "utils/face_alignment.hpp"

namespace nyx {
namespace modules {

namespace {

// A relative coordinate as a pixel index: truncated toward zero, then
// clamped to 0..limit (NaN gives 0).
int boxEdge(double relative, int limit) {
  const double v = relative * limit;
  // The negated test sends NaN and negatives to 0. For example, 0.25 of 640 gives 160, 1.2 gives
  // 640 and -0.1 gives 0.
  if (!(v > 0)) return 0;
  if (v >= limit) return limit;
  return static_cast<int>(v);
}

}  // namespace

LivenessPadModule::LivenessPadModule(const Context& config) : LegacyInferenceModule<LivenessPadModule>(config) {
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxModelInputSide; };
  // The shape must have rank exactly 4, a positive channel count, and H and W in
  // 1..kMaxModelInputSide; preprocess relies on this when it reads dimensions 1 to 3.
  NYX_ASSERT_ANON_D(shape.size() == 4 && shape[1] >= 1 && side(shape[2]) && side(shape[3]), 0x5d0c7a42,
                    "the PAD network input must be [N, C, H, W]");
}

std::int64_t LivenessPadModule::outputCount() const {
  const std::vector<std::vector<std::int64_t>> shapes = server->legacyAccessToInferSession()->outputShapes();
  NYX_ASSERT_ANON_D(!shapes.empty() && shapes[0].size() >= 2 && shapes[0][0] >= 1 && shapes[0][1] >= 1 &&
                        shapes[0][0] <= (std::int64_t{1} << 20) && shapes[0][1] <= (std::int64_t{1} << 20),
                    0x7b64809c, "unsupported output shape");
  return shapes[0][0] * shapes[0][1];
}

void LivenessPadModule::preprocess(Context& working) {
  cv::Mat image = nyx::data::bsmToCvMat(working.at("image"), false);
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const std::int64_t C = shape.at(1);
  const int H = static_cast<int>(shape.at(2)), W = static_cast<int>(shape.at(3));
  if (working.contains("objects")) {
    const std::int32_t k = nyx::data::context::v2::getContextValue<std::int32_t>(working, "objects@current_id", 0);
    const Context& object = static_cast<const Context&>(working)["objects"][static_cast<std::int64_t>(k)];
    if (object.contains("keypoints")) {
      // The alignment transform is built for a square of the larger network side, and the warped
      // crop is requested at W x H.
      const cv::Matx23f m = getFaceAlignTransform(object.at("keypoints"), image, std::max(W, H));
      cv::Mat aligned;
      warpFaceCrop(image, aligned, m, cv::Size(W, H));
      image = aligned;
    } else {
      std::cout << "default bbox" << std::endl;
      const Context& bbox = object.at("bbox");
      const int w = image.cols, h = image.rows;
      const int x1 = boxEdge(bbox[0].get<double>(), w), y1 = boxEdge(bbox[1].get<double>(), h);
      const int x2 = boxEdge(bbox[2].get<double>(), w), y2 = boxEdge(bbox[3].get<double>(), h);
      // min and abs accept swapped corners: bbox [0.5, 0.5, 0.1, 0.1] on a 100x100 image cuts the
      // 40x40 region at (10, 10).
      image = image(cv::Rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1)));
    }
  }
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x11113333,
                    "only 8U and 32F image types are suported");
  // Only a three-channel network input is accepted; gray images are expanded to three channels
  // below.
  NYX_ASSERT_ANON_D(C == 3 && (image.channels() == 1 || image.channels() == 3), 0x11561384,
                    "Need 1 or 3 channels image (Gray or RGB)");
  cv::Mat resized;
  if (image.cols == W && image.rows == H)
    resized = image;
  else
    cv::resize(image, resized, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
  if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
  cv::Mat floats;
  // 8-bit pixels are scaled to 0..1; float images are used without rescaling.
  if (resized.depth() == CV_8U)
    resized.convertTo(floats, CV_32F, static_cast<double>(1.0f / 255.0f), 0);
  else
    floats = resized;
  const std::size_t plane = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  std::shared_ptr<unsigned char> buffer = nyx::data::makeOwnedBlob(3 * plane * sizeof(float));
  float* out = reinterpret_cast<float*>(buffer.get());
  std::vector<cv::Mat> planes;
  // Each plane is a Mat header over the blob, so split writes channel c straight into out[c*H*W
  // ...], giving the planar C, H, W layout without a further copy.
  for (int c = 0; c < 3; ++c) planes.emplace_back(H, W, CV_32F, out + c * plane);
  cv::split(floats, planes);
  // Maps 0..1 onto -1..1: 0 goes to -1, 0.5 to 0 and 1 to 1.
  for (std::size_t i = 0; i < 3 * plane; ++i) out[i] = (out[i] - 0.5f) / 0.5f;
  Context& inputs = working["objects@input"];
  if (inputs.size() == 0) inputs.push_back(Context());
  // No "input_bytes" is written, so runSession takes the size from the blob's own record.
  inputs[0]["input_ptr"] = std::move(buffer);
}

void LivenessPadModule::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  if (!output) throw NYX_ERROR("No buffer", 0x07656a9c);
  const std::int64_t count = outputCount();
  // Copies count floats into a blob the Context owns, independent of the session's output buffer.
  working["output_ptr"] = nyx::data::copyToOwnedBlob(output.get(), static_cast<std::size_t>(count) * sizeof(float));
}

}  // namespace modules
}  // namespace nyx
