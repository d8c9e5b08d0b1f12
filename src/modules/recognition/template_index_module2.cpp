/*
 * Registers TemplateIndexModule2 with the unit factory and adds incoming templates to a template
 * index. The constructor builds one TemplateIndexArray from the configuration, and every later
 * process call shares it. A Context that has no index of its own feeds this block's array, so such
 * Contexts accumulate into the same index.
 */
#include "modules/recognition/template_index_module2.hpp"

#include "modules/unit_factory.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

const ScopedBlockMaker registration("nyx::modules::TemplateIndexModule2", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new TemplateIndexModule2(config));
});

}  // namespace

TemplateIndexModule2::TemplateIndexModule2(const Context& config)
    : method_name(getContextValue<std::string>(config, "template_extractor_method", "1000_1")) {
  const std::int64_t reserve = getContextValue<std::int64_t>(config, "reserve_memory", 1);
  const bool is_async = getContextValue<bool>(config, "is_async", false);
  index_array = std::make_shared<TemplateIndexArray>(method_name, reserve, is_async);
}

void TemplateIndexModule2::process(Context& data) {
  const bool had_index = data.contains("template_index");
  std::shared_ptr<TemplateIndexArray> target =
      had_index ? data["template_index"].get<std::shared_ptr<TemplateIndexArray>>() : index_array;
  NYX_ASSERT_ANON_D(target != nullptr, 0x7d1e0a31, "template_index holds no index");
  if (data.contains("templates"))
    target->addTemplates(data["templates"]);
  else if (data.contains("template"))
    target->addTemplate(data);
  // The index is stored only after the templates are added, so an add that throws leaves the
  // Context without a "template_index".
  if (!had_index) data["template_index"] = index_array;
}

}  // namespace modules
}  // namespace nyx
