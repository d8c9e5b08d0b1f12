#pragma once
// Abstract output stream of the object interface: the application's stream,
// written through a callback. Implementations live with the object interface.

#include <cstddef>

namespace zorb {
namespace stl_wraps {

class WrapOStream {
 public:
  virtual ~WrapOStream() = default;

  // Appends size bytes from data; reports nothing back.
  virtual void write(const char* data, std::size_t size) = 0;
};

}  // namespace stl_wraps
}  // namespace zorb
