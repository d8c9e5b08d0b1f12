#pragma once
// zorb::lumivex::Template: the abstract recognition template of the object
// interface. Every template is a BufferedTemplate of one recognition method
// (buffered_template.hpp); `end_label_storage` holds that method's END_LABEL
// and is what BufferedTemplate::cast tests, without type information.
//
// Virtual order: destructor, getMethodName and save (the API entries, one body
// for all methods), methodName and saveImpl (per method).

#include <cstdint>
#include <string>

#include "recognition/template_impl.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

// Wrap codes of the template's interface operations; the exports name them
// for the argument checks they make before forwarding.
namespace template_wrap {
constexpr std::uint32_t kGetMethodName = 0xf97e1f1b;
constexpr std::uint32_t kSave = 0x31644799;
}  // namespace template_wrap

class Template : public TemplateImpl {
 public:
  ~Template() override;

  // API entry, wrap code 0xf97e1f1b: writes methodName() to the stream in one
  // write; failures are stored through out_exception (null raises 0xf5c088db).
  void getMethodName(stl_wraps::WrapOStream& stream, apiException** out_exception) override;
  // API entry, wrap code 0x31644799: writes the template stream record through
  // saveImpl; failures are stored through out_exception.
  void save(stl_wraps::WrapOStream& stream, apiException** out_exception) override;

  // The method's display name.
  virtual std::string methodName() const = 0;
  // Writes the template stream record: begin label, large features, small
  // features (if any), end label, one write each.
  virtual void saveImpl(stl_wraps::WrapOStream& out) const = 0;

  // END_LABEL of the template's method, set when the view is made.
  const std::uint32_t end_label_storage;

 protected:
  explicit Template(std::uint32_t end_label) : end_label_storage(end_label) {}
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
};

}  // namespace lumivex
}  // namespace zorb
