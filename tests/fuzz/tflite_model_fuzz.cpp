// TFLite model bytes through the network file's TFLite adapter: the first 12
// bytes give the record's declared input and output sizes (six 16-bit
// values, channels, rows, cols each), the rest is the model. The adapter
// verifies the flat buffer, builds the interpreter and checks the model's
// input and outputs against the record; a forward pass follows when both
// tensors are small.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "cnn/adapter_tflite.hpp"
#include "cnn/module.hpp"
#include "support/tflite_model_writer.hpp"
#include "utils/binary_io.hpp"
#include "utils/inference_settings.hpp"

namespace {
constexpr std::uint64_t kMaxValues = 1u << 14;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  std::uint64_t dims[6];
  for (int i = 0; i < 6; ++i) dims[i] = std::uint64_t(data[2 * i]) | (std::uint64_t(data[2 * i + 1]) << 8);
  const lumivex_test::tflite_models::Bytes model(data + 12, data + size);
  try {
    std::istringstream in(lumivex_test::tflite_models::adapterRecord(dims[0], dims[1], dims[2], dims[3], dims[4],
                                                                     dims[5], model));
    nyx::utils::binaryio::bifstream stream(in);
    nyx::utils::InferenceSettings settings;
    nyx::cnn::AdapterTFLite adapter(stream, settings);
    if (adapter.input_size().total() > kMaxValues || adapter.output_size().total() > kMaxValues) return 0;
    nyx::cnn::Tensor input, output;
    nyx::cnn::allocateAlignedFloats(input, adapter.input_size(), nullptr);
    for (std::uint64_t i = 0; i < input.size().total(); ++i) input.data()[i] = 0.125f * static_cast<float>(i % 9);
    nyx::cnn::BufferPool pool;
    adapter.forward(input, output, &pool);
  } catch (const std::exception&) {
  }
  return 0;
}
