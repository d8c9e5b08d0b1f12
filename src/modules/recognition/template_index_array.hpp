#pragma once
// nyx::modules::TemplateIndexArray: the template index of the template-index
// blocks: a format name and one owned resizable index (synchronous or
// asynchronous). Contexts hold it through std::shared_ptr<TemplateIndexArray>
// (shared, compared by identity) under "template_index"; the matcher reads
// the index from there.

#include <cstdint>
#include <memory>
#include <string>

#include "data/context.hpp"
#include "modules/recognition/resizable_template_index.hpp"

namespace nyx {
namespace modules {

class TemplateIndexArray {
 public:
  using Context = nyx::data::context::v2::Context;

  // An empty index of format `name` with room for `reserve_memory`
  // templates, asynchronous when `is_async`.
  TemplateIndexArray(const std::string& name, std::int64_t reserve_memory, bool is_async);
  virtual ~TemplateIndexArray();

  // {"capacity": reserve_memory (uint64), "modification": name before the
  // first "_", "version": std::stoi of the text after it (int32)}.
  static Context makeIndexConfig(std::int64_t reserve_memory, const std::string& name);

  // Adds the entry's "template" under its "uuid".
  void addTemplate(Context& entry);
  // addTemplate of every element, in order; a failure stops there.
  void addTemplates(Context& entries);

  const std::string& methodName() const { return method_name; }
  ResizableTemplateIndex& index() const { return *index_; }

 private:
  std::string method_name;
  std::unique_ptr<ResizableTemplateIndex> index_;
};

}  // namespace modules
}  // namespace nyx
