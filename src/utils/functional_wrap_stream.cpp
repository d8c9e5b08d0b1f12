/*
 * Adapts byte streams to the object interface. The functional streams pass each read or write
 * straight to the application's callback with the size widened to 64 bits, and
 * stringstreamWriteFunc is one such callback over a std::stringstream. WrapOStreamImpl writes to a
 * std::ostream and is recorded in the handle registry as an ErrorStream from construction to
 * destruction.
 */
#include "utils/functional_wrap_stream.hpp"

#include <limits>
#include <new>

#include "utils/handle_registry.hpp"

namespace zorb {
namespace lumivex {

void FunctionalWrapIStream::read(char* data, std::size_t size) {
  read_func(stream, data, static_cast<std::uint64_t>(size));
}

void FunctionalWrapOStream::write(const char* data, std::size_t size) {
  write_func(stream, data, static_cast<std::uint64_t>(size));
}

void stringstreamWriteFunc(void* stream, const void* data, std::uint64_t size) {
  // A size above the largest std::streamsize cannot be passed to write without turning negative,
  // so it is refused with std::bad_alloc before anything is written.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max())) throw std::bad_alloc();
  static_cast<std::stringstream*>(stream)->write(static_cast<const char*>(data),
                                                 static_cast<std::streamsize>(size));
}

}  // namespace lumivex

namespace stl_wraps {

using lumivex::HandleKind;

WrapOStreamImpl::WrapOStreamImpl(std::ostream& out) : stream(&out) {
  // The address recorded is the WrapOStream base pointer, so any later lookup of this stream must
  // use that same pointer.
  lumivex::enterHandle(static_cast<const WrapOStream*>(this), HandleKind::ErrorStream);
}

// A copy has its own address, so it records itself; the defaulted assignment keeps both addresses
// and needs no registry change.
WrapOStreamImpl::WrapOStreamImpl(const WrapOStreamImpl& other) : WrapOStream(other), stream(other.stream) {
  lumivex::enterHandle(static_cast<const WrapOStream*>(this), HandleKind::ErrorStream);
}

// Removes this address, so the handle is refused once the stream is gone.
WrapOStreamImpl::~WrapOStreamImpl() { lumivex::leaveHandle(static_cast<const WrapOStream*>(this)); }

void WrapOStreamImpl::write(const char* data, std::size_t size) {
  stream->write(data, static_cast<std::streamsize>(size));
}

}  // namespace stl_wraps
}  // namespace zorb
