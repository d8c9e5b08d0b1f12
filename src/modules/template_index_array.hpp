#pragma once
// A template index of the template-index blocks. Contexts hold it through
// std::shared_ptr<TemplateIndexArray> (shared, compared by identity).

namespace nyx {
namespace modules {

class TemplateIndexArray {
 public:
  virtual ~TemplateIndexArray() = default;
};

}  // namespace modules
}  // namespace nyx
