#pragma once
// One TensorFlow Lite interpreter over a model buffer, and the packing of the
// model's outputs into the engine's single output tensor.

#include <cstdint>
#include <memory>
#include <vector>

#include <tensorflow/lite/interpreter.h>

#include "cnn/tensor.hpp"

namespace nyx {
namespace utils {
struct InferenceSettings;
}  // namespace utils

namespace cnn {
namespace tflite_common_details {
class ModelBuffer;
}  // namespace tflite_common_details

namespace tflite_adapter_details {

using Shapes = std::vector<std::vector<std::int32_t>>;

// The most bytes the working tensors of one model may need together (1 GiB).
constexpr std::uint64_t kMaxTensorBytes = std::uint64_t(1) << 30;

// Held by shared pointers. Not synchronised: the adapter serialises runs.
class ModelInterpreter {
 public:
  // Builds the interpreter with settings.num_threads threads and allocates
  // its tensors. Errors: null buffer 0xadf31f2c; build 0x3b4105aa; working
  // tensors beyond kMaxTensorBytes, as declared or as sized for their
  // operators, 0x5e3a1c70 (also from resize);
  // allocation 0x9797ced3 (both with TFLite's messages); outputs as in run.
  ModelInterpreter(std::shared_ptr<tflite_common_details::ModelBuffer> buffer,
                   const utils::InferenceSettings& settings);
  ~ModelInterpreter();
  ModelInterpreter(const ModelInterpreter&) = delete;
  ModelInterpreter& operator=(const ModelInterpreter&) = delete;

  // Copies input_size.total() floats into the model's single [1, H, W, C]
  // input, invokes the model and packs its outputs into output_size.total()
  // floats at output (see packOutputs).
  void run(const Size& input_size, const float* input, const Size& output_size, float* output);

  // Resizes the single input to [1, H, W, C] of new_size and reallocates;
  // shapes receives the outputs' dimensions.
  void resize(const Size& new_size, Shapes& shapes);

  // Output dimensions as of the last allocation.
  const Shapes& outputShapes() const { return _output_shapes; }

 private:
  Shapes _output_shapes;
  std::shared_ptr<tflite_common_details::ModelBuffer> _model_buffer;
  std::unique_ptr<tflite::Interpreter> _interpreter;
};

// Packs n model outputs (dimensions shapes[i], data[i] holding the product of
// those dimensions) into output, which holds output_size.total() floats:
//  - one output of 2, 3 or 4 dimensions that matches output_size: copied as is;
//  - two outputs of shape [1, 1, 1, k]: one after the other;
//  - otherwise the n element counts as floats, then every output's data in
//    order. The output must hold all of it.
// Never writes beyond output_size.total() floats nor reads beyond an output.
void packOutputs(const Shapes& shapes, const std::vector<const float*>& data,
                 const Size& output_size, float* output);

// Product of the dimensions (0 for a negative dimension).
std::uint64_t elementCount(const std::vector<std::int32_t>& shape);

}  // namespace tflite_adapter_details
}  // namespace cnn
}  // namespace nyx
