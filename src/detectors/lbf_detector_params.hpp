#pragma once
// Search parameters passed to every detect of the lower detector interface.
#include <cstdint>
#include <opencv2/core.hpp>

namespace nyx {

struct LbfDetectorParams {
  cv::Size min_size{48, 48};
  cv::Size max_size{1000000, 1000000};
  std::int32_t min_neighbors = 3;
  float scale_factor = 1.2f;
  float lbf_threshold = 0.995f;
  cv::Size lbf_original_size{22, 22};
  bool one_face = false;
  bool with_angles = false;
  // 0 not turned, 1 a quarter turn clockwise, 2 a quarter turn
  // counter-clockwise, 3 a half turn.
  std::int32_t base_angle = 0;
};

}  // namespace nyx
