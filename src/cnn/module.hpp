#pragma once
// The base of every layer and container of the CNN engine: a fixed input and
// output size read from the network file, and three virtual operations.

#include <cstdint>
#include <vector>

#include "cnn/buffer_pool.hpp"
#include "cnn/tensor.hpp"

namespace nyx {
namespace utils {
namespace binaryio {
class bifstream;
}  // namespace binaryio
}  // namespace utils

namespace cnn {

class Module {
 public:
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Runs the module; on return output has output_size(). An in-place module
  // copies input into output and works there; input is never changed.
  // pool may be null.
  void forward(const Tensor& input, Tensor& output, BufferPool* pool);

  // Runs an in-place module on one tensor.
  void inplace_forward(Tensor& input_output);

  // Changes the input size of a module that supports it; output_shapes
  // receives the shapes of the module's outputs. pool may be null.
  void resize_input(const Size& new_input_size,
                    std::vector<std::vector<std::int32_t>>& output_shapes, BufferPool* pool);

  const Size& input_size() const { return _input_size; }
  const Size& output_size() const { return _output_size; }
  std::int32_t mini_hash() const { return _mini_hash; }
  bool inplace() const { return _inplace; }

  // Reads the size record (input size list, output size list) into the module
  // and starts the mini hash from it. The first step of every module's load;
  // set _inplace before calling it.
  void loadSizes(utils::binaryio::bifstream& stream);

 protected:
  Module() = default;

  virtual void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool);
  virtual void inplace_forward_impl(Tensor& input_output);
  virtual void resize_input_impl(const Size& new_input_size,
                                 std::vector<std::vector<std::int32_t>>& output_shapes,
                                 BufferPool* pool);

  std::int32_t _mini_hash = 0;
  Size _input_size;
  Size _output_size;
  bool _inplace = false;
};

}  // namespace cnn
}  // namespace nyx
