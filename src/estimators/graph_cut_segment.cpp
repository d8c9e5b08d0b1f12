/*
 * Labels image pixels by repeated two-terminal graph cuts over the pixel grid. graphCutSegment
 * runs nine rounds. In round j, cue pixels of value j + 1 become sink seeds, other nonzero cue
 * pixels become source seeds, and colour-similarity links join 4-neighbours. GridGraph computes
 * the maximum flow by growing source and sink search trees, pushing flow along each path where the
 * trees meet, and re-attaching the nodes that lose their parent link. Pixels left in the sink tree
 * get value j in resmap, so a later round overwrites an earlier one.
 */
#include "estimators/graph_cut_segment.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "utils/error.hpp"

namespace nyx {
namespace faceattributes {

namespace {

// Terminal capacity of every cue seed; fprob seeds take their own 1 to 255 value instead.
constexpr std::int32_t kSeedCapacity = 1024;
// Values of code: 0 to 3 give the direction from a node to its parent, kNoParent marks a node
// without one, and kTerminal marks a seed linked straight to its terminal.
constexpr std::uint8_t kNoParent = 4;
constexpr std::uint8_t kTerminal = 5;
enum Direction { RIGHT = 0, DOWN = 1, UP = 2, LEFT = 3 };

// The Boykov-Kolmogorov maximum flow on a grid stored in 8 x 8 blocks.
class GridGraph {
 public:
  // Each side is rounded up to a multiple of 8 with at least one spare cell beyond each edge, so
  // 10 columns give a width of 16. Node indices run block by block, 64 per block.
  GridGraph(int columns, int rows) {
    width = 8 * ((columns + 1) / 8 + 1);
    height = 8 * ((rows + 1) / 8 + 1);
    blocksPerRow = width / 8;
    count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Index step from row 7 of a block to row 0 of the block below: one block row of 64 *
    // blocksPerRow, minus the 56 of rows 1 to 7, so 72 with 2 blocks per row.
    downStep = 64 * blocksPerRow - 56;
    // One zero-filled block of 64-byte aligned arrays.
    const std::size_t bytes8 = align(count), bytes32 = align(count * 4), queue32 = align((count + 1) * 4);
    const std::size_t total = 3 * bytes8 + 10 * bytes32 + queue32 + 64;
    storage.reset(new (std::nothrow) unsigned char[total]());
    if (!storage) throw std::bad_alloc();
    unsigned char* p = storage.get();
    p += (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64;
    const auto take = [&p](std::size_t n) {
      unsigned char* q = p;
      p += n;
      return q;
    };
    label = take(bytes8);
    code = take(bytes8);
    active = take(bytes8);
    for (auto& c : cap) c = reinterpret_cast<std::int32_t*>(take(bytes32));
    tcap = reinterpret_cast<std::int32_t*>(take(bytes32));
    parent = reinterpret_cast<std::int32_t*>(take(bytes32));
    stamp = reinterpret_cast<std::int32_t*>(take(bytes32));
    orphanStack = reinterpret_cast<std::int32_t*>(take(bytes32));
    orphanQueue = reinterpret_cast<std::int32_t*>(take(bytes32));
    freed = reinterpret_cast<std::int32_t*>(take(bytes32));
    activeQueue = reinterpret_cast<std::int32_t*>(take(queue32));
    // Every node starts with label 0 (free), zero capacities and no parent. This includes the
    // border cells, which keep zero capacities and so are never reached.
    std::memset(code, kNoParent, count);
  }

  std::int32_t node(int column, int row) const {
    // The +1 shift leaves the border at row and column 0; pixel (0, 0) is node 9.
    const int x = column + 1, y = row + 1;
    return ((y / 8) * blocksPerRow + x / 8) * 64 + (y % 8) * 8 + x % 8;
  }

  std::int32_t neighbour(std::int32_t i, int d) const {
    switch (d) {
      // Crossing a block edge from column 7 to column 0 of the next block is -7 + 64 = +57.
      case RIGHT: return (i & 7) == 7 ? i + 57 : i + 1;
      case LEFT: return (i & 7) == 0 ? i - 57 : i - 1;
      case DOWN: return ((i >> 3) & 7) == 7 ? i + downStep : i + 8;
      default: return ((i >> 3) & 7) == 0 ? i - downStep : i - 8;
    }
  }

  void seed(std::int32_t i, std::uint8_t tree, std::int32_t capacity) {
    label[i] = tree;
    tcap[i] = capacity;
    code[i] = kTerminal;
    seeds[seedCount++] = i;
  }

  void setSeedStorage(std::int32_t* s) { seeds = s; }
  std::int32_t* capacity(int d) { return cap[d]; }
  std::uint8_t treeOf(std::int32_t i) const { return label[i]; }

  void maxflow() {
    for (std::int32_t k = 0; k < seedCount; ++k)
      if (canGrow(seeds[k])) activate(seeds[k]);
    std::int32_t s, t;
    int d;
    while (grow(s, t, d)) {
      // pass is raised before each augmentation, so stamps from earlier adopt searches stop
      // counting as verified.
      ++pass;
      augment(s, t, d);
      adopt();
    }
  }

 private:
  static std::size_t align(std::size_t n) { return (n + 63) / 64 * 64; }

  // Residual capacity of the link from the tree toward `j` (source tree) or
  // from `j` toward the tree (sink tree), i and j neighbours in direction d.
  bool treeLink(std::uint8_t tree, std::int32_t i, std::int32_t j, int d) const {
    // For the source tree the link runs from i to j; for the sink tree it runs from j to i, which
    // is j's capacity in the opposite direction 3 - d.
    return tree == 1 ? cap[d][i] > 0 : cap[3 - d][j] > 0;
  }

  bool canGrow(std::int32_t i) const {
    for (int d = 0; d < 4; ++d) {
      const std::int32_t j = neighbour(i, d);
      if (label[i] == 1 && label[j] != 1 && cap[d][i] > 0) return true;
      if (label[i] == 2 && label[j] == 0 && cap[3 - d][j] > 0) return true;
    }
    return false;
  }

  void activate(std::int32_t i) {
    if (active[i]) return;
    active[i] = 1;
    activeQueue[activeTail] = i;
    // The queue has count + 1 slots, and the active flag keeps a node from being queued twice, so
    // head equals tail only when the queue is empty.
    activeTail = (activeTail + 1) % static_cast<std::int32_t>(count + 1);
  }

  bool grow(std::int32_t& s, std::int32_t& t, int& found) {
    while (activeHead != activeTail) {
      const std::int32_t i = activeQueue[activeHead];
      const std::uint8_t tree = label[i];
      if (tree != 0) {
        for (int d = 0; d < 4; ++d) {
          const std::int32_t j = neighbour(i, d);
          if (!treeLink(tree, i, j, d)) continue;
          if (label[j] == 0) {
            label[j] = tree;
            parent[j] = i;
            code[j] = static_cast<std::uint8_t>(3 - d);
            stamp[j] = stamp[i];
            activate(j);
          } else if (label[j] != tree) {
            if (tree == 1) {
              // s is always the source-side node, t the sink-side one, and found the direction
              // from s to t.
              s = i, t = j, found = d;
            } else {
              s = j, t = i, found = 3 - d;
            }
            // The head is not advanced, so the next call resumes from the same node.
            return true;
          }
        }
      }
      active[i] = 0;
      activeHead = (activeHead + 1) % static_cast<std::int32_t>(count + 1);
    }
    return false;
  }

  void orphan(std::int32_t i) {
    code[i] = kNoParent;
    orphanStack[stackSize++] = i;
  }

  void augment(std::int32_t s, std::int32_t t, int d) {
    // The bottleneck is the smallest of the s to t link, each residual link on both tree paths and
    // the two terminal capacities.
    std::int32_t f = cap[d][s];
    std::int32_t u = s;
    while (code[u] != kTerminal) {
      const std::int32_t p = parent[u];
      f = std::min(f, cap[3 - code[u]][p]);
      u = p;
    }
    f = std::min(f, tcap[u]);
    u = t;
    while (code[u] != kTerminal) {
      f = std::min(f, cap[code[u]][u]);
      u = parent[u];
    }
    f = std::min(f, tcap[u]);

    cap[d][s] -= f;
    cap[3 - d][t] += f;
    u = s;
    while (code[u] != kTerminal) {
      const std::int32_t p = parent[u];
      const int c = code[u];
      cap[3 - c][p] -= f;
      cap[c][u] += f;
      // A saturated link cuts u from its parent; a root whose terminal capacity reaches zero also
      // loses its terminal status below.
      if (cap[3 - c][p] == 0) orphan(u);
      u = p;
    }
    tcap[u] -= f;
    if (tcap[u] == 0) orphan(u);
    u = t;
    while (code[u] != kTerminal) {
      const std::int32_t p = parent[u];
      const int c = code[u];
      cap[c][u] -= f;
      cap[3 - c][p] += f;
      if (cap[c][u] == 0) orphan(u);
      u = p;
    }
    tcap[u] -= f;
    if (tcap[u] == 0) orphan(u);
  }

  bool hasTerminalOrigin(std::int32_t j) {
    std::int32_t u = j;
    bool yes = false;
    while (true) {
      // A node stamped in this pass was already traced to a terminal, so the walk can stop there.
      if (stamp[u] == pass || code[u] == kTerminal) {
        yes = true;
        break;
      }
      if (code[u] == kNoParent) break;
      u = parent[u];
    }
    if (yes) {
      for (std::int32_t v = j; v != u; v = parent[v]) stamp[v] = pass;
      stamp[u] = pass;
    }
    return yes;
  }

  void adopt() {
    std::int32_t queueHead = 0, queueTail = 0, freedCount = 0;
    while (queueHead != queueTail || stackSize > 0) {
      std::int32_t o;
      if (queueHead != queueTail) {
        o = orphanQueue[queueHead];
        queueHead = (queueHead + 1) % static_cast<std::int32_t>(count);
      } else {
        o = orphanStack[--stackSize];
      }
      const std::uint8_t tree = label[o];
      if (tree == 0 || code[o] != kNoParent) continue;
      bool adopted = false;
      for (const int d : {LEFT, RIGHT, UP, DOWN}) {
        const std::int32_t j = neighbour(o, d);
        if (label[j] != tree) continue;
        // For the source tree the link must run from j to o, for the sink tree from o to j.
        const bool link = tree == 1 ? cap[3 - d][j] > 0 : cap[d][o] > 0;
        if (link && hasTerminalOrigin(j)) {
          parent[o] = j;
          code[o] = static_cast<std::uint8_t>(d);
          stamp[o] = pass;
          adopted = true;
          break;
        }
      }
      if (adopted) continue;
      // With no valid parent, o leaves its tree and its children become orphans.
      label[o] = 0;
      freed[freedCount++] = o;
      for (int d = 0; d < 4; ++d) {
        const std::int32_t j = neighbour(o, d);
        if (label[j] == tree && code[j] != kNoParent && code[j] != kTerminal && parent[j] == o) {
          code[j] = kNoParent;
          // A node waits in the queue at most once at a time.
          orphanQueue[queueTail] = j;
          queueTail = (queueTail + 1) % static_cast<std::int32_t>(count);
        }
      }
    }
    // Once all orphans are handled, tree nodes that could grow back into a freed node are made
    // active again.
    for (std::int32_t k = 0; k < freedCount; ++k) {
      const std::int32_t f = freed[k];
      for (int d = 0; d < 4; ++d) {
        const std::int32_t j = neighbour(f, d);
        if (label[j] == 1 && cap[3 - d][j] > 0) activate(j);
        if (label[j] == 2 && cap[d][f] > 0) activate(j);
      }
    }
  }

  int width = 0, height = 0, blocksPerRow = 0;
  std::int32_t downStep = 0;
  std::size_t count = 0;
  std::unique_ptr<unsigned char[]> storage;
  std::uint8_t* label = nullptr;
  std::uint8_t* code = nullptr;
  std::uint8_t* active = nullptr;
  std::int32_t* cap[4] = {nullptr, nullptr, nullptr, nullptr};
  std::int32_t* tcap = nullptr;
  std::int32_t* parent = nullptr;
  std::int32_t* stamp = nullptr;
  std::int32_t* orphanStack = nullptr;
  std::int32_t* orphanQueue = nullptr;
  std::int32_t* freed = nullptr;
  std::int32_t* activeQueue = nullptr;
  std::int32_t* seeds = nullptr;
  std::int32_t seedCount = 0;
  std::int32_t activeHead = 0, activeTail = 0;
  std::int32_t stackSize = 0;
  std::int32_t pass = 0;
};

// Only channels where p is brighter than q count, so the two directions of a link may differ.
// Equal colours give 1024; a difference of 31 in one channel gives 1024 / 962, truncated to 1;
// from a sum of 1024 upward the capacity is 0.
std::int32_t linkCapacity(const cv::Vec3b& p, const cv::Vec3b& q) {
  float sum = 0;
  for (int k = 0; k < 3; ++k) {
    const float d = static_cast<float>(std::max(0, int(p[k]) - int(q[k])));
    sum += d * d;
  }
  return static_cast<std::int32_t>(1024.0f / (sum + 1.0f));
}

}  // namespace

void graphCutSegment(const cv::Mat& image, const cv::Mat& cuemap, cv::Mat& resmap, const cv::Mat& fprob) {
  NYX_ASSERT(image.type() == CV_8UC3, 0x13de711a);
  NYX_ASSERT(cuemap.type() == CV_8UC1, 0x13de711b);
  NYX_ASSERT(resmap.type() == CV_8UC1, 0x13de711c);
  if (!fprob.empty()) NYX_ASSERT(fprob.type() == CV_8UC1, 0x13de711d);
  NYX_ASSERT_T(cuemap.size() == image.size(), "cuemap.size() == image.size()", 0x13de711e);
  NYX_ASSERT_T(resmap.size() == image.size(), "resmap.size() == image.size()", 0x13de711f);
  if (!fprob.empty()) NYX_ASSERT_T(fprob.size() == image.size(), "fprob.size() == image.size()", 0x13de7120);
  const int rows = image.rows, cols = image.cols;
  // An empty image returns with resmap untouched.
  if (rows == 0 || cols == 0) return;
  // The seed buffer is reused by every round; each pixel is seeded at most once per round, so rows
  // * cols entries are enough.
  std::unique_ptr<std::int32_t[]> seeds(new std::int32_t[static_cast<std::size_t>(rows) * cols]);
  for (int j = 0; j < 9; ++j) {
    GridGraph graph(cols, rows);
    graph.setSeedStorage(seeds.get());
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const int v = cuemap.at<std::uint8_t>(r, c);
        const std::int32_t i = graph.node(c, r);
        if (v == j + 1)
          graph.seed(i, 2, kSeedCapacity);
        else if (v != 0)
          graph.seed(i, 1, kSeedCapacity);
        else if (j == 1 && !fprob.empty() && fprob.at<std::uint8_t>(r, c) != 0)
          graph.seed(i, 2, fprob.at<std::uint8_t>(r, c));
      }
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const cv::Vec3b p = image.at<cv::Vec3b>(r, c);
        const std::int32_t i = graph.node(c, r);
        if (c + 1 < cols) graph.capacity(RIGHT)[i] = linkCapacity(p, image.at<cv::Vec3b>(r, c + 1));
        if (c > 0) graph.capacity(LEFT)[i] = linkCapacity(p, image.at<cv::Vec3b>(r, c - 1));
        if (r + 1 < rows) graph.capacity(DOWN)[i] = linkCapacity(p, image.at<cv::Vec3b>(r + 1, c));
        if (r > 0) graph.capacity(UP)[i] = linkCapacity(p, image.at<cv::Vec3b>(r - 1, c));
      }
    graph.maxflow();
    // Pixels outside the sink tree keep whatever value resmap held before.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        if (graph.treeOf(graph.node(c, r)) == 2) resmap.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(j);
  }
}

}  // namespace faceattributes
}  // namespace nyx
