#pragma once
// nyx::faceattributes::EyeOpennessCNN ("eyes_openness_v2"): the face aligned
// by its two eye centres onto a 200 x 200 gray image, one 53 x 53 patch per
// eye scored by a network of 1 x 64 x 64 inputs: score 1 - output (0 for an
// output of 1 or more), verdict score > threshold. One call at a time.
#include <string>

#include "cnn/buffer_pool.hpp"
#include "estimators/face_attribute.hpp"

namespace nyx {
namespace faceattributes {

class EyeOpennessCNN : public FaceAttribute {
 public:
  static constexpr int input_size = 64;

  // The file must open (0xc9c7df23); the network must take 1 x 64 x 64
  // inputs (0x1d7e4c90) and give an output (0x64a2f1c8).
  EyeOpennessCNN(const std::string& model_path, const std::string& attribute_name,
                 const nyx::utils::InferenceSettings& settings);
  ~EyeOpennessCNN() override;

  // The left score is written before the right patch is scored.
  void estimateEyes(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints, bool& left_verdict,
                    bool& right_verdict, float& left_score, float& right_score, float threshold) override;

  // The similarity (a, b, tx, ty) mapping (68, 29) and (131, 29) onto the
  // two eye points, as the 2 x 3 matrix [[a, b, tx], [-b, a, ty]].
  static cv::Matx23f fitEyeSimilarity(const cv::Point2f& left_eye, const cv::Point2f& right_eye);

  // One patch's score; a patch of one brightness normalises to zeros; an
  // output that is not finite fails with 0x7b2f4e91.
  float eyeScore(const cv::Mat& patch);

 private:
  nyx::cnn::BufferPool _pool;
  cv::Ptr<nyx::cnn::Module> _network;
};

}  // namespace faceattributes
}  // namespace nyx
