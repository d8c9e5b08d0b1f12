#pragma once
// nyx::calibration::CameraCalibrator: calibrates one camera from views of a
// planar pattern (chessboard, symmetric or asymmetric circles grid) in images
// of one fixed size. It keeps the views that add something new, measures how
// much of a grid of pattern positions, sizes and skews (972 cells) the kept
// views cover, proposes the next pose (a tip), calibrates on a spread-out
// subset of the views and undistorts images with the result.
//
// One engine must not be used from two threads at once; getTip draws from the
// process-wide rand().
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

namespace nyx {
namespace calibration {

struct CalibrationSettings {
  enum PatternType : int {
    PATTERN_CHESSBOARD = 0,
    PATTERN_CIRCLES_GRID = 1,
    PATTERN_ASYMMETRIC_CIRCLES_GRID = 2,
  };
  cv::Size image_size;
  int pattern_type = PATTERN_CHESSBOARD;
  cv::Size pattern_size;
  bool fix_aspect_ratio = false;
  bool zero_tangent_dist = false;
  bool fix_principal_point = false;
  bool rational_model = false;
};

struct PatternParams {
  float x = 0;
  float y = 0;
  float size = 0;
  float skew = 0;
};

struct CameraParameters {
  bool empty = true;
  float reprojection_error = -1;
  cv::Size calibration_image_size{0, 0};
  float camera_matrix[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<float> distortion_coeffs;
};

// 4 sqrt(dx^2 + dy^2) + 2 |dsize| + 2 |dskew|, in single precision.
float patternParamsDistance(const PatternParams& a, const PatternParams& b);

class CameraCalibrator {
 public:
  // The most points a pattern side may have (a printed chessboard or grid
  // has far fewer); a pattern with more fails with 0x2c9d5e13.
  static constexpr int kMaxPatternSide = 48;

  explicit CameraCalibrator(const CalibrationSettings& settings);

  // The pattern's points as the detector delivers them; empty when not found.
  std::vector<cv::Point2f> searchPattern(const cv::Mat& image) const;
  // Stores the view unless one within distance 0.3 is stored; covers every
  // cell within 0.8.
  bool addPattern(const std::vector<cv::Point2f>& pattern);
  float getPatternSpaceCoverProgress() const;
  std::vector<cv::Point2f> getTip();
  CameraParameters calibrate(std::size_t max_images) const;
  std::size_t getImagesCount() const { return _patterns.size(); }

  PatternParams computePatternParams(const std::vector<cv::Point2f>& pattern) const;
  std::vector<float> computeNeighbourDistances(const std::vector<cv::Point2f>& points) const;

  const std::vector<cv::Point2f>& basePattern() const { return _base_pattern; }
  const std::vector<PatternParams>& spaceCells() const { return _space_cells; }

 private:
  CalibrationSettings _settings;
  float _step = 0;
  std::vector<cv::Point2f> _base_pattern;
  std::vector<float> _base_pattern_distances;
  PatternParams _params_min;
  PatternParams _params_max;
  std::vector<std::vector<cv::Point2f>> _patterns;
  std::vector<PatternParams> _patterns_params;
  std::vector<PatternParams> _space_cells;
  std::vector<bool> _space_cells_covered;
  std::vector<cv::Point2f> _last_tip;
};

// Undistorts src into dst (same size and type) with the parameters scaled to
// the source size; alpha as for the optimal new camera matrix.
void undistort(cv::Mat& dst, const cv::Mat& src, const CameraParameters& camera_parameters, float alpha);
cv::Mat undistort(const cv::Mat& src, const CameraParameters& camera_parameters, float alpha);

}  // namespace calibration
}  // namespace nyx
