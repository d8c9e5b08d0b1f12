#include "modules/fitting/face_mask_projection.hpp"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "modules/fitting/face_mesh_triangles.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

// The polygon fill works in 16.16 fixed point: positions further out than
// this are held at it (such a vertex lies far outside any image).
constexpr float kFarthest = 30000.f;

// Truncation toward zero, held within the fill's range; NaN gives 0.
int truncated(float v) {
  if (std::isnan(v)) return 0;
  if (v > kFarthest) return static_cast<int>(kFarthest);
  if (v < -kFarthest) return -static_cast<int>(kFarthest);
  return static_cast<int>(v);
}

}  // namespace

cv::Mat projectFaceMask(const cv::Mat& image, const Context& points) {
  cv::Mat mask = cv::Mat::zeros(image.rows, image.cols, CV_8UC1);
  const std::size_t count = points.size();
  std::vector<cv::Point> vertices(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Context& proj = points[static_cast<std::int64_t>(i)]["proj"];
    const float x = static_cast<float>(static_cast<double>(image.cols) * proj[0].retype_as<double>());
    const float y = static_cast<float>(static_cast<double>(image.rows) * proj[1].retype_as<double>());
    vertices[i] = cv::Point(truncated(x), truncated(y));
  }
  for (const FaceMeshTriangle& t : FaceMeshTriangles) {
    if (static_cast<std::size_t>(t[0]) >= count || static_cast<std::size_t>(t[1]) >= count ||
        static_cast<std::size_t>(t[2]) >= count)
      continue;
    const cv::Point corners[3] = {vertices[static_cast<std::size_t>(t[0])], vertices[static_cast<std::size_t>(t[1])],
                                  vertices[static_cast<std::size_t>(t[2])]};
    cv::fillConvexPoly(mask, corners, 3, cv::Scalar(255), cv::LINE_8, 0);
  }
  return mask;
}

}  // namespace modules
}  // namespace nyx
