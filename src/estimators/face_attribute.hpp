#pragma once
// nyx::faceattributes::FaceAttribute: one yes-or-no property of a face
// judged with a score. Each implementation overrides the one operation that
// fits its inputs; the others fail with "This is the basic method"
// (0x59ac1729, 0x4383585e, 0x43835851).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "cnn/module.hpp"
#include "utils/image_t.hpp"
#include "utils/inference_settings.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {
namespace faceattributes {

class FaceAttribute {
 public:
  virtual ~FaceAttribute();

  // image: 8-bit BGR of the sample; keypoints in its coordinates.
  virtual void estimate(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints, bool& verdict,
                        float& score, float threshold);
  virtual void estimateEyesByIris(const nyx::fitter::NyxKeyPoints& iris_keypoints, const imaget::ImagePtr& image,
                                  const cv::RotatedRect& face_rect, const nyx::fitter::NyxKeyPoints& keypoints,
                                  bool& left_verdict, bool& right_verdict, float& left_score, float& right_score,
                                  float extra, float threshold);
  virtual void estimateEyes(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints,
                            bool& left_verdict, bool& right_verdict, float& left_score, float& right_score,
                            float threshold);

 protected:
  FaceAttribute() = default;
  FaceAttribute(const FaceAttribute&) = delete;
  FaceAttribute& operator=(const FaceAttribute&) = delete;
};

// The network of an enciphered face-attribute model file, keyed by the
// attribute name; a file that does not open fails with `open_code`.
cv::Ptr<nyx::cnn::Module> loadAttributeNetwork(const std::string& model_path, const std::string& attribute_name,
                                               const nyx::utils::InferenceSettings& settings, std::uint32_t open_code);

// The 128-byte key of the "masked_face" or the "eyes_openness_v2" model; any
// other name fails with 0x5134357a.
std::pair<std::size_t, const unsigned char*> selectModelKey(const std::string& attribute_name);

}  // namespace faceattributes
}  // namespace nyx
