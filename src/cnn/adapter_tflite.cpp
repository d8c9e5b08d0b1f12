/*
 * Loads a TFLite model record from a network stream and verifies four stored check values against
 * the model bytes. The bytes are kept in a shared ModelBuffer. Each forward or resize call gets an
 * interpreter for the model buffer, settings and pool from getModelInterpreter. Forward runs the
 * interpreter under a mutex held through a shared_ptr, so copies of the adapter share one lock. A
 * static registration binds the adapter_tflite label to the reader.
 */
#include "cnn/adapter_tflite.hpp"

#include <algorithm>
#include <stdexcept>

#include "cnn/network_labels.hpp"
#include "cnn/network_reader.hpp"
#include "cnn/tflite_interpreters_cache.hpp"
#include "cnn/tflite_model_buffer.hpp"
#include "cnn/tflite_model_interpreter.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/integrity_constants.hpp"

namespace nyx {
namespace cnn {

namespace {

// length bytes of the stream, read in pieces so that a length the stream
// cannot deliver costs no more memory than the bytes it has.
std::vector<char> readModelBytes(utils::binaryio::bifstream& stream, std::int32_t length) {
  // A negative length fails with the same exception that std::vector raises for an oversized
  // request.
  if (length < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  constexpr std::size_t kPiece = std::size_t(1) << 20;
  std::vector<char> bytes;
  std::size_t done = 0;
  const std::size_t size = static_cast<std::size_t>(length);
  // Growing by 1 MiB pieces and stopping once the stream fails bounds the memory to one piece
  // beyond what the stream delivered. Example: a length of 3 MiB with 1.5 MiB available stops
  // after the second piece, leaving a 2 MiB vector.
  while (done < size && stream.good()) {
    const std::size_t piece = std::min(kPiece, size - done);
    bytes.resize(done + piece);
    stream.read(bytes.data() + done, piece);
    done += piece;
  }
  return bytes;
}

cv::Ptr<Module> readAdapterTFLite(utils::binaryio::bifstream& stream,
                                  const utils::InferenceSettings& settings, std::int32_t) {
  // The trailing int32 argument is ignored.
  return cv::Ptr<Module>(new AdapterTFLite(stream, settings));
}

const ModuleReaderRegistration registration(labels::adapter_tflite, &readAdapterTFLite);

}  // namespace

AdapterTFLite::AdapterTFLite(utils::binaryio::bifstream& stream,
                             const utils::InferenceSettings& settings)
    : _mutex(std::make_shared<std::mutex>()), _settings(settings) {
  // The record order is fixed: the size record, then the length, the model bytes, and the four
  // check values.
  loadSizes(stream);
  const std::int32_t length = utils::binaryio::loadIntBin(stream);
  const std::vector<char> bytes = readModelBytes(stream, length);

  // The check values are computed over the bytes actually read, then compared with the four ints
  // that follow them in the stream.
  const auto expected = utils::integrity::tfliteCheckValues(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::uint32_t values[4];
  for (auto& v : values) v = static_cast<std::uint32_t>(utils::binaryio::loadIntBin(stream));
  NYX_ASSERT_ANON(values[0] == expected.h[0], 0xe1526d2e);
  NYX_ASSERT_ANON(values[1] == expected.h[1], 0xbacf1016);
  NYX_ASSERT_ANON(values[2] == expected.h[2], 0x3ab64359);
  NYX_ASSERT_ANON(values[3] == expected.h[3], 0x8c529849);
  // The four check values are mixed into _mini_hash by XOR.
  _mini_hash ^= static_cast<std::int32_t>(values[0] ^ values[1] ^ values[2] ^ values[3]);

  _model_buffer = std::make_shared<tflite_common_details::ModelBuffer>(bytes);
}

AdapterTFLite::~AdapterTFLite() = default;

// The output is sized from _output_size, which resize_input_impl sets.
void AdapterTFLite::forward_impl(const Tensor& input, Tensor& output, BufferPool* pool) {
  std::shared_ptr<tflite_adapter_details::ModelInterpreter> interpreter =
      tflite_adapter_details::getModelInterpreter(_model_buffer, _settings, pool);
  allocateAlignedFloats(output, _output_size, pool);
  {
    std::lock_guard<std::mutex> lock(*_mutex);
    interpreter->run(_input_size, input.data(), _output_size, output.data());
  }
}

void AdapterTFLite::resize_input_impl(const Size& new_input_size,
                                      std::vector<std::vector<std::int32_t>>& output_shapes,
                                      BufferPool* pool) {
  std::shared_ptr<tflite_adapter_details::ModelInterpreter> interpreter =
      tflite_adapter_details::getModelInterpreter(_model_buffer, _settings, pool);
  // When the size is unchanged, the interpreter is not resized; only its current output shapes are
  // refreshed.
  if (new_input_size == _input_size) {
    _output_shapes = interpreter->outputShapes();
  } else {
    interpreter->resize(new_input_size, _output_shapes);
    _input_size = new_input_size;
  }
  output_shapes = _output_shapes;
  // Example: two outputs with 4 and 2 elements give 2 + 4 + 2 = 8, so Size(8, 1, 1).
  std::uint64_t total = output_shapes.size();
  for (const auto& shape : output_shapes) total += tflite_adapter_details::elementCount(shape);
  _output_size = Size(total, 1, 1);
}

}  // namespace cnn
}  // namespace nyx
