/*
 * Writes the plain CNN depth model file: start label, crop size, eye points, target median and
 * depth range, middle label, network bytes and end label.
 */
#include "support/liveness_model_writer.hpp"

#include <cmath>

#include "support/fitter_model_writer.hpp"

namespace lumivex_test {
namespace livenessmodels {

std::string depthCnnModelFile(const DepthCnnModel& m) {
  using namespace netfile;
  // With no network given, a constant network over the 1 x height x width crop answers ln 3
  // followed by five zeros.
  const std::string network =
      m.network.empty() ? fittermodels::constantNetwork({1, m.height, m.width}, {std::log(3.0f), 0, 0, 0, 0, 0})
                        : m.network;
  return i32(m.start_label) + i32(m.width) + i32(m.height) + f32(m.left_x) + f32(m.left_y) + f32(m.right_x) +
         f32(m.right_y) + f32(m.target_median) + f32(m.depth_range) + i32(m.middle_label) + network +
         i32(m.end_label);
}

}  // namespace livenessmodels
}  // namespace lumivex_test
