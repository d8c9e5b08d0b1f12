#pragma once
// An inference session over the neural-processing runtime (librknnrt.so).
// One unsigned 8-bit (or, on request, 32-bit float) NHWC input; the runtime
// hands every output back as 32-bit floats and the session returns them one
// after the other.

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/inference_session.hpp"
#include "inference/rknn_runtime.hpp"

namespace nyx {
namespace inference {

class RknnInferenceSession : public InferenceSession {
 public:
  // Keys: library_path (optional folder of the runtime), model_buffer_size
  // (unsigned 64-bit), model_buffer (char*), use_float_input (bool).
  explicit RknnInferenceSession(const nyx::data::context::v2::Context& config);
  ~RknnInferenceSession() override;
  RknnInferenceSession(const RknnInferenceSession&) = delete;
  RknnInferenceSession& operator=(const RknnInferenceSession&) = delete;

  // Runs the model on inputs[0]; returns every output as floats, in order.
  std::shared_ptr<unsigned char> infer(std::vector<void*> inputs) override;
  bool setInputDimension(std::uint64_t, std::int64_t) override { return false; }
  const std::vector<std::vector<std::int64_t>>& inputShapes() override { return _input_shapes; }
  const std::vector<std::vector<std::int64_t>>& outputShapes() override { return _output_shapes; }
  const std::vector<std::int32_t>& outputTypes() override { return _output_types; }
  const std::vector<bool>& dynamicInputs() override { return _dynamic_inputs; }
  // 1 for unsigned 8-bit input, 4 for float input.
  std::int32_t inputElementSize() override;
  // The size of the input record handed to the runtime.
  std::int64_t inputByteCount(std::size_t index) override;

  // The record handed to the runtime with each run (its data pointer unset
  // between runs).
  const rknn::Input& inputRecord() const { return _input; }

 private:
  RknnRuntime* _runtime = nullptr;
  rknn::ContextHandle _context = 0;
  bool _has_context = false;
  std::uint32_t _input_count = 0;
  std::uint32_t _output_count = 0;
  rknn::Input _input{};
  std::vector<std::vector<std::int64_t>> _input_shapes;
  std::vector<std::int64_t> _input_counts;
  std::vector<std::vector<std::int64_t>> _output_shapes;
  std::vector<std::int64_t> _output_counts;
  std::vector<std::int32_t> _output_types;
  std::vector<bool> _dynamic_inputs;
  bool _float_input = false;
};

}  // namespace inference
}  // namespace nyx
