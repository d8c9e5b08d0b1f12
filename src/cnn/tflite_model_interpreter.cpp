/*
 * Wraps one TensorFlow Lite interpreter built over a shared ModelBuffer, which it keeps alive; the
 * buffer's reporter text is attached to every TFLite failure. Construction builds the interpreter
 * and allocates its tensors. resize may then change the single input's shape and reallocate, and
 * run copies the input in, invokes the model and hands the outputs to packOutputs. After the
 * constructor's and resize's allocations, the arena tensors are checked against kMaxTensorBytes
 * and the output shapes are stored, so outputShapes follows the latest allocation. packOutputs and
 * elementCount work without an interpreter.
 */
#include "cnn/tflite_model_interpreter.hpp"

#include <cstring>

#include <tensorflow/lite/interpreter.h>
#include <tensorflow/lite/interpreter_builder.h>
#include <tensorflow/lite/kernels/register.h>

#include "cnn/tflite_model_buffer.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace cnn {
namespace tflite_adapter_details {

namespace {

// The interpreter's output dimensions and data pointers, paired by index.
struct Outputs {
  Shapes shapes;
  std::vector<const float*> data;
};

// The interpreter's outputs, in order: every index must name a float32
// tensor, and there must be at least one. With data, every output must hold
// the elements its dimensions name (after an invocation).
Outputs collectOutputs(const tflite::Interpreter& interpreter, bool with_data) {
  Outputs outputs;
  // Each index is checked against the tensor count before tensor() is asked, so a malformed output
  // list fails with 0xd2964b7f instead of an out-of-range lookup.
  for (const int index : interpreter.outputs()) {
    const TfLiteTensor* tensor =
        index >= 0 && static_cast<std::size_t>(index) < interpreter.tensors_size()
            ? interpreter.tensor(index)
            : nullptr;
    NYX_ASSERT_ANON(tensor != nullptr, 0xd2964b7f);
    NYX_ASSERT_ANON(tensor->type == kTfLiteFloat32, 0x0687428b);
    std::vector<std::int32_t> shape;
    // A tensor without dims yields an empty shape, which packOutputs later rejects.
    if (tensor->dims) shape.assign(tensor->dims->data, tensor->dims->data + tensor->dims->size);
    // Data is checked only after an invocation, because construction and resize want only the
    // shapes; a count of 0, from a zero or negative dimension, needs no data.
    if (with_data) {
      const std::uint64_t count = elementCount(shape);
      NYX_ASSERT_ANON(count == 0 || (tensor->data.f != nullptr &&
                                     tensor->bytes >= count * sizeof(float)),
                      0xd2964b7f);
    }
    outputs.shapes.push_back(std::move(shape));
    outputs.data.push_back(tensor->data.f);
  }
  NYX_ASSERT_T(!outputs.shapes.empty(), "output_tensors.size()", 0x6cc003ed);
  return outputs;
}

std::string reported(const tflite_common_details::ModelBuffer& buffer) { return buffer.errors(); }

void copyFloats(float* destination, const float* source, std::uint64_t count) {
  // memcpy requires valid pointers even for zero bytes, so an empty copy never reaches it and the
  // null data of an empty tensor can pass through.
  if (count > 0) std::memcpy(destination, source, count * sizeof(float));
}

}  // namespace

// An empty shape gives 1; [1, 2, 3] gives 6; any zero dimension gives 0, and so does a negative
// one, which returns at once.
std::uint64_t elementCount(const std::vector<std::int32_t>& shape) {
  std::uint64_t count = 1;
  for (const std::int32_t d : shape) {
    if (d < 0) return 0;
    count *= static_cast<std::uint64_t>(d);
  }
  return count;
}

// Adds up the bytes of the tensors the runtime places in its arena (read-write and persistent);
// other allocation types are not counted. The limit is checked after each tensor, so the check
// fails as soon as the running sum passes kMaxTensorBytes.
static void checkWorkingTensorBytes(const tflite::Interpreter& interpreter) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < interpreter.tensors_size(); ++i) {
    const TfLiteTensor* t = interpreter.tensor(static_cast<int>(i));
    if (t != nullptr && (t->allocation_type == kTfLiteArenaRw || t->allocation_type == kTfLiteArenaRwPersistent))
      bytes += t->bytes;
    NYX_ASSERT_ANON_D(bytes <= kMaxTensorBytes, 0x5e3a1c70,
                      "the model's tensors need more than " << kMaxTensorBytes << " bytes");
  }
}

ModelInterpreter::ModelInterpreter(std::shared_ptr<tflite_common_details::ModelBuffer> buffer,
                                   const utils::InferenceSettings& settings)
    : _model_buffer(std::move(buffer)) {
  // A null buffer is refused before model() would dereference it.
  NYX_ASSERT_ANON(_model_buffer != nullptr, 0xadf31f2c);
  {
    tflite::ops::builtin::BuiltinOpResolver resolver;
    tflite::InterpreterBuilder builder(_model_buffer->model(), resolver);
    // settings.num_threads goes to the builder; no other interpreter code shown here sets the
    // thread count.
    const TfLiteStatus status = builder(&_interpreter, settings.num_threads);
    NYX_ASSERT_ANON_D(status == kTfLiteOk && _interpreter != nullptr, 0x3b4105aa,
                      reported(*_model_buffer));
  }
  // The working tensors the model declares are checked before the runtime
  // allocates them, and again once it has sized them for their operators
  // (an operator may size its output from the model's data), so nothing
  // beyond the limit is ever written or read.
  checkWorkingTensorBytes(*_interpreter);
  NYX_ASSERT_ANON_D(_interpreter->AllocateTensors() == kTfLiteOk, 0x9797ced3,
                    reported(*_model_buffer));
  checkWorkingTensorBytes(*_interpreter);
  // Output data is not checked here, since nothing has run yet.
  _output_shapes = collectOutputs(*_interpreter, false).shapes;
}

ModelInterpreter::~ModelInterpreter() {
  // The interpreter reads the model of the buffer: it goes first.
  _interpreter.reset();
}

void ModelInterpreter::run(const Size& input_size, const float* input, const Size& output_size,
                           float* output) {
  const std::vector<int>& inputs = _interpreter->inputs();
  // Only models with exactly one input are accepted.
  NYX_ASSERT_ANON(inputs.size() == 1, 0x58d94b86);
  const int index = inputs[0];
  TfLiteTensor* tensor = index >= 0 && static_cast<std::size_t>(index) < _interpreter->tensors_size()
                             ? _interpreter->tensor(index)
                             : nullptr;
  NYX_ASSERT_ANON(tensor != nullptr, 0x90290467);
  NYX_ASSERT_ANON(tensor->type == kTfLiteFloat32, 0x632bf246);
  NYX_ASSERT_ANON(tensor->dims != nullptr && tensor->dims->size == 4, 0xffd9475e);
  const int* dims = tensor->dims->data;
  // The input must be NHWC with a batch of 1 and with H, W and C equal to input_size's rows, cols
  // and channels. A Tensor stores element (r, c, ch) at (r * cols + c) * channels + ch, which is
  // exactly NHWC order with batch 1, so the input is copied flat without reordering.
  NYX_ASSERT_ANON_D(dims[0] == 1, 0xbb2fa65d, "Need 1 channels. Get " << dims[0]);
  NYX_ASSERT_ANON_D(dims[1] >= 0 && static_cast<std::uint64_t>(dims[1]) == input_size.rows,
                    0x8f8a13dd, "Need " << input_size.rows << " rows. Get " << dims[1]);
  NYX_ASSERT_ANON_D(dims[2] >= 0 && static_cast<std::uint64_t>(dims[2]) == input_size.cols,
                    0xe3bdc300, "Need " << input_size.cols << " cols. Get " << dims[2]);
  NYX_ASSERT_ANON_D(dims[3] >= 0 && static_cast<std::uint64_t>(dims[3]) == input_size.channels,
                    0x1ef34bd5, "Need " << input_size.channels << " channels. Get " << dims[3]);
  // This is the same product as the tensor's dims, which the checks above made equal to
  // input_size.
  const std::uint64_t count = input_size.total();
  // The tensor holds what its dims say unless its allocation failed.
  NYX_ASSERT_ANON(count == 0 || (tensor->data.f != nullptr &&
                                 tensor->bytes >= count * sizeof(float)),
                  0x90290467);
  copyFloats(tensor->data.f, input, count);

  // An Invoke failure carries the reporter's collected text.
  NYX_ASSERT_ANON_D(_interpreter->Invoke() == kTfLiteOk, 0xa264a771, reported(*_model_buffer));

  // Outputs are read only now, after invocation, so their data is checked against their current
  // dimensions.
  const Outputs outputs = collectOutputs(*_interpreter, true);
  packOutputs(outputs.shapes, outputs.data, output_size, output);
}

void ModelInterpreter::resize(const Size& new_size, Shapes& shapes) {
  const std::vector<int>& inputs = _interpreter->inputs();
  NYX_ASSERT_ANON(inputs.size() == 1, 0x6ae56a37);
  // This is the largest int; TFLite takes the new dims as ints, so larger sizes are refused before
  // the casts below could wrap.
  constexpr std::uint64_t kMaxDim = 0x7fffffff;
  NYX_ASSERT_ANON_D(new_size.rows <= kMaxDim && new_size.cols <= kMaxDim &&
                        new_size.channels <= kMaxDim,
                    0x7d914cfb, reported(*_model_buffer));
  // The order is batch 1, rows, cols, channels: the NHWC layout that run checks.
  const std::vector<int> dims{1, static_cast<int>(new_size.rows), static_cast<int>(new_size.cols),
                              static_cast<int>(new_size.channels)};
  NYX_ASSERT_ANON_D(_interpreter->ResizeInputTensor(inputs[0], dims) == kTfLiteOk, 0x7d914cfb,
                    reported(*_model_buffer));
  // As in the constructor, the declared sizes are checked before allocation and again once the
  // runtime has sized the tensors.
  checkWorkingTensorBytes(*_interpreter);
  NYX_ASSERT_ANON_D(_interpreter->AllocateTensors() == kTfLiteOk, 0x8ae9aa86,
                    reported(*_model_buffer));
  checkWorkingTensorBytes(*_interpreter);
  _output_shapes = collectOutputs(*_interpreter, false).shapes;
  // The caller gets a copy of the refreshed shapes.
  shapes = _output_shapes;
}

void packOutputs(const Shapes& shapes, const std::vector<const float*>& data,
                 const Size& output_size, float* output) {
  // Every output must have a batch dimension of 1, whichever packing then applies.
  const std::size_t n = shapes.size();
  for (const auto& s : shapes)
    NYX_ASSERT_ANON_D(!s.empty() && s[0] == 1, 0x5de9a5b1, "Batch dimension must be 1");

  const std::uint64_t C = output_size.channels;
  const std::uint64_t H = output_size.rows;
  const std::uint64_t W = output_size.cols;
  const std::uint64_t total = output_size.total();
  // Compares a possibly negative TFLite dimension with an unsigned size without letting a negative
  // value wrap into a match.
  auto is = [](std::int32_t dim, std::uint64_t value) {
    return dim >= 0 && static_cast<std::uint64_t>(dim) == value;
  };

  if (n == 1) {
    const auto& s = shapes[0];
    const std::uint64_t e = elementCount(s);
    switch (s.size()) {
      // Shape [1, C] fits only a 1 x 1 output: output_size (10, 1, 1) needs [1, 10], and since
      // total then equals e, the copy stays inside both.
      case 2:
        NYX_ASSERT_ANON(H == 1, 0x37d4a514);
        NYX_ASSERT_ANON(W == 1, 0x3e54408a);
        NYX_ASSERT_ANON(is(s[1], C * H), 0xcf724696);
        break;
      // Rank 3 needs a last dimension of 6, and only the first total floats are copied, so the
      // model output may hold more than the engine takes; [1, 100, 6] holds 600 and serves any
      // total up to 600.
      case 3:
        NYX_ASSERT_ANON(s[2] == 6, 0x8f771228);
        // Only the output's own elements can be copied.
        NYX_ASSERT_ANON_D(total <= e, 0x4d1e8a37,
                          "Need " << total << " floats. Output has " << e);
        break;
      // Rank 4 must be exactly [1, H, W, C], so total equals e.
      case 4:
        NYX_ASSERT_ANON(is(s[1], H), 0x0594279e);
        NYX_ASSERT_ANON(is(s[2], W), 0xc7b58ddd);
        NYX_ASSERT_ANON(is(s[3], C), 0x3cfe46f4);
        break;
      // Any other rank, 1 or above 4, fails.
      default:
        NYX_ASSERT_ANON(false, 0x6bb870cb);
    }
    copyFloats(output, data[0], total);
    return;
  }

  // Two rank-4 outputs whose second and third dimensions are 1 are concatenated when their counts
  // fill the output exactly: [1, 1, 1, 3] and [1, 1, 1, 5] fill a total of 8 as three floats, then
  // five.
  if (n == 2 && shapes[0].size() == 4 && shapes[1].size() == 4) {
    const auto& s0 = shapes[0];
    const auto& s1 = shapes[1];
    const std::uint64_t e0 = elementCount(s0);
    const std::uint64_t e1 = elementCount(s1);
    NYX_ASSERT_ANON(s0[1] == 1 && s1[1] == 1 && s0[2] == 1 && s1[2] == 1 && total == e0 + e1,
                    0x3db4df1a);
    copyFloats(output, data[0], e0);
    copyFloats(output + e0, data[1], e1);
    return;
  }

  // This fallback covers every other case, including two outputs that are not both rank 4. Shapes
  // [1, 3] and [1, 2, 2] need 2 + 3 + 4 = 9 floats: the output starts 3, 4, then holds three
  // floats and four floats, and anything after the ninth float is left as it was.
  std::uint64_t needed = n;
  for (const auto& s : shapes) needed += elementCount(s);
  NYX_ASSERT_ANON_D(needed <= total, 0x2b6f90c5,
                    "Need " << needed << " floats. Output holds " << total);
  float* at = output;
  for (const auto& s : shapes) *at++ = static_cast<float>(elementCount(s));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t e = elementCount(shapes[i]);
    copyFloats(at, data[i], e);
    at += e;
  }
}

}  // namespace tflite_adapter_details
}  // namespace cnn
}  // namespace nyx
