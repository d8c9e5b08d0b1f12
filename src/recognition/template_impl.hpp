#pragma once
// Object-interface face of a recognition template: the two API entries the
// template exports call.

#include "utils/api_object.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

class TemplateImpl : public apiObject {
 public:
  // Writes the method's display name (no terminator, no length) in one write.
  virtual void getMethodName(stl_wraps::WrapOStream& stream, apiException** out_exception) = 0;
  // Writes the template stream record.
  virtual void save(stl_wraps::WrapOStream& stream, apiException** out_exception) = 0;
};

}  // namespace lumivex
}  // namespace zorb
