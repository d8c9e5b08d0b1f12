/*
 * Loads the 468-vertex face layout once from the CSV in the source tree and hands it out either as
 * points or as mesh fitter context entries.
 */
#include "support/face_mesh_layout.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

#include "support/test_paths.hpp"

namespace lumivex_test {

const std::vector<cv::Point2f>& faceMeshLayout() {
  // The layout is a function-local static, so the file is read only on the first call. If that
  // read throws, the next call tries again.
  static const std::vector<cv::Point2f> layout = [] {
    std::ifstream in(sourceDir() + "/tests/support/face_mesh_layout.csv");
    std::vector<cv::Point2f> points;
    float x = 0, y = 0;
    char comma = 0;
    while (in >> x >> comma >> y) points.emplace_back(x, y);
    if (points.size() != 468) throw std::runtime_error("face_mesh_layout.csv: 468 vertices expected");
    return points;
  }();
  return layout;
}

nyx::data::context::v2::Context faceMeshLayoutPoints() {
  nyx::data::context::v2::Context points;
  for (const cv::Point2f& p : faceMeshLayout()) {
    nyx::data::context::v2::Context point;
    point["proj"].push_back(static_cast<double>(p.x));
    point["proj"].push_back(static_cast<double>(p.y));
    points.push_back(std::move(point));
  }
  return points;
}

}  // namespace lumivex_test
