/*
 * Runs Template's two API entries inside wrapApiCall under their wrap codes, so failures reach
 * out_exception; the per-method work comes from methodName and saveImpl.
 */
#include "recognition/template.hpp"

namespace zorb {
namespace lumivex {

using namespace template_wrap;

Template::~Template() = default;

void Template::getMethodName(stl_wraps::WrapOStream& stream, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kGetMethodName, [&] {
    // The name is written without a terminator or a length prefix.
    const std::string name = methodName();
    stream.write(name.data(), name.size());
  });
}

void Template::save(stl_wraps::WrapOStream& stream, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kSave, [&] { saveImpl(stream); });
}

}  // namespace lumivex
}  // namespace zorb
