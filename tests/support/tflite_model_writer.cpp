/*
 * Builds small single-subgraph TFLite models in memory with the FlatBuffers builder of the TFLite
 * schema, and frames them into adapter records. Each public writer creates a ModelBuilder, adds
 * tensors (constants get their own buffers) and then operators that refer to tensors by index, and
 * calls finish once with the input and output tensor indices to get the bytes. layerListModel does
 * the same from a line-based text, keeping a map from its ids to model tensor indices. The record
 * writers put little-endian 32-bit words around the model bytes and append check values computed
 * over them.
 */
#include "support/tflite_model_writer.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include <tensorflow/lite/schema/schema_generated.h>

#include "support/test_paths.hpp"
#include "utils/integrity_constants.hpp"

namespace lumivex_test {
namespace tflite_models {

namespace {

namespace fb = flatbuffers;

// Collects the parts of one subgraph model and finishes the flat buffer.
class ModelBuilder {
 public:
  // Buffer 0 is an empty buffer that every tensor without data points to, so constant buffers are
  // numbered from 1.
  ModelBuilder() { _buffers.push_back(tflite::CreateBuffer(_fbb)); }  // buffer 0: none

  // A tensor; with data, a constant tensor with its own buffer.
  int tensor(const Shape& shape, tflite::TensorType type, const void* data = nullptr,
             std::size_t bytes = 0) {
    std::uint32_t buffer = 0;
    if (data) {
      // Aligns the constant's bytes to 16; the new buffer's index is the count before the push,
      // e.g. 1 for the first constant.
      _fbb.ForceVectorAlignment(bytes, 1, 16);
      auto vec = _fbb.CreateVector(static_cast<const std::uint8_t*>(data), bytes);
      buffer = static_cast<std::uint32_t>(_buffers.size());
      _buffers.push_back(tflite::CreateBuffer(_fbb, vec));
    }
    // Tensors are named t0, t1, ... by position, and that position is the index returned and used
    // by op and finish.
    auto name = _fbb.CreateString("t" + std::to_string(_tensors.size()));
    auto dims = _fbb.CreateVector(shape);
    _tensors.push_back(tflite::CreateTensor(_fbb, dims, type, buffer, name));
    return static_cast<int>(_tensors.size() - 1);
  }
  int floats(const Shape& shape, const std::vector<float>& values) {
    return tensor(shape, tflite::TensorType_FLOAT32, values.data(), values.size() * sizeof(float));
  }
  int ints(const Shape& shape, const std::vector<std::int32_t>& values) {
    return tensor(shape, tflite::TensorType_INT32, values.data(),
                  values.size() * sizeof(std::int32_t));
  }

  // Operators are listed in call order, which TFLite runs them in, so an operator must be added
  // after the one producing its inputs.
  void op(tflite::BuiltinOperator code, const std::vector<int>& inputs,
          const std::vector<int>& outputs,
          tflite::BuiltinOptions options_type = tflite::BuiltinOptions_NONE,
          fb::Offset<void> options = 0, const std::string& custom = "") {
    const std::uint32_t index = opcode(code, custom);
    auto in = _fbb.CreateVector(inputs);
    auto out = _fbb.CreateVector(outputs);
    _operators.push_back(tflite::CreateOperator(_fbb, index, in, out, options_type, options));
  }

  fb::FlatBufferBuilder& fbb() { return _fbb; }

  // FlatBuffers builds children before the tables that refer to them, so the vectors, subgraph and
  // code list are made here after every tensor and operator; the model has schema version 3 and
  // one subgraph named main, and the bytes are copied out of the builder.
  Bytes finish(const std::vector<int>& inputs, const std::vector<int>& outputs) {
    auto tensors = _fbb.CreateVector(_tensors);
    auto in = _fbb.CreateVector(inputs);
    auto out = _fbb.CreateVector(outputs);
    auto ops = _fbb.CreateVector(_operators);
    auto name = _fbb.CreateString("main");
    auto subgraph = tflite::CreateSubGraph(_fbb, tensors, in, out, ops, name);
    auto subgraphs = _fbb.CreateVector(std::vector<fb::Offset<tflite::SubGraph>>{subgraph});
    auto codes = _fbb.CreateVector(_codes);
    auto description = _fbb.CreateString("lumivex test model");
    auto buffers = _fbb.CreateVector(_buffers);
    auto model = tflite::CreateModel(_fbb, 3, codes, subgraphs, description, buffers);
    tflite::FinishModelBuffer(_fbb, model);
    const char* p = reinterpret_cast<const char*>(_fbb.GetBufferPointer());
    return Bytes(p, p + _fbb.GetSize());
  }

 private:
  // One operator code per distinct pair of built-in code and custom name, keyed e.g. "3/" for code
  // 3 without a name, so repeated operators of one kind share an index.
  std::uint32_t opcode(tflite::BuiltinOperator code, const std::string& custom) {
    const std::string key = std::to_string(static_cast<int>(code)) + "/" + custom;
    auto it = _code_index.find(key);
    if (it != _code_index.end()) return it->second;
    auto custom_code = custom.empty() ? fb::Offset<fb::String>() : _fbb.CreateString(custom);
    // The old int8 field holds codes below 127 and 127 for every larger one; the full code goes in
    // builtin_code, with operator version 1.
    const auto deprecated = static_cast<std::int8_t>(code < 127 ? code : 127);
    _codes.push_back(tflite::CreateOperatorCode(_fbb, deprecated, custom_code, 1, code));
    const auto index = static_cast<std::uint32_t>(_codes.size() - 1);
    _code_index[key] = index;
    return index;
  }

  fb::FlatBufferBuilder _fbb;
  std::vector<fb::Offset<tflite::Buffer>> _buffers;
  std::vector<fb::Offset<tflite::Tensor>> _tensors;
  std::vector<fb::Offset<tflite::OperatorCode>> _codes;
  std::vector<fb::Offset<tflite::Operator>> _operators;
  std::map<std::string, std::uint32_t> _code_index;
};

// Element count of a shape, 1 for an empty shape; e.g. {1, 2, 2, 3} gives 12.
std::int32_t product(const Shape& s) {
  std::int32_t p = 1;
  for (auto d : s) p *= d;
  return p;
}

// out = in + value (a constant of shape [1]).
void addConstant(ModelBuilder& b, int in, int out, float value) {
  // The [1] constant broadcasts over every element of in.
  const int c = b.floats({1}, {value});
  auto options = tflite::CreateAddOptions(b.fbb()).Union();
  b.op(tflite::BuiltinOperator_ADD, {in, c}, {out}, tflite::BuiltinOptions_AddOptions, options);
}

// Writes the low 32 bits little-endian whatever the host order, e.g. 0x01020304 as the bytes 04 03
// 02 01.
void writeInt(std::ostream& out, std::int32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  out.write(reinterpret_cast<const char*>(b), 4);
}

// A size list is the label word, the count 3, then the three sizes, each cut to 32 bits.
void writeSizes(std::ostream& out, const std::uint64_t size[3]) {
  writeInt(out, 0x2f804150);  // size list label
  writeInt(out, 3);
  for (int i = 0; i < 3; ++i) writeInt(out, static_cast<std::int32_t>(size[i]));
}

}  // namespace

// Each output is a fully connected layer over the flattened input with all weights 1, so element i
// is its base + i + the input's sum; outputs not of shape [1, n] go through a reshape.
Bytes sumModel(const Shape& input_shape, const std::vector<Shape>& output_shapes,
               std::vector<float> bases) {
  ModelBuilder b;
  const int input = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  // k is the number of input values per batch row, which the [n, k] weights must match; e.g. input
  // {1, 2, 2, 3} gives k = 12.
  const std::int32_t k = input_shape.empty() ? 1 : product(input_shape) / input_shape[0];
  std::vector<int> outputs;
  for (std::size_t o = 0; o < output_shapes.size(); ++o) {
    const Shape& shape = output_shapes[o];
    const std::int32_t n = product(shape);
    // Without a given base, output o starts at 100 (o + 1): for sum_3_5 the second output has
    // biases 200 to 204.
    const float base = o < bases.size() ? bases[o] : 100.0f * static_cast<float>(o + 1);
    std::vector<float> bias(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) bias[i] = base + static_cast<float>(i);
    const int weights = b.floats({n, k}, std::vector<float>(static_cast<std::size_t>(n * k), 1.0f));
    const int biases = b.floats({n}, bias);
    // A [1, n] output is the fully connected result itself; e.g. {1, 512} skips the reshape, while
    // {1, 4, 6} is reshaped from [1, 24].
    const bool flat = shape.size() == 2 && shape[0] == 1;
    const int fc_out = b.tensor({1, n}, tflite::TensorType_FLOAT32);
    auto fc_options = tflite::CreateFullyConnectedOptions(b.fbb()).Union();
    b.op(tflite::BuiltinOperator_FULLY_CONNECTED, {input, weights, biases}, {fc_out},
         tflite::BuiltinOptions_FullyConnectedOptions, fc_options);
    if (flat) {
      outputs.push_back(fc_out);
      continue;
    }
    // The reshape gets its target both as an int32 tensor input and in its options.
    const int shape_tensor = b.ints({static_cast<std::int32_t>(shape.size())}, shape);
    const int out = b.tensor(shape, tflite::TensorType_FLOAT32);
    auto new_shape = b.fbb().CreateVector(shape);
    auto options = tflite::CreateReshapeOptions(b.fbb(), new_shape).Union();
    b.op(tflite::BuiltinOperator_RESHAPE, {fc_out, shape_tensor}, {out},
         tflite::BuiltinOptions_ReshapeOptions, options);
    outputs.push_back(out);
  }
  return b.finish({input}, outputs);
}

// Each output adds its own scalar constant to the same input, so output k is input + (k + 1) in
// the input's shape.
Bytes addModel(const Shape& input_shape, int n_outputs) {
  ModelBuilder b;
  const int input = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  std::vector<int> outputs;
  for (int k = 0; k < n_outputs; ++k) {
    const int out = b.tensor(input_shape, tflite::TensorType_FLOAT32);
    addConstant(b, input, out, static_cast<float>(k + 1));
    outputs.push_back(out);
  }
  return b.finish({input}, outputs);
}

Bytes channelBiasModel(const Shape& input_shape) {
  ModelBuilder b;
  const int input = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  const std::int32_t channels = input_shape.back();
  std::vector<float> bias;
  // Bias 1 to C over the last axis, e.g. {1, 2, 3} for C = 3, broadcast over height and width.
  for (std::int32_t c = 0; c < channels; ++c) bias.push_back(static_cast<float>(c + 1));
  const int c = b.floats({channels}, bias);
  const int out = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  auto options = tflite::CreateAddOptions(b.fbb()).Union();
  b.op(tflite::BuiltinOperator_ADD, {input, c}, {out}, tflite::BuiltinOptions_AddOptions, options);
  return b.finish({input}, {out});
}

Bytes twoInputsModel(const Shape& input_shape) {
  ModelBuilder b;
  const int a = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  const int c = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  const int out = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  auto options = tflite::CreateAddOptions(b.fbb()).Union();
  b.op(tflite::BuiltinOperator_ADD, {a, c}, {out}, tflite::BuiltinOptions_AddOptions, options);
  // Both tensors are model inputs, in the order a, then c.
  return b.finish({a, c}, {out});
}

Bytes intOutputModel(const Shape& input_shape) {
  ModelBuilder b;
  const int input = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  const int out = b.tensor(input_shape, tflite::TensorType_INT32);
  // CAST takes no options, so none are passed.
  b.op(tflite::BuiltinOperator_CAST, {input}, {out});
  return b.finish({input}, {out});
}

Bytes intInputModel(const Shape& input_shape) {
  ModelBuilder b;
  const int input = b.tensor(input_shape, tflite::TensorType_INT32);
  const int out = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  b.op(tflite::BuiltinOperator_CAST, {input}, {out});
  return b.finish({input}, {out});
}

Bytes gatherModel() {
  ModelBuilder b;
  const int input = b.tensor({1, 1, 1, 1}, tflite::TensorType_FLOAT32);
  const int index = b.tensor({1, 1, 1, 1}, tflite::TensorType_INT32);
  // The float input is cast to int32 to serve as the index into the table.
  b.op(tflite::BuiltinOperator_CAST, {input}, {index});
  const int table = b.floats({4}, {10.0f, 20.0f, 30.0f, 40.0f});
  const int out = b.tensor({1, 1, 1, 1}, tflite::TensorType_FLOAT32);
  // Gather along axis 0 of the four-value table, so an input of 2.0 gives 30.
  auto options = tflite::CreateGatherOptions(b.fbb(), 0).Union();
  b.op(tflite::BuiltinOperator_GATHER, {table, index}, {out},
       tflite::BuiltinOptions_GatherOptions, options);
  return b.finish({input}, {out});
}

Bytes unallocatableModel(const Shape& input_shape) {
  ModelBuilder b;
  const int input = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  // One value more than the input's channels, e.g. 4 for C = 3, so the shapes cannot broadcast.
  const std::int32_t bad = input_shape.back() + 1;
  const int c = b.floats({bad}, std::vector<float>(static_cast<std::size_t>(bad), 1.0f));
  const int out = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  auto options = tflite::CreateAddOptions(b.fbb()).Union();
  b.op(tflite::BuiltinOperator_ADD, {input, c}, {out}, tflite::BuiltinOptions_AddOptions, options);
  return b.finish({input}, {out});
}

Bytes customOpModel(const Shape& input_shape) {
  ModelBuilder b;
  const int input = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  const int out = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  // CUSTOM with a name gets its own operator code carrying that name.
  b.op(tflite::BuiltinOperator_CUSTOM, {input}, {out}, tflite::BuiltinOptions_NONE, 0,
       "LumivexNoSuchOp");
  return b.finish({input}, {out});
}

Bytes noOutputsModel(const Shape& input_shape) {
  ModelBuilder b;
  const int input = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  const int out = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  addConstant(b, input, out, 1.0f);
  // The addition stays in the graph, but the subgraph lists no outputs.
  return b.finish({input}, {});
}

Bytes convolutionModel(int n, int ic, int oc, int k, int stride, const std::vector<float>& weights,
                       const std::vector<float>& bias) {
  ModelBuilder b;
  const int input = b.tensor({1, n, n, ic}, tflite::TensorType_FLOAT32);
  std::vector<float> filter(static_cast<std::size_t>(oc) * k * k * ic);
  // Moves weight (o, c, i, j) from ((o ic + c) k + i) k + j in the given order to ((o k + i) k +
  // j) ic + c in TFLite's [oc][k][k][ic].
  for (int o = 0; o < oc; ++o)
    for (int c = 0; c < ic; ++c)
      for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j)
          filter[((static_cast<std::size_t>(o) * k + i) * k + j) * ic + c] =
              weights[((static_cast<std::size_t>(o) * ic + c) * k + i) * k + j];
  const int w = b.floats({oc, k, k, ic}, filter);
  const int bias_tensor = b.floats({oc}, bias);
  // SAME padding gives n / stride rounded up, e.g. 3 for n = 5 and stride 2.
  const int out_n = (n + stride - 1) / stride;
  const int out = b.tensor({1, out_n, out_n, oc}, tflite::TensorType_FLOAT32);
  auto options = tflite::CreateConv2DOptions(b.fbb(), tflite::Padding_SAME, stride, stride).Union();
  b.op(tflite::BuiltinOperator_CONV_2D, {input, w, bias_tensor}, {out}, tflite::BuiltinOptions_Conv2DOptions,
       options);
  return b.finish({input}, {out});
}

Bytes pyramidHeadsModel(const Shape& input_shape, const std::vector<std::int32_t>& steps,
                        const std::vector<PointwiseHead>& heads, const std::vector<std::int32_t>& network_order) {
  // Needs a 4-D input, three heads per level and one network_order entry per head.
  if (input_shape.size() != 4 || heads.size() != 3 * steps.size() || network_order.size() != heads.size())
    throw std::runtime_error("pyramidHeadsModel: inconsistent arguments");
  ModelBuilder b;
  const int channels = input_shape[3];
  const int input = b.tensor(input_shape, tflite::TensorType_FLOAT32);
  std::vector<int> head_outputs;
  for (std::size_t level = 0; level < steps.size(); ++level) {
    const int s = steps[level];
    // VALID pooling with window and stride s keeps size / s rounded down, e.g. 10 with s = 4 gives
    // (10 - 4) / 4 + 1 = 2.
    const int h = input_shape[1] / s;
    const int w = input_shape[2] / s;
    const int pooled = b.tensor({1, h, w, channels}, tflite::TensorType_FLOAT32);
    b.op(tflite::BuiltinOperator_AVERAGE_POOL_2D, {input}, {pooled}, tflite::BuiltinOptions_Pool2DOptions,
         tflite::CreatePool2DOptions(b.fbb(), tflite::Padding_VALID, s, s, s, s).Union());
    for (int k = 0; k < 3; ++k) {
      const PointwiseHead& head = heads[3 * level + static_cast<std::size_t>(k)];
      const int oc = static_cast<int>(head.bias.size());
      // Each head must hold oc × channels weights, which the [oc, 1, 1, channels] filter reads as
      // weights[o][c].
      if (head.weights.size() != static_cast<std::size_t>(oc * channels))
        throw std::runtime_error("pyramidHeadsModel: weights are not channels x outputs");
      const int filter = b.floats({oc, 1, 1, channels}, head.weights);
      const int bias = b.floats({oc}, head.bias);
      const int out = b.tensor({1, h, w, oc}, tflite::TensorType_FLOAT32);
      b.op(tflite::BuiltinOperator_CONV_2D, {pooled, filter, bias}, {out}, tflite::BuiltinOptions_Conv2DOptions,
           tflite::CreateConv2DOptions(b.fbb(), tflite::Padding_VALID, 1, 1).Union());
      // head_outputs is filled in the order 3 L + k, the numbering network_order uses.
      head_outputs.push_back(out);
    }
  }
  std::vector<int> outputs;
  // at() throws for an order entry past the last head.
  for (std::int32_t head : network_order) outputs.push_back(head_outputs.at(static_cast<std::size_t>(head)));
  return b.finish({input}, outputs);
}

// Reads one layer per line, the kind first and then integer fields; each layer names ids made on
// earlier lines and records its tensor and shape under its own id, every shape [1, H, W, C] except
// the [1, rows, k] of reshape and concat.
Bytes layerListModel(const std::string& layers, const std::vector<float>& weights) {
  ModelBuilder b;
  std::map<int, int> tensors;  // layer list tensor -> model tensor
  std::map<int, Shape> shapes;
  std::vector<int> inputs, outputs;
  const auto fail = [](const std::string& line) { throw std::runtime_error("cannot build layer: " + line); };
  // Checks that an earlier line made the id, and returns the id itself rather than the model
  // tensor.
  const auto in = [&](int id, const std::string& line) {
    if (!tensors.count(id)) fail(line);
    return id;
  };
  const auto make = [&](int id, const Shape& shape) {
    tensors[id] = b.tensor(shape, tflite::TensorType_FLOAT32);
    shapes[id] = shape;
    return tensors[id];
  };
  // Copies count values from offset, failing when that range leaves weights.
  const auto slice = [&](long offset, long count, const std::string& line) {
    if (offset < 0 || count < 0 || static_cast<std::size_t>(offset + count) > weights.size()) fail(line);
    return std::vector<float>(weights.begin() + offset, weights.begin() + offset + count);
  };
  // A zero padding of an activation (top, left, bottom, right, channels after).
  const auto pad = [&](int from, int top, int left, int bottom, int right, int channels) {
    const Shape& s = shapes[from];
    // One (before, after) row per axis: none on batch, top and bottom on height, left and right on
    // width, and channels after the last channel.
    const int paddings = b.ints({4, 2}, {0, 0, top, bottom, left, right, 0, channels});
    // Pad results take negative ids, one below minus the number of shapes so far, so each pad's id
    // differs from every earlier pad's.
    const int id = -1 - static_cast<int>(shapes.size());
    const int out = make(id, {1, s[1] + top + bottom, s[2] + left + right, s[3] + channels});
    b.op(tflite::BuiltinOperator_PAD, {tensors[from], paddings}, {out}, tflite::BuiltinOptions_PadOptions,
         tflite::CreatePadOptions(b.fbb()).Union());
    return id;
  };
  std::istringstream text(layers);
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    // Blank lines are skipped.
    if (kind.empty()) continue;
    int out = 0, a = 0;
    if (kind == "input") {
      int h = 0, w = 0, c = 0;
      if (!(f >> out >> h >> w >> c)) fail(line);
      inputs.push_back(make(out, {1, h, w, c}));
    } else if (kind == "conv" || kind == "depthwise") {
      const bool depthwise = kind == "depthwise";
      int oc = 0, ic = 0, kh = 0, kw = 0, stride = 0, top = 0, left = 0, bottom = 0, right = 0;
      long w_offset = 0, b_offset = 0;
      f >> out >> a >> oc;
      if (!depthwise) f >> ic;
      // The fields read above are not checked on their own: a failed read leaves the stream
      // failed, so this check catches it too.
      if (!(f >> kh >> kw >> stride >> top >> left >> bottom >> right >> w_offset >> b_offset) || stride < 1) fail(line);
      in(a, line);
      // Explicit padding becomes a PAD layer before a VALID convolution.
      if (top || left || bottom || right) a = pad(a, top, left, bottom, right, 0);
      const Shape s = shapes[a];
      const int filter = depthwise ? b.floats({1, kh, kw, oc}, slice(w_offset, 1L * kh * kw * oc, line))
                                   : b.floats({oc, kh, kw, ic}, slice(w_offset, 1L * oc * kh * kw * ic, line));
      const int bias = b.floats({oc}, slice(b_offset, oc, line));
      // VALID output size (size - kernel) / stride + 1, e.g. 10 with kernel 3 and stride 2 gives
      // 4.
      const int o = make(out, {1, (s[1] - kh) / stride + 1, (s[2] - kw) / stride + 1, oc});
      if (depthwise) {
        // Depth multiplier 1 with a [1, kh, kw, oc] filter, so oc is both the input and the output
        // channel count.
        b.op(tflite::BuiltinOperator_DEPTHWISE_CONV_2D, {tensors[a], filter, bias}, {o},
             tflite::BuiltinOptions_DepthwiseConv2DOptions,
             tflite::CreateDepthwiseConv2DOptions(b.fbb(), tflite::Padding_VALID, stride, stride, 1).Union());
      } else {
        b.op(tflite::BuiltinOperator_CONV_2D, {tensors[a], filter, bias}, {o}, tflite::BuiltinOptions_Conv2DOptions,
             tflite::CreateConv2DOptions(b.fbb(), tflite::Padding_VALID, stride, stride).Union());
      }
    } else if (kind == "relu") {
      if (!(f >> out >> a)) fail(line);
      in(a, line);
      const int o = make(out, shapes[a]);
      b.op(tflite::BuiltinOperator_RELU, {tensors[a]}, {o});
    } else if (kind == "add" || kind == "concat") {
      int c = 0;
      if (!(f >> out >> a >> c)) fail(line);
      in(a, line);
      in(c, line);
      if (kind == "add") {
        if (shapes[a] != shapes[c]) fail(line);
        const int o = make(out, shapes[a]);
        b.op(tflite::BuiltinOperator_ADD, {tensors[a], tensors[c]}, {o}, tflite::BuiltinOptions_AddOptions,
             tflite::CreateAddOptions(b.fbb()).Union());
      } else {
        const Shape& s = shapes[a];
        // Joins two [1, rows, k] tensors along axis 1 when k matches, e.g. 4 and 6 rows give 10.
        if (s.size() != 3 || shapes[c].size() != 3 || s[2] != shapes[c][2]) fail(line);
        const int o = make(out, {1, s[1] + shapes[c][1], s[2]});
        b.op(tflite::BuiltinOperator_CONCATENATION, {tensors[a], tensors[c]}, {o},
             tflite::BuiltinOptions_ConcatenationOptions, tflite::CreateConcatenationOptions(b.fbb(), 1).Union());
      }
    } else if (kind == "padchannels") {
      int extra = 0;
      if (!(f >> out >> a >> extra)) fail(line);
      in(a, line);
      // out becomes another name for the padded tensor; no further tensor is made.
      const int id = pad(a, 0, 0, 0, 0, extra);
      tensors[out] = tensors[id];
      shapes[out] = shapes[id];
    } else if (kind == "maxpool") {
      int k = 0, stride = 0;
      if (!(f >> out >> a >> k >> stride) || k < 1 || stride < 1) fail(line);
      in(a, line);
      const Shape s = shapes[a];
      // Same VALID size rule as conv, with the channels kept.
      const int o = make(out, {1, (s[1] - k) / stride + 1, (s[2] - k) / stride + 1, s[3]});
      b.op(tflite::BuiltinOperator_MAX_POOL_2D, {tensors[a]}, {o}, tflite::BuiltinOptions_Pool2DOptions,
           tflite::CreatePool2DOptions(b.fbb(), tflite::Padding_VALID, stride, stride, k, k).Union());
    } else if (kind == "reshape") {
      int rows = 0, k = 0;
      if (!(f >> out >> a >> rows >> k)) fail(line);
      in(a, line);
      // The element count must stay the same, e.g. [1, 2, 2, 6] into 4 rows of 6.
      if (product(shapes[a]) != rows * k) fail(line);
      const int shape = b.ints({3}, {1, rows, k});
      const int o = make(out, {1, rows, k});
      auto new_shape = b.fbb().CreateVector(std::vector<std::int32_t>{1, rows, k});
      b.op(tflite::BuiltinOperator_RESHAPE, {tensors[a], shape}, {o}, tflite::BuiltinOptions_ReshapeOptions,
           tflite::CreateReshapeOptions(b.fbb(), new_shape).Union());
    } else if (kind == "outputs") {
      // Each id on the line is checked and becomes a model output in that order; a further outputs
      // line appends to them.
      int id = 0;
      while (f >> id) outputs.push_back(tensors.at(in(id, line)));
    } else {
      // Any unknown kind fails the whole list.
      fail(line);
    }
  }
  // The text must make exactly one input and at least one output.
  if (inputs.size() != 1 || outputs.empty()) throw std::runtime_error("the layer list has no input or no outputs");
  return b.finish(inputs, outputs);
}

// Writes the input sizes, output sizes, model length, model bytes and then each check value
// computed over those bytes, all as little-endian 32-bit words.
void writeAdapterRecord(std::ostream& out, const std::uint64_t input_size[3],
                        const std::uint64_t output_size[3], const Bytes& model) {
  writeSizes(out, input_size);
  writeSizes(out, output_size);
  writeInt(out, static_cast<std::int32_t>(model.size()));
  out.write(model.data(), static_cast<std::streamsize>(model.size()));
  const auto check = nyx::utils::integrity::tfliteCheckValues(
      reinterpret_cast<const unsigned char*>(model.data()), model.size());
  for (const std::uint32_t h : check.h) writeInt(out, static_cast<std::int32_t>(h));
}

std::string adapterRecord(std::uint64_t in_c, std::uint64_t in_h, std::uint64_t in_w,
                          std::uint64_t out_c, std::uint64_t out_h, std::uint64_t out_w,
                          const Bytes& model, bool with_tag) {
  std::ostringstream out;
  // The tag word is written only when with_tag is set.
  if (with_tag) writeInt(out, static_cast<std::int32_t>(0xfc362e7f));
  // Sizes are passed in as channels, height, width.
  const std::uint64_t in[3] = {in_c, in_h, in_w};
  const std::uint64_t o[3] = {out_c, out_h, out_w};
  writeAdapterRecord(out, in, o, model);
  return out.str();
}

// Names state the writer and output sizes, e.g. sum_4_10_2 has outputs of 4, 10 and 2 elements.
std::vector<NamedModel> catalogue() {
  return {
      {"sum_512", sumModel({1, 2, 2, 3}, {{1, 512}})},
      {"add_7x7x16", addModel({1, 7, 7, 16}, 1)},
      {"sum_3_5", sumModel({1, 2, 2, 1}, {{1, 1, 1, 3}, {1, 1, 1, 5}})},
      {"sum_4_6", sumModel({1, 2, 2, 1}, {{1, 4}, {1, 6}})},
      {"sum_4_10_2", sumModel({1, 2, 2, 1}, {{1, 4}, {1, 2, 5}, {1, 1, 1, 2}})},
      {"sum_boxes", sumModel({1, 2, 2, 1}, {{1, 4, 6}})},
      {"add_8x8x3", addModel({1, 8, 8, 3}, 1)},
      {"add2_8x8x3", addModel({1, 8, 8, 3}, 2)},
  };
}

// Reads the whole file as bytes; throws when the build has not written it.
Bytes loadModel(const std::string& name) {
  const std::string path = dataDir() + "/tflite/" + name + ".tflite";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test model not found: " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tflite_models
}  // namespace lumivex_test
