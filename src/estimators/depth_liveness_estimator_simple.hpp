#pragma once
// The depth liveness estimator of depth_liveness_impl_name "the_one": the
// depth points of an elliptic face region placed by the two eye points, in
// millimetres, fitted by a plane and by a quadric surface. A close fit is a
// flat or simply bent surface (a photograph, a screen): FAKE; neither close:
// REAL; too few usable points: NOT_ENOUGH_DATA. No model file.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "estimators/depth_liveness_estimator.hpp"

namespace nyx {
namespace utils {
class OverridableConfig;
}  // namespace utils
}  // namespace nyx

namespace zorb {
namespace lumivex {

class DepthLivenessEstimatorSimple : public DepthLivenessEstimator {
 public:
  // (X, Z, Y) in millimetres: X right, Y up in the camera plane, Z the depth.
  struct FacePoint {
    float x, z, y;
  };

  // Keys (all required): min_face_depth, max_face_depth, max_face_depth_range,
  // plane_error_threshold, sqsurf_error_threshold, min_face_points (>= 50),
  // min_valid_depth_proportion (> 0.4), max_face_threshold_neighbours (> 1).
  DepthLivenessEstimatorSimple(const nyx::utils::OverridableConfig& config, const std::string& data_root,
                               bool video_worker_owned);
  ~DepthLivenessEstimatorSimple() override;

  std::int32_t estimateLivenessImpl(const apiObject* sample, const DepthFrame& frame) override;

  // Least-squares coefficients of rows x = targets, columns scaled to unit
  // length first.
  static std::vector<float> leastSquaresFit(const std::vector<std::vector<float>>& rows,
                                            const std::vector<float>& targets);
  // RMS residual of Z over [1, X, Y] and over [1, X, Y, XY, X^2, Y^2].
  static float fitPlaneError(const std::vector<FacePoint>& points);
  static float fitQuadricError(const std::vector<FacePoint>& points);

 private:
  float _min_face_depth;
  float _max_face_depth;
  float _max_face_depth_range;
  float _plane_error_threshold;
  float _sqsurf_error_threshold;
  std::int32_t _min_face_points;
  float _min_valid_depth_proportion;
  float _max_face_threshold_neighbours;
};

}  // namespace lumivex
}  // namespace zorb
