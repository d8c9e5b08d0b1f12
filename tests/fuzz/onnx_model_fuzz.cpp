// ONNX model bytes through the ONNX Runtime session adapter: the runtime
// parses the model; the adapter then reads and checks the input and output
// descriptions (tensor kinds, element types, shapes) and sizes its buffers
// from them. One inference with zero inputs follows when every input has a
// fixed shape of at most 16384 values.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "data/context.hpp"
#include "inference/onnx_runtime_inference_session.hpp"

namespace {
constexpr std::int64_t kMaxValues = 1 << 14;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string model(reinterpret_cast<const char*>(data), size);
  model.push_back('\0');  // a non-empty buffer even for an empty input
  try {
    nyx::data::context::v2::Context config;
    config["library_path"] = std::string(LUMIVEX_FUZZ_ORT_DIR);
    config["model_buffer"] = &model[0];
    config["model_buffer_size"] = static_cast<unsigned long>(size);
    config["use_tensorrt"] = false;
    config["use_cuda"] = false;
    nyx::inference::OnnxRuntimeInferenceSession session(config);
    std::vector<std::vector<char>> buffers;
    std::vector<void*> inputs;
    const auto& shapes = session.inputShapes();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      std::int64_t count = 1;
      for (std::int64_t d : shapes[i]) {
        if (d <= 0 || d > kMaxValues) return 0;
        count *= d;
        if (count > kMaxValues) return 0;
      }
      const std::int64_t bytes = session.inputByteCount(i);
      if (bytes <= 0 || bytes > 16 * kMaxValues) return 0;
      buffers.emplace_back(static_cast<std::size_t>(bytes), '\0');
      inputs.push_back(buffers.back().data());
    }
    session.infer(inputs);
  } catch (const std::exception&) {
  }
  return 0;
}
