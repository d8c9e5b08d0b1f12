#pragma once
// A node of the vantage-point tree over the templates of a Context's
// "template_index" array. Contexts hold the root through
// std::shared_ptr<Node> (shared, compared by identity).

#include <cstdint>
#include <memory>

namespace nyx {
namespace modules {

struct Node {
  virtual ~Node() {
    // The right subtree goes first, then the left one.
    right.reset();
    left.reset();
  }

  std::int32_t index = 0;  // position of the vantage item in the array
  double threshold = 0;    // distance from the vantage item to the median item
  std::unique_ptr<Node> left;   // items not farther than the median item
  std::unique_ptr<Node> right;  // the median item and items not nearer
};

}  // namespace modules
}  // namespace nyx
