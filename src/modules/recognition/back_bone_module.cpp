/*
 * Crops the face from work["image"] for the backbone network, resizes it to the model input, packs
 * it into an owned input blob, and after inference copies the first output into
 * work["output_ptr"]. The crop uses the aligned "keypoints" when present, otherwise the "bbox"
 * fractions, otherwise the whole image. The constructor reads the input shape once, and preprocess
 * relies on the channels, height and width it stores. With use_rknn the blob holds interleaved
 * 8-bit pixels; otherwise it holds three planar float channels.
 */
#include "modules/recognition/back_bone_module.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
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

using nyx::data::context::v2::getContextValue;

namespace {

// trunc(value) as an int: NaN gives 0, values beyond the int range saturate.
int truncToInt(double value) {
  // NaN is tested first because every comparison with NaN is false, so it would reach the cast,
  // which is undefined for NaN.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// |b - a| as an int (saturated).
int spanOf(int a, int b) {
  // Widening to long long keeps the subtraction from overflowing: a = INT_MIN and b = INT_MAX give
  // 4294967295, which is then saturated to INT_MAX.
  const long long span = std::llabs(static_cast<long long>(b) - a);
  return span > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(span);
}

// Multiplies the dimensions from index `from` onward; postprocess passes 1, which skips the batch
// dimension and yields C*H*W elements for one item.
std::size_t elementCount(const std::vector<std::int64_t>& dims, std::size_t from) {
  std::size_t count = 1;
  for (std::size_t i = from; i < dims.size(); ++i) {
    // The bound SIZE_MAX / 4 keeps the later count * sizeof(float) byte size from overflowing, and
    // a negative dimension is refused; a zero dimension makes the count 0.
    NYX_ASSERT_ANON_D(dims[i] >= 0 && (dims[i] == 0 || count <= SIZE_MAX / 4 / static_cast<std::size_t>(dims[i])),
                      0x5a0c1e01, "the backbone output must be [N, C, H, W] floats");
    count *= static_cast<std::size_t>(dims[i]);
  }
  return count;
}

}  // namespace

BackBoneModule::BackBoneModule(const Context& config) : LegacyInferenceModule<BackBoneModule>(config) {
  use_rknn = getContextValue<bool>(config, "use_rknn", false);
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxModelInputSide; };
  // Both sides are bounded by kMaxModelInputSide, so the int casts below are exact; 1 to 4
  // channels are accepted only under use_rknn, and otherwise exactly 3.
  NYX_ASSERT_ANON_D(shape.size() == 4 && side(shape[2]) && side(shape[3]) && shape[1] >= 1 && shape[1] <= 4 &&
                        (use_rknn || shape[1] == 3),
                    0x2f6b91c4, "the backbone input must be [N, 3, H, W]");
  channels = static_cast<int>(shape[1]);
  height = static_cast<int>(shape[2]);
  width = static_cast<int>(shape[3]);
}

void BackBoneModule::preprocess(Context& work) {
  const cv::Mat image = nyx::data::bsmToCvMat(work.at("image"), false);
  cv::Mat crop;
  if (work.contains("keypoints")) {
    // The aligned crop is already width x height, so the resize below keeps its size.
    const cv::Matx23f transform = getFaceAlignTransform(work.at("keypoints"), image, std::max(height, width));
    warpFaceCrop(image, crop, transform, cv::Size(width, height));
  } else if (work.contains("bbox")) {
    Context& box = work["bbox"];
    double b[4];
    for (int i = 0; i < 4; ++i) b[i] = box[static_cast<std::int64_t>(i)].retype_as<double>();
    // The fractions are scaled by the image size and truncated, and min and spanOf accept corners
    // in either order: with 640 columns, b[0] = 0.75 and b[2] = 0.25 give xa 480 and xb 160, so
    // the rect starts at 160 and is 320 wide.
    const int xa = truncToInt(image.cols * b[0]), ya = truncToInt(image.rows * b[1]);
    const int xb = truncToInt(image.cols * b[2]), yb = truncToInt(image.rows * b[3]);
    const cv::Rect rect(std::min(xa, xb), std::min(ya, yb), spanOf(xa, xb), spanOf(ya, yb));
    crop = image(rect);
  } else {
    crop = image;
  }
  cv::Mat resized;
  cv::resize(crop, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);

  std::shared_ptr<unsigned char> buffer;
  if (use_rknn) {
    NYX_ASSERT_ANON_D(resized.depth() == CV_8U && resized.channels() == channels, 0x5a0c1e02,
                      "the model needs an 8-bit image of " << channels << " channels");
    // The byte copy below reads one contiguous run, so a non-continuous Mat is cloned first.
    if (!resized.isContinuous()) resized = resized.clone();
    const std::size_t bytes = static_cast<std::size_t>(channels) * height * width;
    buffer = nyx::data::copyToOwnedBlob(resized.data, bytes);
  } else {
    NYX_ASSERT_ANON_D(resized.depth() == CV_8U || resized.depth() == CV_32F, 0x5a0c1e02,
                      "only 8U and 32F image types are supported");
    NYX_ASSERT_ANON_D(resized.channels() == 1 || resized.channels() == 3, 0x5a0c1e02,
                      "the model needs an image of 1 or 3 channels");
    // Grey becomes three equal planes, so the float path always fills three channels.
    if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
    // Converted without scaling, so 8-bit pixels keep their 0 to 255 values.
    if (resized.depth() == CV_8U) resized.convertTo(resized, CV_32F, 1, 0);
    const std::size_t plane = static_cast<std::size_t>(height) * width;
    buffer = nyx::data::makeOwnedBlob(3 * plane * sizeof(float));
    std::vector<cv::Mat> planes;
    // Each plane Mat wraps a slice of buffer; because size and type already match, cv::split
    // writes into these slices in place, giving the planar C, H, W layout.
    for (int c = 0; c < 3; ++c)
      planes.emplace_back(height, width, CV_32F, buffer.get() + c * plane * sizeof(float));
    cv::split(resized, planes);
  }
  Context entry;
  entry["input_ptr"] = std::move(buffer);
  work["objects@input"].push_back(std::move(entry));
}

void BackBoneModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  // A null output leaves work unchanged.
  if (!output) return;
  const std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  const auto& outputs = session->outputShapes();
  const auto& types = session->outputTypes();
  NYX_ASSERT_ANON_D(!outputs.empty() && outputs[0].size() == 4 && !types.empty() && types[0] == 1,
                    0x5a0c1e01, "the backbone output must be [N, C, H, W] floats");
  // Only one batch item's floats are copied, counted from the output shape rather than from the
  // blob size.
  const std::size_t count = elementCount(outputs[0], 1);
  work["output_ptr"] = nyx::data::copyToOwnedBlob(output.get(), count * sizeof(float));
}

}  // namespace modules
}  // namespace nyx
