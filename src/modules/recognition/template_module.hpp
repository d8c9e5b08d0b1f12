#pragma once
// nyx::modules::TemplateModule: moves one int4 recognition template between a
// Context and a record file (begin label, large feature bytes, small feature
// bytes, end label; integers in host byte order). The unit factory never
// builds this block.
//
// Configuration: "recognizer_type" ("12v1000" default, "12v100", "12v50",
// "12v30"; others fail with 0x1d5a6c30), "modification" ("load", the
// default, selects load mode; anything else save mode).
// Load: reads the record at data["file_path"] and appends to data["objects"]
// {"template" (template_size bytes: the record's then zeros),
//  "template_size", "small_template" (likewise), "small_template_size",
//  "template_is_float" false}; labels of another type fail with 0xae802611
// (begin) or 0x398f1a08 (end) and append nothing.
// Save: writes data["template"] and data["small_template"]
// (std::vector<unsigned char>, at least the record's byte counts, 0x1d5a6c31)
// to data["file_path"]. Without "file_path" neither mode touches a file.

#include <cstdint>
#include <map>
#include <string>

#include "data/context.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

struct TemplateLabels {
  std::int32_t template_size;
  std::int32_t small_template_size;
  std::uint32_t begin_label;
  std::uint32_t end_label;
};

// The four int4 recognizer types of modification 12 by name.
const std::map<std::string, TemplateLabels>& templateLabelTable();

class TemplateModule : public ProcessingBlock {
 public:
  explicit TemplateModule(const nyx::data::context::v2::Context& config);
  void process(nyx::data::context::v2::Context& data) override;

  bool loadMode() const { return load_mode; }
  const std::string& recognizerType() const { return recognizer_type; }

 private:
  void load(nyx::data::context::v2::Context& data) const;
  void save(nyx::data::context::v2::Context& data) const;

  bool load_mode = true;
  std::int32_t template_size = 0;
  std::int32_t small_template_size = 0;
  std::uint32_t begin_label = 0;
  std::uint32_t end_label = 0;
  std::string recognizer_type;
};

}  // namespace modules
}  // namespace nyx
