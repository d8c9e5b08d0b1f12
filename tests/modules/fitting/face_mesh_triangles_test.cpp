/*
 * Checks the FaceMeshTriangles table itself rather than any drawing. It must hold 854 triangles,
 * with every vertex index in range, no triangle repeated in any vertex order, each vertex used by
 * 2 to 9 triangles, and each edge shared by one to three triangles. Edges used once must be
 * exactly the edges of four closed loops: the face outline and its three openings. Edges used
 * three times must be exactly those of two small triangles. The first eight and last three entries
 * are compared with fixed values, so a reordered table is caught.
 */
#include "modules/fitting/face_mesh_triangles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

namespace m = nyx::modules;
using Edge = std::pair<int, int>;

// Orders the two indices so that an edge compares equal whichever way a triangle walks it.
Edge edgeOf(int a, int b) { return a < b ? Edge(a, b) : Edge(b, a); }

// The closed loop's edges.
std::set<Edge> loopEdges(const std::vector<int>& loop) {
  std::set<Edge> edges;
  // The modulo joins the last index back to the first, so a loop of n indices gives n edges.
  for (std::size_t i = 0; i < loop.size(); ++i) edges.insert(edgeOf(loop[i], loop[(i + 1) % loop.size()]));
  return edges;
}

TEST(FaceMeshTriangles, CoverTheFaceBetweenItsFourLoops) {
  const std::vector<std::vector<int>> loops = {
      {10,  109, 67,  103, 54,  21,  162, 127, 234, 93,  132, 58,  172, 136, 150, 149, 176, 148,
       152, 377, 400, 378, 379, 365, 397, 288, 361, 323, 454, 356, 389, 251, 284, 332, 297, 338},
      {7, 163, 144, 145, 153, 154, 155, 133, 173, 157, 158, 159, 160, 161, 246, 33},
      {249, 263, 466, 388, 387, 386, 385, 384, 398, 362, 382, 381, 380, 374, 373, 390},
      {13, 82, 81, 80, 191, 78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 415, 310, 311, 312},
  };
  ASSERT_EQ(m::FaceMeshTriangles.size(), 854u);
  std::map<Edge, int> edgeUse;
  std::vector<int> vertexUse(m::kFaceMeshVertexCount, 0);
  std::set<std::vector<int>> seen;
  for (const m::FaceMeshTriangle& t : m::FaceMeshTriangles) {
    for (int v : t) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, m::kFaceMeshVertexCount);
      ++vertexUse[static_cast<std::size_t>(v)];
    }
    // Sorting makes a triangle and any reordering of its vertices compare equal in the seen set.
    std::vector<int> sorted(t.begin(), t.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(seen.insert(sorted).second) << "triangle twice: " << t[0] << " " << t[1] << " " << t[2];
    ++edgeUse[edgeOf(t[0], t[1])];
    ++edgeUse[edgeOf(t[1], t[2])];
    ++edgeUse[edgeOf(t[2], t[0])];
  }
  // Each vertex must belong to at least 2 and at most 9 triangles.
  for (int v = 0; v < m::kFaceMeshVertexCount; ++v) {
    EXPECT_GE(vertexUse[static_cast<std::size_t>(v)], 2) << v;
    EXPECT_LE(vertexUse[static_cast<std::size_t>(v)], 9) << v;
  }
  std::set<Edge> single, triple;
  for (const auto& e : edgeUse) {
    if (e.second == 1) single.insert(e.first);
    if (e.second == 3) triple.insert(e.first);
    EXPECT_TRUE(e.second >= 1 && e.second <= 3) << e.first.first << "-" << e.first.second;
  }
  std::set<Edge> boundary;
  for (const auto& loop : loops) {
    const std::set<Edge> edges = loopEdges(loop);
    boundary.insert(edges.begin(), edges.end());
  }
  // Loops of 36, 16, 16 and 20 indices give 88 distinct edges only if no edge is shared between
  // loops.
  EXPECT_EQ(boundary.size(), 36u + 16u + 16u + 20u);
  EXPECT_EQ(single, boundary);
  // The edges of triangles 358-294-279 and 129-64-49, the only edges used three times.
  const std::set<Edge> covers = {edgeOf(358, 294), edgeOf(294, 279), edgeOf(279, 358),
                                 edgeOf(129, 64),  edgeOf(64, 49),   edgeOf(49, 129)};
  EXPECT_EQ(triple, covers);

  const std::vector<m::FaceMeshTriangle> first = {{416, 364, 367}, {200, 428, 199}, {259, 260, 387},
                                                  {229, 230, 23},  {57, 202, 212},  {340, 261, 446},
                                                  {59, 219, 235},  {184, 42, 183}};
  const std::vector<m::FaceMeshTriangle> last = {{167, 97, 165}, {33, 130, 25}, {294, 358, 331}};
  EXPECT_TRUE(std::equal(first.begin(), first.end(), m::FaceMeshTriangles.begin()));
  EXPECT_TRUE(std::equal(last.begin(), last.end(), m::FaceMeshTriangles.end() - 3));
}

}  // namespace
