#pragma once
// nyx::faceattributes::EyeOpenness ("eyes_openness"): each eye's opening
// measured from its 20 iris and contour points (the sample's iris landmarks,
// or those of the iris fitter, built on first need and then kept).
#include <string>
#include <utility>
#include <vector>

#include "estimators/face_attribute.hpp"
#include "fitters/i_fitter.hpp"

namespace nyx {
namespace faceattributes {

class EyeOpenness : public FaceAttribute {
 public:
  static constexpr int iris_keypoints_size = 40;

  EyeOpenness(const std::string& model_path, const nyx::utils::InferenceSettings& settings);
  ~EyeOpenness() override;

  // The point set must hold 40 points (0x37fdc89d): 0..19 the left eye,
  // 20..39 the right eye.
  void estimateEyesByIris(const nyx::fitter::NyxKeyPoints& iris_keypoints, const imaget::ImagePtr& image,
                          const cv::RotatedRect& face_rect, const nyx::fitter::NyxKeyPoints& keypoints,
                          bool& left_verdict, bool& right_verdict, float& left_score, float& right_score, float extra,
                          float threshold) override;

  // (verdict, score) of one eye's 20 points: the contour ratio
  // (d(7,17) + d(8,16) + d(9,15)) / d(5,13) - 0.4 limited to [0, 1]; an eye
  // of 20 zero points scores -1. Verdict: threshold < score.
  static std::pair<bool, float> measureEyeOpenness(const std::vector<nyx::fitter::NyxKeyPoints::Point>& eye,
                                                   float threshold);

  bool hasFitter() const { return static_cast<bool>(_fitter); }

 private:
  std::string _model_path;
  nyx::utils::InferenceSettings _settings;
  cv::Ptr<nyx::fitter::IFitter> _fitter;
};

}  // namespace faceattributes
}  // namespace nyx
