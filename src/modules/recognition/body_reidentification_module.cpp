/*
 * Turns data["image"] into the planar float input of the re-identification network and stores the
 * network's first output as a template of doubles. The constructor fixes height and width from the
 * model input shape. preprocess resizes the image and normalises each channel, and postprocess
 * reads the first output.
 */
#include "modules/recognition/body_reidentification_module.hpp"

#include <vector>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/estimation_output.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

BodyReidentificationModule::BodyReidentificationModule(const Context& config)
    : LegacyInferenceModule<BodyReidentificationModule>(config) {
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxModelInputSide; };
  // Exactly three input channels are required, matching the fixed three-channel normalisation loop
  // below.
  NYX_ASSERT_ANON_D(shape.size() == 4 && shape[1] == 3 && side(shape[2]) && side(shape[3]), 0x2f6b91c4,
                    "the re-identification input must be [N, 3, H, W]");
  height = static_cast<int>(shape[2]);
  width = static_cast<int>(shape[3]);
}

void BodyReidentificationModule::preprocess(Context& data) {
  const cv::Mat image = nyx::data::bsmToCvMat(data.at("image"), true);
  NYX_ASSERT_ANON_D(image.type() == CV_8UC3, 0x5a0c1e06, "the re-identification image must be 8-bit with 3 channels");
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float stdev[3] = {0.229f, 0.224f, 0.225f};
  const std::size_t plane = static_cast<std::size_t>(resized.rows) * static_cast<std::size_t>(resized.cols);
  std::shared_ptr<unsigned char> buffer = nyx::data::makeOwnedBlob(3 * plane * sizeof(float));
  float* out = reinterpret_cast<float*>(buffer.get());
  // Reorders interleaved pixels into planes: channel c of pixel (x, y) goes to c*plane + y*cols +
  // x. A channel-0 value of 255 becomes (1 - 0.485) / 0.229, about 2.249.
  for (int y = 0; y < resized.rows; ++y) {
    const cv::Vec3b* row = resized.ptr<cv::Vec3b>(y);
    for (int x = 0; x < resized.cols; ++x)
      for (int c = 0; c < 3; ++c)
        out[c * plane + static_cast<std::size_t>(y) * resized.cols + x] =
            (static_cast<float>(row[x][c]) / 255.f - mean[c]) / stdev[c];
  }
  Context entry;
  entry["input_ptr"] = std::move(buffer);
  data["objects@input"].push_back(std::move(entry));
}

void BodyReidentificationModule::postprocess(std::shared_ptr<unsigned char> output, Context& data) {
  // A null output writes nothing.
  if (!output) return;
  const std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  const std::vector<float> values =
      estimation_output::readFirstOutputScores(output, session->outputShapes(), session->outputTypes(), 0x5a0c1e05);
  Context& result = data["output_data"];
  // "template_size" is overwritten, while the values are appended, so an existing "template" keeps
  // its earlier entries.
  result["template_size"] = static_cast<std::uint64_t>(values.size());
  Context& templ = result["template"];
  for (const float v : values) templ.push_back(static_cast<double>(v));
}

}  // namespace modules
}  // namespace nyx
