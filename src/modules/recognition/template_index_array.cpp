#include "modules/recognition/template_index_array.hpp"

#include <stdexcept>

#include "data/template.hpp"
#include "modules/recognition/async_resizable_template_index.hpp"
#include "modules/recognition/sync_resizable_template_index.hpp"

namespace nyx {
namespace modules {

using nyx::data::Template;

TemplateIndexArray::Context TemplateIndexArray::makeIndexConfig(std::int64_t reserve_memory,
                                                                const std::string& name) {
  const std::size_t underscore = name.find('_');
  Context config;
  config["capacity"] = static_cast<std::uint64_t>(reserve_memory);
  config["modification"] = underscore == std::string::npos ? name : name.substr(0, underscore);
  config["version"] =
      static_cast<std::int32_t>(std::stoi(underscore == std::string::npos ? name : name.substr(underscore + 1)));
  return config;
}

TemplateIndexArray::TemplateIndexArray(const std::string& name, std::int64_t reserve_memory, bool is_async)
    : method_name(name) {
  Context config = makeIndexConfig(reserve_memory, name);
  // A negative count is refused by the index, not taken as a huge one.
  if (reserve_memory < 0) config["capacity"] = reserve_memory;
  if (is_async)
    index_ = std::make_unique<AsyncResizableTemplateIndex>(config);
  else
    index_ = std::make_unique<SyncResizableTemplateIndex>(config);
}

TemplateIndexArray::~TemplateIndexArray() = default;

void TemplateIndexArray::addTemplate(Context& entry) {
  if (!entry.isMap()) throw std::runtime_error("Context has no item template");
  const std::shared_ptr<Template> t = entry["template"].get<std::shared_ptr<Template>>();
  const std::string uuid = entry["uuid"].get<std::string>();
  if (!t) {
    index_->add(Template(), uuid);  // refused by the index as an empty template
    return;
  }
  index_->add(*t, uuid);
}

void TemplateIndexArray::addTemplates(Context& entries) {
  // Array elements in order, or map values in key order; anything else
  // holds no entries.
  if (!entries.isMap() && !entries.isArray()) return;
  for (auto it = entries.begin(); it != entries.end(); ++it) addTemplate(*it);
}

}  // namespace modules
}  // namespace nyx
