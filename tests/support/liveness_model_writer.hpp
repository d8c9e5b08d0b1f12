#pragma once
// Model files of the liveness estimators' tests.
#include <cstdint>
#include <string>

#include "support/network_file_writer.hpp"

namespace lumivex_test {
namespace livenessmodels {

// The plain CNN depth model: labels, target crop and eyes, target median and
// depth range around a network of 1 x height x width inputs.
struct DepthCnnModel {
  std::int32_t start_label = 0x520a6ac4;
  std::int32_t width = 32;
  std::int32_t height = 32;
  float left_x = 10, left_y = 12, right_x = 22, right_y = 12;
  float target_median = 500;
  float depth_range = 100;
  std::int32_t middle_label = 0x3093d33f;
  std::string network;  // empty: six constant outputs (ln 3, 0, 0, 0, 0, 0)
  std::int32_t end_label = static_cast<std::int32_t>(0x9582d4b2);
};
std::string depthCnnModelFile(const DepthCnnModel& model);

}  // namespace livenessmodels
}  // namespace lumivex_test
