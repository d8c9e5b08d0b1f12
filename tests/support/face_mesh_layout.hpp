#pragma once
// The tests' frontal face layout of the 468 face mesh vertices (image
// fractions, mesh vertex order), kept in tests/support/face_mesh_layout.csv
// and written with the face mesh triangle table by make_face_mesh_table.py.
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"

namespace lumivex_test {

const std::vector<cv::Point2f>& faceMeshLayout();

// The layout as mesh fitter "points": {"proj": [x, y]} per vertex.
nyx::data::context::v2::Context faceMeshLayoutPoints();

}  // namespace lumivex_test
