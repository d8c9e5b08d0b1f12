#pragma once
// The engine module that runs an ONNX model carried inside a network file,
// through ONNX Runtime loaded at run time.

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cnn/module.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace cnn {

// Sets the process-wide folder where the adapters look for the ONNX Runtime
// library when the settings name none: the folder of the given library file
// path, with its trailing "/"; empty for a bare file name or a file directly
// under the root.
void setOnnxLibraryDirectory(const std::string& library_path);
// The folder set above ("" when none).
std::string onnxLibraryDirectory();

// One ONNX Runtime session over a model's first input and first output.
class OnnxModelSession {
 public:
  // input_size: the adapter's input (channels, rows, cols); the model's first
  // input must hold as many floats. library_directory: the folder of the
  // runtime library when the settings name none ("" for the loader's search
  // path).
  OnnxModelSession(const char* model, std::size_t length, const Size& input_size,
                   const utils::InferenceSettings& settings, const std::string& library_directory);
  ~OnnxModelSession();
  OnnxModelSession(const OnnxModelSession&) = delete;
  OnnxModelSession& operator=(const OnnxModelSession&) = delete;

  // Runs the model on input (channels * rows * cols floats, in the model's
  // order) and writes outputCount() floats to output.
  void run(const float* input, float* output);

  const std::vector<std::int64_t>& inputDims() const { return _input_dims; }
  const std::vector<std::int64_t>& outputDims() const { return _output_dims; }
  std::int64_t outputCount() const { return _output_count; }

 private:
  void check(OrtStatus* status) const;
  void release() noexcept;

  std::uint64_t _input_channels;
  std::uint64_t _input_rows;
  std::uint64_t _input_cols;
  const OrtApi* _api = nullptr;
  char* _input_name = nullptr;
  std::vector<std::int64_t> _input_dims;
  char* _output_name = nullptr;
  std::vector<std::int64_t> _output_dims;
  std::int64_t _output_count = 0;
  OrtSession* _session = nullptr;
  OrtSessionOptions* _session_options = nullptr;
  OrtAllocator* _allocator = nullptr;
  OrtMemoryInfo* _memory_info = nullptr;
};

class AdapterONNX : public Module {
 public:
  // Reads the sizes, an int32 length and that many bytes of ONNX model.
  AdapterONNX(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);
  ~AdapterONNX() override;

  // The rolling hash that identifies an embedded model.
  static std::int32_t modelHash(const unsigned char* bytes, std::size_t length);

 protected:
  void forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) override;

 private:
  std::unique_ptr<OnnxModelSession> _session;
  std::shared_ptr<std::mutex> _mutex;
};

}  // namespace cnn
}  // namespace nyx
