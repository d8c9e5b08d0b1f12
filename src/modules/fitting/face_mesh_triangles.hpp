#pragma once
// FaceMeshTriangles: the triangulation of the face surface over the 468
// vertices of the mesh fitter, in its vertex order. The triangles cover the
// face inside the outline loop and outside the two eye openings and the
// mouth opening; every edge of the four loops lies in one triangle, every
// other edge in two, except the six edges of (358, 294, 279) and
// (129, 64, 49), which lie over the fans of vertices 331 and 102 and so lie
// in three.

#include <array>
#include <cstddef>
#include <cstdint>

namespace nyx {
namespace modules {

constexpr std::size_t kFaceMeshTriangleCount = 854;
constexpr int kFaceMeshVertexCount = 468;

using FaceMeshTriangle = std::array<std::int32_t, 3>;

extern const std::array<FaceMeshTriangle, kFaceMeshTriangleCount> FaceMeshTriangles;

}  // namespace modules
}  // namespace nyx
