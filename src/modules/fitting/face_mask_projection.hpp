#pragma once
// projectFaceMask: the face surface of a fitted face mesh as a mask.

#include <opencv2/core.hpp>

#include "data/context.hpp"

namespace nyx {
namespace modules {

// A new 8-bit one-channel mask of the image's size: every triangle of
// FaceMeshTriangles whose three vertices are among `points` (the mesh
// fitter's "points", each {"proj": [x, y]} in image fractions) is filled
// with 255 at its vertices' pixel positions (x = float(cols * proj[0]),
// truncated toward zero, held within +-30000 pixels; y likewise); the
// rest is 0. Triangles naming a
// vertex past the end of `points` are skipped. The image is only measured.
// The points' errors are the Context's: "size() is not applicable for the
// scalar Context", "Context has no item proj", "Context has no index 0",
// the index range error, "(retype_as): Bad conversion error!".
cv::Mat projectFaceMask(const cv::Mat& image, const nyx::data::context::v2::Context& points);

}  // namespace modules
}  // namespace nyx
