/*
 * Implements the checked entry points of Module. Each public operation asserts the sizes before
 * and after calling the virtual hook a subclass overrides, and the default hooks throw. forward
 * sends in-place modules through inplace_forward_impl on a copy held in output, and other modules
 * through forward_impl. loadSizes reads and validates the size record and seeds the mini hash;
 * subclass constructors call it first, after setting _inplace.
 */
#include "cnn/module.hpp"

#include <cstring>

#include "cnn/mini_hash.hpp"
#include "cnn/network_reader.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace cnn {

Module::~Module() = default;

void Module::forward(const Tensor& input, Tensor& output, BufferPool* pool) {
  NYX_ASSERT(input.size() == _input_size, 0x00000000);
  if (_inplace) {
    NYX_ASSERT(_input_size == _output_size, 0x00000000);
    // Output is sized like the input. The copy is skipped when output already shares input's
    // buffer, because memcpy on overlapping memory is undefined.
    allocateAlignedFloats(output, input.size(), pool);
    if (output.data() != input.data())
      std::memcpy(output.data(), input.data(), input.size().total() * sizeof(float));
    inplace_forward_impl(output);
  } else {
    forward_impl(input, output, pool);
  }
  NYX_ASSERT(output.size() == _output_size, 0x00000000);
}

void Module::inplace_forward(Tensor& input_output) {
  NYX_ASSERT(input_output.size() == _input_size, 0x00000000);
  NYX_ASSERT(_inplace, 0x00000000);
  NYX_ASSERT(_input_size == _output_size, 0x00000000);
  inplace_forward_impl(input_output);
  NYX_ASSERT(input_output.size() == _output_size, 0x00000000);
}

void Module::resize_input(const Size& new_input_size,
                          std::vector<std::vector<std::int32_t>>& output_shapes, BufferPool* pool) {
  resize_input_impl(new_input_size, output_shapes, pool);
  NYX_ASSERT(input_size() == new_input_size, 0x6e05072c);
}

// The default hooks throw, so a module overrides only the operations it supports; a module that is
// not in-place and lacks forward_impl fails on its first forward.
void Module::forward_impl(const Tensor&, Tensor&, BufferPool*) {
  throw NYX_ERROR("forward_impl not implemented", 0x892e0ff3);
}

void Module::inplace_forward_impl(Tensor&) {
  throw NYX_ERROR("inplace_forward_impl not implemented", 0x40934774);
}

void Module::resize_input_impl(const Size&, std::vector<std::vector<std::int32_t>>&, BufferPool*) {
  throw NYX_ERROR("resize_input_impl not implemented", 0xea7faae0);
}

void Module::loadSizes(utils::binaryio::bifstream& stream) {
  std::vector<std::uint64_t> input_sizes;
  std::vector<std::uint64_t> output_sizes;
  readTorchLongStorage(stream, input_sizes);
  readTorchLongStorage(stream, output_sizes);
  NYX_ASSERT(input_sizes.size() == 3, 0x00000000);
  NYX_ASSERT(output_sizes.size() == 3, 0x00000000);
  _input_size = Size(input_sizes[0], input_sizes[1], input_sizes[2]);
  _output_size = Size(output_sizes[0], output_sizes[1], output_sizes[2]);
  // An in-place module writes its result over its input, so the two sizes must match.
  if (_inplace) NYX_ASSERT(_input_size == _output_size, 0xf130f602);
  NYX_ASSERT(sizeTotalFits(_input_size), 0x00000000);
  NYX_ASSERT(sizeTotalFits(_output_size), 0x00000000);
  // _mini_hash is still 0 for a fresh module, so this seeds the hash; weight checksums and
  // children are folded in after it.
  _mini_hash = mini_hash::foldSizes(_mini_hash, _input_size, _output_size);
}

}  // namespace cnn
}  // namespace nyx
