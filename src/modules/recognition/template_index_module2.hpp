#pragma once
// nyx::modules::TemplateIndexModule2 (unit type TEMPLATE_INDEX): gathers
// templates with uuids into a template index and leaves a shared pointer to
// it under "template_index". Configuration: "template_extractor_method"
// (string, "1000_1"), "reserve_memory" (int64, 1), "is_async" (bool, false).
// A processed Context with a "template_index" of its own has the templates
// added to that index instead; "templates" (entries {"template", "uuid"}) or,
// without it, the Context itself as one entry.

#include <memory>
#include <string>

#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "modules/recognition/template_index_array.hpp"

namespace nyx {
namespace modules {

class TemplateIndexModule2 : public ProcessingBlock {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit TemplateIndexModule2(const Context& config);
  void process(Context& data) override;

  const std::shared_ptr<TemplateIndexArray>& indexArray() const { return index_array; }

 private:
  std::string method_name;
  std::shared_ptr<TemplateIndexArray> index_array;
};

}  // namespace modules
}  // namespace nyx
