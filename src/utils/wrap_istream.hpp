#pragma once
// Abstract input stream of the object interface: the application's stream,
// read through a callback. Implementations live with the object interface.

#include <cstddef>

namespace zorb {
namespace stl_wraps {

class WrapIStream {
 public:
  virtual ~WrapIStream() = default;

  // Delivers size bytes into data; reports nothing back.
  virtual void read(char* data, std::size_t size) = 0;
};

}  // namespace stl_wraps
}  // namespace zorb
