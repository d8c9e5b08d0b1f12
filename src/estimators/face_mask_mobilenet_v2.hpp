#pragma once
// nyx::faceattributes::FaceMaskMobileNetV2 ("masked_face", "version_2.0"): the
// mask judged by the MASK_ESTIMATOR block on the 112 x 112 RGB face crop; the
// first "face" object of the block's answer gives score and verdict (the
// block applies the threshold given at construction).
#include <memory>
#include <string>

#include "data/context.hpp"
#include "estimators/face_attribute.hpp"

namespace nyx {
namespace modules {
class MaskEstimationModule;
}  // namespace modules

namespace faceattributes {

class FaceMaskMobileNetV2 : public FaceAttribute {
 public:
  FaceMaskMobileNetV2(const std::string& model_path, const std::string& onnx_dir, bool use_cuda,
                      double score_threshold);
  ~FaceMaskMobileNetV2() override;

  // The block's configuration: "model_path", "confidence_threshold" and
  // "ONNXRuntime" ("use_cuda"; "library_path": onnx_dir, else the
  // process-wide ONNX directory, else absent).
  static nyx::data::context::v2::Context blockConfig(const std::string& model_path, const std::string& onnx_dir,
                                                     bool use_cuda, double score_threshold);

  // image: CV_8UC3 (0xe83b0012). The threshold argument is not used. An
  // answer without a "face" object fails with 0x2c6b8e17.
  void estimate(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints, bool& verdict, float& score,
                float threshold) override;

 private:
  std::unique_ptr<nyx::modules::MaskEstimationModule> _block;
};

}  // namespace faceattributes
}  // namespace nyx
