#pragma once
// Byte-stream adapters of the object interface.
//
//   FunctionalWrapIStream / FunctionalWrapOStream: the application's opaque
//     stream and its read_func / write_func; every read or write is exactly
//     one callback call with the same byte count, nothing is buffered. They
//     live on the stack of one export call.
//   WrapOStreamImpl: appends to a std::ostream (the error streams the video
//     worker hands to application callbacks).
//   stringstreamWriteFunc: a write_func of the library's own that appends the
//     bytes to the std::stringstream passed as `stream`.

#include <cstdint>
#include <ostream>
#include <sstream>

#include "utils/wrap_istream.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

// C callbacks of the object interface.
using ReadFunc = void (*)(void* stream, void* data, std::uint64_t size);
using WriteFunc = void (*)(void* stream, const void* data, std::uint64_t size);

class FunctionalWrapIStream : public stl_wraps::WrapIStream {
 public:
  FunctionalWrapIStream(void* stream_, ReadFunc read_func_) : stream(stream_), read_func(read_func_) {}
  void read(char* data, std::size_t size) override;

  void* stream;
  ReadFunc read_func;
};

class FunctionalWrapOStream : public stl_wraps::WrapOStream {
 public:
  FunctionalWrapOStream(void* stream_, WriteFunc write_func_) : stream(stream_), write_func(write_func_) {}
  void write(const char* data, std::size_t size) override;

  void* stream;
  WriteFunc write_func;
};

// Appends `size` bytes at `data` to the std::stringstream at `stream`.
void stringstreamWriteFunc(void* stream, const void* data, std::uint64_t size);

}  // namespace lumivex

namespace stl_wraps {

// The error stream handed to an application's callback. Each one is in the
// handle registry while it lives (utils/handle_registry.hpp), so the write
// export writes only to a stream of a callback now running.
class WrapOStreamImpl : public WrapOStream {
 public:
  explicit WrapOStreamImpl(std::ostream& out);
  WrapOStreamImpl(const WrapOStreamImpl& other);
  WrapOStreamImpl& operator=(const WrapOStreamImpl&) = default;
  ~WrapOStreamImpl() override;
  void write(const char* data, std::size_t size) override;

  std::ostream* stream;
};

}  // namespace stl_wraps
}  // namespace zorb
