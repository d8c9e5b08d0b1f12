/*
 * Reads and writes fixed-layout int4 template records. The constructor looks up recognizer_type in
 * templateLabelTable, which fixes the two template sizes and both labels for every later call.
 * process picks load or save from the mode set at construction. Sizes count int4 values, two to a
 * byte, so each record holds half that many bytes of each template between its labels.
 */
#include "modules/recognition/template_module.hpp"

#include <fstream>
#include <vector>

#include "recognition/recognition_methods.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using Bytes = std::vector<unsigned char>;

namespace {

// The four static members of M are copied in the field order of TemplateLabels.
template <class M>
TemplateLabels labelsOf() {
  return {M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE, M::BEGIN_LABEL, M::END_LABEL};
}

}  // namespace

const std::map<std::string, TemplateLabels>& templateLabelTable() {
  namespace m = zorb::lumivex::methods;
  // The table is a function-local static, built once on first use and shared by every
  // TemplateModule.
  static const std::map<std::string, TemplateLabels> table = {
      {"12v1000", labelsOf<m::method12v1000>()},
      {"12v100", labelsOf<m::method12v100>()},
      {"12v50", labelsOf<m::method12v50>()},
      {"12v30", labelsOf<m::method12v30>()},
  };
  return table;
}

TemplateModule::TemplateModule(const Context& config) {
  recognizer_type = getContextValue<std::string>(config, "recognizer_type", "12v1000");
  // Only the exact string "load" selects load mode; any other value, including a different
  // capitalisation, selects save mode.
  load_mode = getContextValue<std::string>(config, "modification", "load") == "load";
  const auto& table = templateLabelTable();
  const auto found = table.find(recognizer_type);
  NYX_ASSERT_ANON_D(found != table.end(), 0x1d5a6c30, "unknown recognizer_type: " << recognizer_type);
  template_size = found->second.template_size;
  small_template_size = found->second.small_template_size;
  begin_label = found->second.begin_label;
  end_label = found->second.end_label;
}

void TemplateModule::process(Context& data) {
  if (load_mode)
    load(data);
  else
    save(data);
}

void TemplateModule::save(Context& data) const {
  const Bytes large = data["template"].get<Bytes>();
  const Bytes small = data["small_template"].get<Bytes>();
  if (!data.contains("file_path")) return;
  const std::string path = data["file_path"].get<std::string>();
  // Sizes count values, two per byte: a template_size of 8 writes 4 bytes, and an odd size such as
  // 7 writes 3.
  const std::size_t large_bytes = static_cast<std::size_t>(template_size / 2);
  const std::size_t small_bytes = static_cast<std::size_t>(small_template_size / 2);
  NYX_ASSERT_ANON_D(large.size() >= large_bytes && small.size() >= small_bytes, 0x1d5a6c31,
                    "template of " << large.size() << " and small_template of " << small.size()
                                   << " bytes, the record needs " << large_bytes << " and " << small_bytes);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  nyx::utils::binaryio::saveIntBin(static_cast<std::int32_t>(begin_label), file);
  file.write(reinterpret_cast<const char*>(large.data()), static_cast<std::streamsize>(large_bytes));
  file.write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small_bytes));
  nyx::utils::binaryio::saveIntBin(static_cast<std::int32_t>(end_label), file);
  file.close();
  // The stream state is checked only after close, so a failure to open, any failed write or a
  // failed flush all surface here.
  NYX_ASSERT_T(file.good(), "file.good()", 0x00000000);
}

void TemplateModule::load(Context& data) const {
  // The buffers hold template_size bytes, but only half of them are read from the file, so the
  // remaining bytes keep the zeros set here.
  Bytes large(static_cast<std::size_t>(template_size), 0);
  Bytes small(static_cast<std::size_t>(small_template_size), 0);
  if (data.isEmpty() || !data.contains("file_path")) return;
  const std::string path = data["file_path"].get<std::string>();
  std::ifstream file(path, std::ios::binary);
  const std::uint32_t begin = static_cast<std::uint32_t>(nyx::utils::binaryio::loadIntBin(file));
  // The label read from the file is compared as uint32 against the label for the configured
  // recognizer_type, so a record written for another type is refused before any template bytes are
  // read.
  if (begin != begin_label)
    throw NYX_FAIL_D(0xae802611, "Error while loading template: template labels do not match.");
  file.read(reinterpret_cast<char*>(large.data()), template_size / 2);
  file.read(reinterpret_cast<char*>(small.data()), small_template_size / 2);
  const std::uint32_t end = static_cast<std::uint32_t>(nyx::utils::binaryio::loadIntBin(file));
  if (end != end_label)
    throw NYX_FAIL_D(0x398f1a08, "Error while loading template: template labels do not match.");

  Context object;
  object["template"] = std::move(large);
  object["template_size"] = template_size;
  object["small_template"] = std::move(small);
  object["small_template_size"] = small_template_size;
  object["template_is_float"] = false;
  data["objects"].push_back(std::move(object));
}

}  // namespace modules
}  // namespace nyx
