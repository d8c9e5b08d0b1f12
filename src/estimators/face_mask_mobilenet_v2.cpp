/*
 * Wraps a mask estimation block in the face-attribute interface. blockConfig builds the block's
 * settings once, at construction. Each estimate crops the aligned face, hands it to the block
 * inside a request context and reads the block's answer back from that same context.
 */
#include "estimators/face_mask_mobilenet_v2.hpp"

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "inference/adapter_onnx.hpp"
#include "modules/estimation/mask_estimation_module.hpp"
#include "utils/crop_by_fda.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace faceattributes {

using nyx::data::context::v2::Context;

Context FaceMaskMobileNetV2::blockConfig(const std::string& model_path, const std::string& onnx_dir, bool use_cuda,
                                         double score_threshold) {
  Context config;
  config["model_path"] = model_path;
  config["confidence_threshold"] = score_threshold;
  config["ONNXRuntime"]["use_cuda"] = use_cuda;
  // An empty onnx_dir falls back to the process-wide directory; if that is empty too, the key is
  // left out of the configuration.
  const std::string library_path = onnx_dir.empty() ? nyx::cnn::onnxLibraryDirectory() : onnx_dir;
  if (!library_path.empty()) config["ONNXRuntime"]["library_path"] = library_path;
  return config;
}

FaceMaskMobileNetV2::FaceMaskMobileNetV2(const std::string& model_path, const std::string& onnx_dir, bool use_cuda,
                                         double score_threshold)
    : _block(std::make_unique<nyx::modules::MaskEstimationModule>(
          blockConfig(model_path, onnx_dir, use_cuda, score_threshold))) {}

FaceMaskMobileNetV2::~FaceMaskMobileNetV2() = default;

void FaceMaskMobileNetV2::estimate(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints, bool& verdict,
                                   float& score, float) {
  NYX_ASSERT_T(image.type() == CV_8UC3, "image.type() == CV_8UC3", 0xe83b0012);
  cv::Mat transform;
  cv::Mat crop = nyx::crop_by_fda::cropFromKeyPoints(image, keypoints, 112, nyx::crop_by_fda::FACE_CROP_INSIGHTFACE,
                                                     transform, true, 1);
  // Swaps the first and third channels in place, so the block receives the crop in RGB order.
  cv::cvtColor(crop, crop, cv::COLOR_BGR2RGB);
  Context request;
  nyx::data::cvMatToBsm(request["image"], crop, false);
  // process writes its answer into the same context, under "objects".
  _block->process(request);
  if (request.contains("objects")) {
    for (const Context& object : request["objects"]) {
      // An object without a "class" counts as an unnamed class and is skipped.
      const std::string cls = object.contains("class") ? object.at("class").get<std::string>() : std::string();
      if (cls != "face") continue;
      const Context& mask = object.at("has_medical_mask");
      score = static_cast<float>(mask.at("confidence").get<double>());
      verdict = mask.at("value").get<bool>();
      // Only the first face object is read; score and verdict are written only here, so a failed
      // call leaves both unchanged.
      return;
    }
  }
  // No face in the block's answer: nothing was judged.
  NYX_ASSERT_TD(false, "face object found", 0x2c6b8e17, "the mask block gave no face object ");
}

}  // namespace faceattributes
}  // namespace nyx
