#pragma once
// The model of the explicit-shape-regression landmark fitter: a cascade of
// fern regressors over shape-indexed pool points, per-landmark visibility
// zones, and a small 3D model for the head pose, as one binary file.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace nyx {
namespace fitter {

// A sampling point tied to two landmarks A and B: with d = B - A it lies at
// A + alpha * d + beta * (d.y, -d.x).
struct EsrPoolPoint {
  std::int32_t landmark_a = 0;
  std::int32_t landmark_b = 0;
  float alpha = 0.f;
  float beta = 0.f;
};

// value(pool_index1) - value(pool_index2) - threshold > 0 sets the test's bit.
struct EsrFernTest {
  std::int32_t pool_index1 = 0;
  std::int32_t pool_index2 = 0;
  std::int32_t threshold = 0;
};

class EsrData {
 public:
  // Read and write the model file; 0 on success, 1 on failure (a line
  // "IO Exception: <text>" on the standard output). Load refuses counts
  // the file cannot hold and indices outside the model's tables the same way.
  int Load(const std::string& esr_database);
  int Save(const std::string& esr_database) const;

  std::int32_t stage_count = 0;         // T
  std::int32_t group_count = 0;         // K
  std::int32_t ferns_per_group = 0;     // L
  std::int32_t fern_depth = 0;          // F; a fern has 1 << F bins
  std::int32_t landmark_count = 0;      // N
  std::int32_t zone_count = 0;          // C
  float reference_size = 0.f;           // S
  cv::Mat mean_shape;                   // 3N x 1 float: x, y, occlusion per landmark
  std::vector<std::int32_t> landmark_zones;
  std::vector<float> zone_weights;
  std::vector<std::int32_t> pool_sizes;
  std::vector<std::vector<EsrPoolPoint>> pools;
  std::vector<std::vector<std::vector<EsrFernTest>>> fern_tests;  // [t][fern][test]
  std::vector<std::vector<std::int32_t>> fern_zones;              // [t][fern]
  std::vector<std::vector<std::vector<cv::Mat>>> fern_outputs;    // [t][fern][bin], 3N x 1 float
  std::int32_t pose_point_count = 0;    // M
  std::vector<std::int32_t> pose_landmarks;
  cv::Mat pose_model;                   // M x 4 float: X, Y, Z, 1
  std::vector<std::int32_t> trailing;
};

}  // namespace fitter
}  // namespace nyx
