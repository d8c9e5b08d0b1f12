#include "recognition/template.hpp"

namespace zorb {
namespace lumivex {

Template::~Template() = default;

void Template::getMethodName(stl_wraps::WrapOStream& stream, apiException** out_exception) {
  wrapApiCall<void>(out_exception, 0xf97e1f1b, [&] {
    const std::string name = methodName();
    stream.write(name.data(), name.size());
  });
}

void Template::save(stl_wraps::WrapOStream& stream, apiException** out_exception) {
  wrapApiCall<void>(out_exception, 0x31644799, [&] { saveImpl(stream); });
}

}  // namespace lumivex
}  // namespace zorb
