/*
 * Computes squared distances between template records and builds a vantage-point tree over them by
 * reordering the records in place. process hands the whole data["template_index"] array to
 * buildVantagePointTree over positions [0, n). Each call of buildVantagePointTree picks a vantage
 * item with rand() and moves it to the front of its range. It then orders the rest of the range by
 * templateDistance around the median and recurses into both halves. Node indices are positions in
 * the array as left after the build, and the root is stored as a shared_ptr<Node> under
 * "template_index_tree".
 */
#include "modules/recognition/template_index_module.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

// Four lanes over whole groups of four once n > 3, then the rest in order.
float floatDistance(const float* a, const float* b, std::int64_t n) {
  float sum = 0.f;
  std::int64_t i = 0;
  // For n = 6 the lanes take values 0..3 and the tail loop takes values 4 and 5. For n <= 3 only
  // the tail loop runs, so the order of float additions, and with it the rounding, depends on n.
  if (n > 3) {
    float lanes[4] = {0.f, 0.f, 0.f, 0.f};
    for (; i + 4 <= n; i += 4)
      for (int l = 0; l < 4; ++l) {
        const float d = a[i + l] - b[i + l];
        lanes[l] += d * d;
      }
    sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  }
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// Shifting left by 4 moves the low nibble to the top of the byte, and the int8 cast plus the right
// shift give it as a signed value in -8..7. For example, 0x0F gives -1 as its low nibble and 0 as
// its high one.
inline int lowNibble(std::uint8_t v) { return static_cast<int>(static_cast<std::int8_t>(v << 4)) >> 4; }
inline int highNibble(std::uint8_t v) { return static_cast<int>(static_cast<std::int8_t>(v)) >> 4; }

// Exact integer sum over `bytes` bytes of packed int4 pairs.
std::int64_t int4Distance(const std::uint8_t* a, const std::uint8_t* b, std::int64_t bytes) {
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < bytes; ++i) {
    const int dl = lowNibble(a[i]) - lowNibble(b[i]);
    const int dh = highNibble(a[i]) - highNibble(b[i]);
    // Each byte adds two squared nibble differences, at most 2 * 15 * 15 = 450, so the int64 sum
    // cannot overflow for any vector that fits in memory.
    sum += dl * dl + dh * dh;
  }
  return sum;
}

}  // namespace

double templateDistance(Context& a, Context& b) {
  Context& ta = a["template"];
  Context& tb = b["template"];
  if (ta.is<std::vector<float>>() && tb.is<std::vector<float>>()) {
    const std::int64_t n = a["template_size"].get<std::int64_t>();
    // A size of 0 or less returns before the size check, so such records pass even with empty
    // templates.
    if (n <= 0) return 0;
    const auto& va = ta.get<std::vector<float>>();
    const auto& vb = tb.get<std::vector<float>>();
    NYX_ASSERT_D(static_cast<std::uint64_t>(n) <= va.size() && static_cast<std::uint64_t>(n) <= vb.size(),
                 0x7c3e21a4, "template_size " << n << " beyond the templates' " << va.size() << " and "
                                              << vb.size() << " values");
    return static_cast<double>(floatDistance(va.data(), vb.data(), n));
  }
  if (ta.is<std::vector<unsigned char>>() && tb.is<std::vector<unsigned char>>()) {
    const std::int64_t n = a["template_size"].get<std::int64_t>();
    if (n <= 0) return 0;
    const auto& va = ta.get<std::vector<unsigned char>>();
    const auto& vb = tb.get<std::vector<unsigned char>>();
    // Bytes are rounded up: a size of 5 compares 3 bytes. int4Distance compares both nibbles of
    // each byte, so for an odd size the high nibble of the last byte is counted too.
    const std::uint64_t bytes = static_cast<std::uint64_t>(n / 2 + n % 2);
    NYX_ASSERT_D(bytes <= va.size() && bytes <= vb.size(), 0x7c3e21a4,
                 "template_size " << n << " beyond the templates' " << va.size() << " and " << vb.size()
                                  << " bytes");
    return static_cast<double>(int4Distance(va.data(), vb.data(), static_cast<std::int64_t>(bytes)));
  }
  return -1;
}

std::unique_ptr<Node> buildVantagePointTree(int lower, int upper, Context& items) {
  // An empty range has no node. A single item becomes a leaf with threshold 0 and no children.
  if (lower == upper) return nullptr;
  auto node = std::make_unique<Node>();
  node->index = lower;
  node->threshold = 0;
  if (upper - lower > 1) {
    const int r = std::rand();
    // The draw maps r in [0, RAND_MAX] onto offsets 0 .. upper - lower - 1, truncated. For lower
    // 0, upper 5 and r half of 2147483647, the offset is 0.5 * 4 = 2.
    const int i = lower + static_cast<int>(static_cast<double>(r) / 2147483647.0 * (upper - lower - 1));
    if (i != lower) items[static_cast<std::int64_t>(lower)].swap(items[static_cast<std::int64_t>(i)]);
    const int median = (lower + upper) / 2;

    Context& vantage = items[static_cast<std::int64_t>(lower)];
    std::vector<std::pair<double, int>> order;
    order.reserve(static_cast<std::size_t>(upper - lower - 1));
    for (int p = lower + 1; p < upper; ++p)
      order.emplace_back(templateDistance(vantage, items[static_cast<std::int64_t>(p)]), p);
    // Entry k of order belongs at position lower + 1 + k, so the nth index median - lower - 1
    // lands the median item at position median. For lower 0 and upper 5 that is entry 1 at
    // position 2.
    std::nth_element(order.begin(), order.begin() + (median - lower - 1), order.end(),
                     [](const std::pair<double, int>& x, const std::pair<double, int>& y) { return x.first < y.first; });
    // Rearrange positions lower + 1 .. upper - 1 into that order.
    std::vector<Context> moved(order.size());
    // Two passes through `moved` are needed because the positions in order are a permutation of
    // lower + 1 .. upper - 1; swapping straight into place would overwrite items that are not yet
    // read.
    for (std::size_t k = 0; k < order.size(); ++k) moved[k].swap(items[static_cast<std::int64_t>(order[k].second)]);
    for (std::size_t k = 0; k < order.size(); ++k)
      items[static_cast<std::int64_t>(lower + 1 + static_cast<int>(k))].swap(moved[k]);

    node->threshold = templateDistance(items[static_cast<std::int64_t>(lower)], items[static_cast<std::int64_t>(median)]);
    node->index = lower;
    // The left half is lower + 1 .. median - 1 and the right half starts with the median item.
    // With two items, median is lower + 1, so the left child is null and the right child is a
    // leaf.
    node->left = buildVantagePointTree(lower + 1, median, items);
    node->right = buildVantagePointTree(median, upper, items);
  }
  return node;
}

void TemplateIndexModule::process(Context& data) {
  Context& items = data["template_index"];
  const std::size_t count = items.size();
  // Positions are int throughout the build, so the item count must fit in int.
  NYX_ASSERT_D(count <= static_cast<std::size_t>(INT32_MAX), 0x7c3e21a5, "template_index of " << count << " items");
  const int n = static_cast<int>(count);
  std::shared_ptr<Node> root(buildVantagePointTree(0, n, items));
  data["template_index_tree"] = std::move(root);
}

}  // namespace modules
}  // namespace nyx
