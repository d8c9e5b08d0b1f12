#pragma once
// An inference session over ONNX Runtime, loaded at run time.

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/inference_session.hpp"

namespace nyx {
namespace data {
namespace context {
namespace v2 {
class Context;
}  // namespace v2
}  // namespace context
}  // namespace data

namespace inference {

class OnnxRuntimeInferenceSession : public InferenceSession {
 public:
  // Builds the session from the configuration Context: the runtime keys
  // (library_path, use_cuda, use_legacy), the model (model_buffer,
  // model_buffer_size), threading, logging and the execution provider.
  explicit OnnxRuntimeInferenceSession(const nyx::data::context::v2::Context& config);
  ~OnnxRuntimeInferenceSession() override;
  OnnxRuntimeInferenceSession(const OnnxRuntimeInferenceSession&) = delete;
  OnnxRuntimeInferenceSession& operator=(const OnnxRuntimeInferenceSession&) = delete;

  std::shared_ptr<unsigned char> infer(std::vector<void*> inputs) override;
  bool setInputDimension(std::uint64_t index, std::int64_t value) override;
  const std::vector<std::vector<std::int64_t>>& inputShapes() override { return _input_shapes; }
  const std::vector<std::vector<std::int64_t>>& outputShapes() override { return _output_shapes; }
  const std::vector<std::int32_t>& outputTypes() override { return _output_types; }
  const std::vector<bool>& dynamicInputs() override { return _dynamic_inputs; }
  // Bytes per element of the first input's element type.
  std::int32_t inputElementSize() override;
  // Element size of the input's type times its element count.
  std::int64_t inputByteCount(std::size_t index) override;

  // Passes a null status; otherwise throws the runtime's text with code
  // 0xa9c6bf42 after releasing the status.
  void checkStatus(OrtStatus* status) const;

 private:
  void release() noexcept;

  const OrtApi* _api = nullptr;
  OrtSessionOptions* _session_options = nullptr;
  OrtSession* _session = nullptr;
  OrtAllocator* _allocator = nullptr;
  OrtMemoryInfo* _memory_info = nullptr;
  OrtRunOptions* _run_options = nullptr;
  std::vector<char*> _input_names;
  std::vector<std::int32_t> _input_types;
  std::vector<std::vector<std::int64_t>> _input_shapes;
  std::vector<std::int64_t> _input_counts;
  std::vector<char*> _output_names;
  std::vector<std::int32_t> _output_element_types;
  std::vector<std::vector<std::int64_t>> _output_shapes;
  std::vector<std::int64_t> _output_counts;
  std::vector<std::int32_t> _output_types;
  std::vector<bool> _dynamic_inputs;
};

}  // namespace inference
}  // namespace nyx
