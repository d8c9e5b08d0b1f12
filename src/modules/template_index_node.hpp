#pragma once
// A node of the template tree of the template-index block. Contexts hold the
// root through std::shared_ptr<Node> (shared, compared by identity).

namespace nyx {
namespace modules {

struct Node {
  virtual ~Node() = default;
};

}  // namespace modules
}  // namespace nyx
