/*
 * Scores each eye's opening from 40 iris landmarks. These are the caller's, or else those of an
 * iris fitter that is created on first need and kept for later calls. The 40 points are split in
 * half, and each half is measured by the ratio of three vertical contour distances to one
 * horizontal distance.
 */
#include "estimators/eye_openness.hpp"

#include <cmath>

#include "fitters/iris_fitter.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace faceattributes {

EyeOpenness::EyeOpenness(const std::string& model_path, const nyx::utils::InferenceSettings& settings)
    : _model_path(model_path), _settings(settings) {}

EyeOpenness::~EyeOpenness() { _fitter.release(); }

std::pair<bool, float> EyeOpenness::measureEyeOpenness(const std::vector<nyx::fitter::NyxKeyPoints::Point>& eye,
                                                       float threshold) {
  bool all_zero = true;
  for (const auto& p : eye) all_zero = all_zero && p.x == 0 && p.y == 0 && p.z == 0;
  // An all-zero eye counts as missing: its score is -1, and its verdict is true only for a
  // threshold below -1.
  if (all_zero) return {threshold < -1.0f, -1.0f};
  const auto d = [&](int i, int j) {
    const double dx = eye[i].x - eye[j].x, dy = eye[i].y - eye[j].y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
  };
  float sum = d(8, 16) + d(7, 17);
  sum += d(9, 15);
  // For example, distances of 10, 12 and 8 over d(5,13) = 50 give 30 / 50 - 0.4 = 0.2. Only x and
  // y enter the distances.
  const float r = sum / d(5, 13) - 0.4f;
  float score = r;
  if (r >= 1.0f) score = 1.0f;
  if (r <= 0.0f) score = 0.0f;
  return {threshold < score, score};
}

void EyeOpenness::estimateEyesByIris(const nyx::fitter::NyxKeyPoints& iris_keypoints, const imaget::ImagePtr& image,
                                     const cv::RotatedRect& face_rect, const nyx::fitter::NyxKeyPoints& keypoints,
                                     bool& left_verdict, bool& right_verdict, float& left_score, float& right_score,
                                     float extra, float threshold) {
  nyx::fitter::NyxKeyPoints iris_kps = iris_keypoints;
  if (iris_kps.empty()) {
    // The fitter is built once and reused; extra goes only to the fitter.
    if (!_fitter) _fitter = cv::makePtr<nyx::fitter::IrisFitter>(2, _model_path, _settings, false);
    const cv::Ptr<nyx::fitter::IShape> shape = _fitter->fitWithParams(image, face_rect, keypoints, extra);
    NYX_ASSERT(shape, 0x2a61c0e7);
    iris_kps = shape->getKeyPoints();
  }
  const std::vector<nyx::fitter::NyxKeyPoints::Point> points = iris_kps.getPoints();
  // This holds for caller points and fitted points alike.
  NYX_ASSERT_T(static_cast<std::size_t>(iris_keypoints_size) == points.size(),
               "iris_keypoints_size == iris_kps.size()", 0x37fdc89d);
  const std::vector<nyx::fitter::NyxKeyPoints::Point> left(points.begin(), points.begin() + 20);
  const std::vector<nyx::fitter::NyxKeyPoints::Point> right(points.begin() + 20, points.end());
  const std::pair<bool, float> l = measureEyeOpenness(left, threshold);
  const std::pair<bool, float> r = measureEyeOpenness(right, threshold);
  left_verdict = l.first;
  right_verdict = r.first;
  left_score = l.second;
  right_score = r.second;
}

}  // namespace faceattributes
}  // namespace nyx
