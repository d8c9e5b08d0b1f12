/*
 * Implements the calibration workflow on top of OpenCV. The constructor builds an ideal flat
 * pattern centred on the origin and a 4-D grid of pattern parameters. searchPattern detects the
 * pattern in an image, and addPattern reduces its points to position, size and skew, then marks
 * nearby grid cells as covered. getTip searches random poses for one that lands near an uncovered
 * cell. calibrate runs cv::calibrateCamera on views picked to lie far apart in parameter space;
 * every comparison goes through computePatternParams and patternParamsDistance, which need points
 * in the base pattern's count and order.
 */
#include "service/calibration_engine.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include "utils/error.hpp"

namespace nyx {
namespace calibration {

// Position weighs twice as much as size or skew: x, y of (0.5, 0.5) against (0.8, 0.9) differ by
// 0.5, which gives 2.0 before the size and skew terms.
float patternParamsDistance(const PatternParams& a, const PatternParams& b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return 4.f * std::sqrt(dx * dx + dy * dy) + 2.f * std::abs(a.size - b.size) + 2.f * std::abs(a.skew - b.skew);
}

CameraCalibrator::CameraCalibrator(const CalibrationSettings& settings) : _settings(settings) {
  const cv::Size& pattern_size = _settings.pattern_size;
  const cv::Size& image_size = _settings.image_size;
  NYX_ASSERT(pattern_size.width > 2, 0x04714993);
  NYX_ASSERT(pattern_size.height > 2, 0xb65f05af);
  NYX_ASSERT_D(pattern_size.width <= kMaxPatternSide && pattern_size.height <= kMaxPatternSide, 0x2c9d5e13,
               "CameraCalibrator::initCalibration error: a pattern of " << pattern_size.width << " x "
                                                                        << pattern_size.height
                                                                        << " points, more than " << kMaxPatternSide
                                                                        << " a side ");
  NYX_ASSERT(image_size.width > 0, 0x30ca43d6);
  NYX_ASSERT(image_size.height > 0, 0x7ffa50c0);
  // The ideal pattern's spacing makes its longer side span about the image's shorter side: 640x480
  // with a 9x6 pattern gives 480 / 9 ≈ 53.3.
  _step = static_cast<float>(std::min(image_size.width, image_size.height)) /
          static_cast<float>(std::max(pattern_size.width, pattern_size.height));

  const int W = pattern_size.width, H = pattern_size.height;
  _base_pattern.reserve(static_cast<std::size_t>(W) * static_cast<std::size_t>(H));
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      // These are centred coordinates: for W = 9, column j runs from -4.5 to 3.5 units.
      const float u = static_cast<float>(j) - static_cast<float>(W) * 0.5f;
      const float v = static_cast<float>(i) - static_cast<float>(H) * 0.5f;
      float x = u * _step;
      if (_settings.pattern_type == CalibrationSettings::PATTERN_ASYMMETRIC_CIRCLES_GRID)
        x = (2 * u + static_cast<float>(i % 2)) * _step;
      _base_pattern.emplace_back(x, v * _step);
    }
  // Kept so that computePatternParams can divide each detected neighbour distance by the ideal one
  // at the same index.
  _base_pattern_distances = computeNeighbourDistances(_base_pattern);

  NYX_ASSERT_TD(static_cast<unsigned>(settings.pattern_type) <= 2u,
                "settings.pattern_type == CalibrationSettings::PATTERN_CHESSBOARD || settings.pattern_type == "
                "CalibrationSettings::PATTERN_CIRCLES_GRID || settings.pattern_type == "
                "CalibrationSettings::PATTERN_ASYMMETRIC_CIRCLES_GRID",
                0x299c44aa, "CameraCalibrator::initCalibration error: unrecognized pattern type" << " ");

  // This is the parameter range the grid spans and the range getTip accepts; cells step by 0.1 in
  // each dimension.
  _params_min = {0.1f, 0.1f, 0.2f, 0.75f};
  _params_max = {0.9f, 0.9f, 0.5f, 0.95f};
  // The 0.01 slack lets float accumulation still reach each upper bound: 9 x values, 9 y values, 4
  // sizes and 3 skews give 972 cells.
  for (float x = _params_min.x; x < _params_max.x + 0.01f; x += 0.1f)
    for (float y = _params_min.y; y < _params_max.y + 0.01f; y += 0.1f)
      for (float size = _params_min.size; size < _params_max.size + 0.01f; size += 0.1f)
        for (float skew = _params_min.skew; skew < _params_max.skew + 0.01f; skew += 0.1f) {
          _space_cells.push_back({x, y, size, skew});
          _space_cells_covered.push_back(false);
        }
}

// For each point in row-major order, collects distances to its right, lower-right, lower and
// lower-left neighbours, skipping any that fall outside the grid. The asymmetric grid looks two
// rows down (g = 2). The order depends only on the pattern size and point count, so two patterns
// of the same size give lists that pair up index by index.
std::vector<float> CameraCalibrator::computeNeighbourDistances(const std::vector<cv::Point2f>& P) const {
  const int W = _settings.pattern_size.width, H = _settings.pattern_size.height;
  const int g = _settings.pattern_type == CalibrationSettings::PATTERN_ASYMMETRIC_CIRCLES_GRID ? 2 : 1;
  std::vector<float> d;
  auto add = [&](std::size_t p, std::size_t q) {
    const double dx = static_cast<double>(P[p].x) - P[q].x, dy = static_cast<double>(P[p].y) - P[q].y;
    d.push_back(static_cast<float>(std::sqrt(dx * dx + dy * dy)));
  };
  for (std::size_t p = 0; p < P.size(); ++p) {
    const int r = static_cast<int>(p) / W, c = static_cast<int>(p) % W;
    if (c + 1 < W && p + 1 < P.size()) add(p, p + 1);
    if (c + 1 < W && r + g < H && p + 1 + g * W < P.size()) add(p, p + 1 + g * W);
    if (r + g < H && p + g * W < P.size()) add(p, p + g * W);
    if (r + g < H && c > 0 && p + g * W - 1 < P.size()) add(p, p + g * W - 1);
  }
  return d;
}

PatternParams CameraCalibrator::computePatternParams(const std::vector<cv::Point2f>& pattern) const {
  NYX_ASSERT(pattern.size() == _base_pattern.size(), 0x4e3a32d4);
  float min_x = FLT_MAX, max_x = -FLT_MAX, min_y = FLT_MAX, max_y = -FLT_MAX;
  for (const cv::Point2f& p : pattern) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  PatternParams result;
  // Maps the bounding box's left or top edge onto 0..1 over the room left for it. A box 200 wide
  // starting at x = 100 in a 640-wide image gives 100 / (639 - 200) ≈ 0.23.
  result.x = min_x / (static_cast<float>(_settings.image_size.width - 1) - (max_x - min_x));
  result.y = min_y / (static_cast<float>(_settings.image_size.height - 1) - (max_y - min_y));

  const std::vector<float> distances = computeNeighbourDistances(pattern);
  NYX_ASSERT(distances.size() == _base_pattern_distances.size(), 0x22f7039a);
  std::vector<float> ratios(distances.size());
  // Each ratio is a detected neighbour distance over its ideal one, so it measures local scale;
  // perspective spreads these ratios apart.
  for (std::size_t k = 0; k < ratios.size(); ++k) ratios[k] = distances[k] / _base_pattern_distances[k];
  // Partial sorting splits the ratios into thirds. size is the mean of the middle third, and skew
  // is the mean of the lowest third over the mean of the highest. Skew is therefore at most 1 and
  // falls as the ratios spread; with 12 ratios, a = 4 and b = 8.
  const std::size_t n = ratios.size(), a = n / 3, b = (2 * n) / 3;
  std::nth_element(ratios.begin(), ratios.begin() + a, ratios.end());
  // The second call reorders only from a onward, so the lowest third stays in front.
  std::nth_element(ratios.begin() + a, ratios.begin() + b, ratios.end());
  auto mean = [&](std::size_t from, std::size_t to) {
    float s = 0;
    for (std::size_t k = from; k < to; ++k) s += ratios[k];
    return s / static_cast<float>(to - from);
  };
  result.size = mean(a, b);
  result.skew = mean(0, a) / mean(b, n);
  return result;
}

std::vector<cv::Point2f> CameraCalibrator::searchPattern(const cv::Mat& src) const {
  NYX_ASSERT_D(!src.empty(), 0x8c7652f8, "CameraCalibrator::addImage error: image is empty" << " ");
  // Images must have exactly the size given at construction, because the pattern parameters
  // normalise by that size.
  NYX_ASSERT(src.size() == _settings.image_size, 0x9dbecbb4);
  std::vector<cv::Point2f> pattern;
  bool found = false;
  switch (_settings.pattern_type) {
    case CalibrationSettings::PATTERN_CHESSBOARD:
      found = cv::findChessboardCorners(src, _settings.pattern_size, pattern,
                                        cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE |
                                            cv::CALIB_CB_FAST_CHECK);
      break;
    case CalibrationSettings::PATTERN_CIRCLES_GRID:
      found = cv::findCirclesGrid(src, _settings.pattern_size, pattern, cv::CALIB_CB_SYMMETRIC_GRID,
                                  cv::SimpleBlobDetector::create());
      break;
    case CalibrationSettings::PATTERN_ASYMMETRIC_CIRCLES_GRID:
      found = cv::findCirclesGrid(src, _settings.pattern_size, pattern, cv::CALIB_CB_ASYMMETRIC_GRID,
                                  cv::SimpleBlobDetector::create());
      break;
    default:
      throw NYX_ERROR("CameraCalibrator error: wrong pattern type in searchPattern", 0xe77a6389);
  }
  // A failed detection returns an empty vector rather than throwing; callers read emptiness as not
  // found.
  if (!found) return {};
  NYX_ASSERT(pattern.size() == _base_pattern.size(), 0xfef94495);
  return pattern;
}

bool CameraCalibrator::addPattern(const std::vector<cv::Point2f>& pattern) {
  NYX_ASSERT(pattern.size() == _base_pattern.size(), 0x96e96dac);
  const PatternParams p = computePatternParams(pattern);
  for (const PatternParams& stored : _patterns_params)
    if (patternParamsDistance(p, stored) < 0.3f) return false;
  for (std::size_t k = 0; k < _space_cells.size(); ++k)
    if (!_space_cells_covered[k] && patternParamsDistance(p, _space_cells[k]) < 0.8f) _space_cells_covered[k] = true;
  _patterns.push_back(pattern);
  _patterns_params.push_back(p);
  return true;
}

float CameraCalibrator::getPatternSpaceCoverProgress() const {
  // An empty grid counts as fully covered; otherwise progress is covered cells over 972.
  if (_space_cells.empty()) return 1.f;
  const auto covered = std::count(_space_cells_covered.begin(), _space_cells_covered.end(), true);
  return static_cast<float>(covered) / static_cast<float>(_space_cells.size());
}

std::vector<cv::Point2f> CameraCalibrator::getTip() {
  std::vector<cv::Point3f> object_points;
  for (const cv::Point2f& p : _base_pattern) object_points.emplace_back(p.x, p.y, 0.f);
  const float W = static_cast<float>(_settings.image_size.width);
  const float H = static_cast<float>(_settings.image_size.height);
  // A synthetic camera whose focal length and principal point are both half the image size; it is
  // used only to project candidate poses.
  const cv::Matx33f camera_matrix(W * 0.5f, 0, W * 0.5f, 0, H * 0.5f, H * 0.5f, 0, 0, 1);

  float best = -1e9f;
  std::vector<cv::Point2f> result;
  for (int i = 0; i < 1000; ++i) {
    std::vector<cv::Point2f> candidate;
    // The previous tip is scored first, so it stays the answer unless a random pose scores
    // strictly higher, which keeps the tip steady across calls.
    if (i == 0 && !_last_tip.empty()) {
      candidate = _last_tip;
    } else {
      // Draws rotations of -50..49.99 radians per axis, a depth of 0..10(W+H) and shifts of up to
      // ±z. All come from rand(), so each call advances the shared rand() sequence.
      auto angle = [] { return static_cast<float>(((std::rand() % 10000) - 5000) * 0.01); };
      const cv::Vec3f rvec(angle(), angle(), angle());
      const float z = static_cast<float>((std::rand() % 10000) * 0.0001 * (W + H) * 10);
      const float tx = static_cast<float>(((std::rand() % 10000) * 0.0001 - 0.5) * z * 2);
      const float ty = static_cast<float>(((std::rand() % 10000) * 0.0001 - 0.5) * z * 2);
      cv::projectPoints(object_points, rvec, cv::Vec3f(tx, ty, z), camera_matrix, cv::noArray(), candidate);
    }
    bool inside = true;
    for (const cv::Point2f& p : candidate)
      if (!(p.x >= 0 && p.x <= W && p.y >= 0 && p.y <= H)) inside = false;
    // Drops any pose with a point outside the image, and any projection with the wrong point
    // count.
    if (!inside || candidate.size() != _base_pattern.size()) continue;
    const PatternParams p = computePatternParams(candidate);
    // Only poses whose parameters fall inside the grid's range are considered.
    if (p.x < _params_min.x || p.y < _params_min.y || p.size < _params_min.size || p.skew < _params_min.skew ||
        p.x > _params_max.x || p.y > _params_max.y || p.size > _params_max.size || p.skew > _params_max.skew ||
        _space_cells.empty())
      continue;
    // v is the distance to the nearest uncovered cell, and a pose more than 0.8 away would cover
    // nothing new. Once every cell is covered, v stays 1e9, every pose is skipped and the tip
    // comes back empty.
    float v = 1e9f;
    for (std::size_t k = 0; k < _space_cells.size(); ++k)
      if (!_space_cells_covered[k]) v = std::min(v, patternParamsDistance(p, _space_cells[k]));
    if (v > 0.8f) continue;
    // w is the distance to the nearest stored view, and poses that addPattern would reject are
    // skipped. The score favours poses far from stored views and close to an uncovered cell.
    float w = 1e9f;
    for (const PatternParams& stored : _patterns_params) w = std::min(w, patternParamsDistance(p, stored));
    if (!_patterns_params.empty() && w < 0.3f) continue;
    const float score = w - v;
    if (score > best) {
      best = score;
      result = candidate;
    }
  }
  // Saved for the next call, even when empty.
  _last_tip = result;
  return result;
}

CameraParameters CameraCalibrator::calibrate(std::size_t max_images) const {
  const std::size_t n = _patterns.size();
  // With fewer than two views, or a limit below two, returns empty parameters instead of
  // calibrating.
  if (n < 2 || max_images < 2) return CameraParameters();

  std::vector<std::size_t> chosen;
  if (max_images >= n) {
    chosen.resize(n);
    std::iota(chosen.begin(), chosen.end(), std::size_t{0});
  } else {
    // Greedy farthest-point selection: it starts with the view farthest from view n/2. It then
    // keeps adding the view whose nearest chosen view is farthest away, until max_images are
    // chosen.
    std::size_t first = 0;
    float best = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const float d = patternParamsDistance(_patterns_params[k], _patterns_params[n / 2]);
      if (d > best) {
        best = d;
        first = k;
      }
    }
    chosen.push_back(first);
    while (chosen.size() < max_images) {
      std::size_t pick = 0;
      float pick_best = -1;
      for (std::size_t k = 0; k < n; ++k) {
        float nearest = FLT_MAX;
        for (std::size_t c : chosen) nearest = std::min(nearest, patternParamsDistance(_patterns_params[k], _patterns_params[c]));
        if (nearest > pick_best) {
          pick_best = nearest;
          pick = k;
        }
      }
      chosen.push_back(pick);
    }
  }

  std::vector<cv::Point3f> board;
  for (const cv::Point2f& p : _base_pattern) board.emplace_back(p.x, p.y, 0.f);
  std::vector<std::vector<cv::Point3f>> object_points(chosen.size(), board);
  std::vector<std::vector<cv::Point2f>> image_points;
  for (std::size_t c : chosen) image_points.push_back(_patterns[c]);

  const cv::Size& size = _settings.image_size;
  cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F);
  // With fix_aspect_ratio, calibrateCamera keeps the initial fx:fy ratio; 1280x720 gives 1 and
  // 0.5625.
  if (_settings.fix_aspect_ratio) {
    const float m = static_cast<float>(std::max(size.width, size.height));
    camera_matrix.at<double>(0, 0) = static_cast<float>(size.width) / m;
    camera_matrix.at<double>(1, 1) = static_cast<float>(size.height) / m;
  }
  cv::Mat dist_coeffs = cv::Mat::zeros(8, 1, CV_64F);
  int flags = 0;
  if (_settings.fix_aspect_ratio) flags |= cv::CALIB_FIX_ASPECT_RATIO;
  if (_settings.zero_tangent_dist) flags |= cv::CALIB_ZERO_TANGENT_DIST;
  if (_settings.fix_principal_point) flags |= cv::CALIB_FIX_PRINCIPAL_POINT;
  if (_settings.rational_model) flags |= cv::CALIB_RATIONAL_MODEL;
  const double rms = cv::calibrateCamera(object_points, image_points, size, camera_matrix, dist_coeffs,
                                         cv::noArray(), cv::noArray(), flags,
                                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30,
                                                          DBL_EPSILON));
  // A NaN or infinite entry in the result means calibration failed, reported as empty parameters.
  if (!cv::checkRange(camera_matrix, true, nullptr, -DBL_MAX, DBL_MAX) ||
      !cv::checkRange(dist_coeffs, true, nullptr, -DBL_MAX, DBL_MAX))
    return CameraParameters();
  NYX_ASSERT(camera_matrix.rows == 3, 0x7df04f85);
  NYX_ASSERT(camera_matrix.cols == 3, 0x965d6f6e);
  NYX_ASSERT(camera_matrix.type() == CV_64FC1, 0xb36dfa55);
  // The plain model keeps k1, k2, p1, p2, k3; the rational one also k4, k5, k6.
  const std::size_t kept = _settings.rational_model ? 8 : 5;
  NYX_ASSERT_T(dist_coeffs.total() >= kept, "dist_coeffs.total() >= kept", 0xf586f598);
  NYX_ASSERT(dist_coeffs.rows == 1 || dist_coeffs.cols == 1, 0xabf4451e);
  NYX_ASSERT(dist_coeffs.type() == CV_64FC1, 0x95b1f50b);

  CameraParameters result;
  result.empty = false;
  result.reprojection_error = static_cast<float>(rms);
  result.calibration_image_size = size;
  // Flattens the 3x3 matrix row by row into camera_matrix[9].
  for (int k = 0; k < 9; ++k) result.camera_matrix[k] = static_cast<float>(camera_matrix.at<double>(k / 3, k % 3));
  const double* coeffs = dist_coeffs.ptr<double>();
  for (std::size_t k = 0; k < kept; ++k) result.distortion_coeffs.push_back(static_cast<float>(coeffs[k]));
  return result;
}

void undistort(cv::Mat& dst, const cv::Mat& src, const CameraParameters& camera_parameters, float alpha) {
  NYX_ASSERT_D(!src.empty(), 0x81164319, "CameraCalibrator::undistort error: image is empty" << " ");
  NYX_ASSERT(!camera_parameters.empty, 0xdfbc99c2);
  // The matrix belongs to the calibration size, so focal lengths and principal point scale per
  // axis by source over calibration size. For example, a 640-wide calibration used on a 1280-wide
  // image doubles fx and cx.
  const float sx = static_cast<float>(src.cols) / static_cast<float>(camera_parameters.calibration_image_size.width);
  const float sy = static_cast<float>(src.rows) / static_cast<float>(camera_parameters.calibration_image_size.height);
  cv::Mat camera_matrix(3, 3, CV_32F);
  for (int k = 0; k < 9; ++k) camera_matrix.at<float>(k / 3, k % 3) = camera_parameters.camera_matrix[k];
  camera_matrix.at<float>(0, 0) *= sx;
  camera_matrix.at<float>(0, 2) *= sx;
  camera_matrix.at<float>(1, 1) *= sy;
  camera_matrix.at<float>(1, 2) *= sy;
  cv::Mat dist;
  // With no coefficients, an empty Mat is passed, meaning no distortion.
  if (!camera_parameters.distortion_coeffs.empty())
    dist = cv::Mat(camera_parameters.distortion_coeffs, true).reshape(1, 1);
  const cv::Mat new_camera_matrix =
      cv::getOptimalNewCameraMatrix(camera_matrix, dist, src.size(), static_cast<double>(alpha));
  cv::undistort(src, dst, camera_matrix, dist, new_camera_matrix);
}

cv::Mat undistort(const cv::Mat& src, const CameraParameters& camera_parameters, float alpha) {
  cv::Mat dst;
  undistort(dst, src, camera_parameters, alpha);
  return dst;
}

}  // namespace calibration
}  // namespace nyx
