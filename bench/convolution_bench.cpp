// Convolution layers: the engine's convolution next to ONNX Runtime's and
// TensorFlow Lite's on the same layers with the same weights, one thread each.
//
//   BM_Engine / BM_OnnxRuntime / BM_TFLite <layer>: one layer; the engine's
//     label says which path the layer took (Winograd with its tile, or direct)
//   BM_EngineChain / BM_OnnxRuntimeChain <layer>: four layers of that shape
//     one after another (different weights), the ONNX Runtime graph holding
//     all four, its input already in its own layout
//   BM_EngineNetwork / BM_OnnxRuntimeNetwork: a small ResNet-like network
//     (8 input channels, 224 x 224, ResNet-18's convolutions without batch
//     normalisation and head), the engine with and without Winograd
//
// The engine runs its convolution layer on channels-innermost tensors with
// the strategy the layer chooses (Winograd for the 3 x 3 and 5 x 5 stride-1
// layers, the direct kernel otherwise); ONNX Runtime runs a one-node Conv model (NCHW) built
// here with the weights as initializers; TensorFlow Lite runs a one-operator
// Conv2D model (NHWC, SAME padding: for the stride-2 layer its padding sits
// below and right only, the same amount of work) with its built-in kernels.
#include <benchmark/benchmark.h>
#include <tensorflow/lite/interpreter.h>
#include <tensorflow/lite/interpreter_builder.h>
#include <tensorflow/lite/kernels/register.h>
#include <tensorflow/lite/model_builder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratios.hpp"
#include "cnn/buffer_pool.hpp"
#include "cnn/network_reader.hpp"
#include "cnn/spatial_convolution.hpp"
#include "cnn/tensor.hpp"
#include "inference/ort_runtime.hpp"
#include "support/conv_reference.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "support/tflite_model_writer.hpp"
#include "utils/binary_io.hpp"
#include "utils/inference_settings.hpp"

namespace {

using nyx::cnn::BufferPool;
using nyx::cnn::Size;
using nyx::cnn::Tensor;
namespace ms = nyx::cnn::meat_simd128;
namespace nf = lumivex_test::netfile;

// ic and oc are input and output channels, n the square side, k the square kernel side.
struct LayerSpec {
  int ic, oc, n, k, stride, pad;
};

// Benchmark argument index -> layer.
const LayerSpec kLayers[] = {
    {32, 32, 56, 3, 1, 1},    // 0
    {64, 64, 56, 3, 1, 1},    // 1
    {128, 128, 28, 3, 1, 1},  // 2
    {32, 32, 28, 5, 1, 2},    // 3
    {64, 64, 56, 3, 2, 1},    // 4
    {256, 256, 14, 3, 1, 1},  // 5
    {512, 512, 7, 3, 1, 1},   // 6
    {8, 64, 224, 7, 2, 3},    // 7: the network's first layer
};
// Derived from the array, so a row added to kLayers also gets its benchmark arguments and ratio
// lines.
constexpr int kLayerCount = static_cast<int>(sizeof(kLayers) / sizeof(kLayers[0]));
// The chain rows: stride-1 layers whose output feeds the next one.
const int kChainLayers[] = {0, 1, 2, 5, 6};
constexpr int kChainLength = 4;

// Standard output side. Layer 4 gives (56 + 2 - 3) / 2 + 1 = 28; layer 7 gives (224 + 6 - 7) / 2 +
// 1 = 112.
int outN(const LayerSpec& l) { return (l.n + 2 * l.pad - l.k) / l.stride + 1; }

// Layer 0 reads "3x3 s1 32->32 on 56x56"; this text appears in labels and ratio titles.
std::string layerName(const LayerSpec& l) {
  return std::to_string(l.k) + "x" + std::to_string(l.k) + " s" + std::to_string(l.stride) + " " +
         std::to_string(l.ic) + "->" + std::to_string(l.oc) + " on " + std::to_string(l.n) + "x" +
         std::to_string(l.n);
}

struct LayerData {
  std::vector<float> input_hwc;   // (n, n, ic)
  std::vector<float> input_chw;   // (ic, n, n)
  std::vector<float> weights;     // [oc][ic][k][k]
  std::vector<float> bias;
  explicit LayerData(const LayerSpec& l) {
    input_hwc = lumivex_test::randomFloats(std::size_t(l.n) * l.n * l.ic, 1);
    // The same shift-and-halve that networkInputHwc applies.
    for (float& v : input_hwc) v = 0.5f * (v + 1.f);
    input_chw.resize(input_hwc.size());
    // Transposes HWC to CHW. For n = 56, ic = 32, the value at y = 0, x = 2, c = 1 moves from (0 *
    // 56 + 2) * 32 + 1 = 65 to (1 * 56 + 0) * 56 + 2 = 3138.
    for (int y = 0; y < l.n; ++y)
      for (int x = 0; x < l.n; ++x)
        for (int c = 0; c < l.ic; ++c)
          input_chw[(std::size_t(c) * l.n + y) * l.n + x] =
              input_hwc[(std::size_t(y) * l.n + x) * l.ic + c];
    // Seeds 1, 2 and 3 keep input, weights and bias distinct but identical between runs and
    // between the engine, ONNX Runtime and TFLite rows.
    weights = lumivex_test::randomFloats(std::size_t(l.oc) * l.ic * l.k * l.k, 2);
    bias = lumivex_test::randomFloats(l.oc, 3);
  }
};

// ---------------------------------------------------------------------------
// The engine: the layer's strategy rule, then the Winograd object or the
// direct kernel, as the layer's forward runs them.

nf::Convolution convRecord(int k, int stride, int pad, std::vector<float> weights, std::vector<float> bias) {
  // Square kernels, with the same stride and padding on both axes.
  nf::Convolution conv;
  conv.kernel_rows = conv.kernel_cols = k;
  conv.d_row = conv.d_col = stride;
  conv.pad_rows = conv.pad_cols = pad;
  conv.kernels = std::move(weights);
  conv.bias = std::move(bias);
  return conv;
}

// The layer read from its network record, as the loader builds it.
std::unique_ptr<ms::SpatialConvolution> makeLayer(const LayerSpec& l, const std::vector<float>& weights,
                                                  const std::vector<float>& bias) {
  // The layer is built by writing a network record and parsing it back, so it takes the same
  // construction path, including the strategy choice, as a loaded network.
  const int on = outN(l);
  const std::string record =
      nf::convolution({l.ic, l.n, l.n}, {l.oc, on, on}, convRecord(l.k, l.stride, l.pad, weights, bias));
  std::istringstream stream(record.substr(4));  // the body after the tag
  nyx::utils::binaryio::bifstream model(stream);
  return std::make_unique<ms::SpatialConvolution>(model, nyx::utils::InferenceSettings(), false);
}

std::string pathName(const ms::SpatialConvolution& layer) {
  // A Winograd object with a positive output tile names the row "winograd m=<tile>"; otherwise
  // "direct". Either way the native vector path's name follows.
  const int m = layer.mfa() ? layer.mfa()->out_tile_size() : 0;
  return (m > 0 ? "winograd m=" + std::to_string(m) : std::string("direct")) + " " +
         ms::convVecPathName(ms::nativeConvVecPath());
}

void BM_Engine(benchmark::State& state) {
  const LayerSpec& l = kLayers[state.range(0)];
  const LayerData d(l);
  const auto layer = makeLayer(l, d.weights, d.bias);
  Tensor input(Size(l.ic, l.n, l.n));
  // The Tensor is channels-innermost, so the HWC copy is copied in directly without reordering.
  std::memcpy(input.data(), d.input_hwc.data(), d.input_hwc.size() * sizeof(float));
  // pool and output live outside the loop, so they persist across iterations.
  BufferPool pool;
  Tensor output;
  for (auto _ : state) {
    layer->forward(input, output, &pool);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(layerName(l) + " " + pathName(*layer));
}

// Weights of chain layer i: scaled so that values keep their size through the
// chain.
std::vector<float> chainWeights(const LayerSpec& l, int i) {
  // Seed 10 + i gives each chain layer its own weights. BM_OnnxRuntimeChain calls this with the
  // same i, so both chains compute the same function.
  std::vector<float> w = lumivex_test::randomFloats(std::size_t(l.oc) * l.ic * l.k * l.k, 10 + i);
  // Layer 0 has ic * k * k = 32 * 9 = 288, so the scale is sqrt(3 / 288) ≈ 0.102.
  const float scale = std::sqrt(3.f / float(l.ic * l.k * l.k));
  for (float& v : w) v *= scale;
  return w;
}

void BM_EngineChain(benchmark::State& state) {
  const LayerSpec& l = kLayers[state.range(0)];
  const LayerData d(l);
  std::vector<std::unique_ptr<ms::SpatialConvolution>> layers;
  // All four layers share d.bias; only the weights differ.
  for (int i = 0; i < kChainLength; ++i) layers.push_back(makeLayer(l, chainWeights(l, i), d.bias));
  Tensor input(Size(l.ic, l.n, l.n));
  std::memcpy(input.data(), d.input_hwc.data(), d.input_hwc.size() * sizeof(float));
  BufferPool pool;
  Tensor a, b;
  for (auto _ : state) {
    // The first layer reads input; the others alternate between a and b. With a length of 4,
    // layers 1 to 3 each write b and swap, so a ends holding the last layer's output.
    layers[0]->forward(input, a, &pool);
    for (int i = 1; i < kChainLength; ++i) {
      layers[i]->forward(a, b, &pool);
      std::swap(a, b);
    }
    benchmark::DoNotOptimize(a.data());
  }
  state.SetLabel(std::to_string(kChainLength) + " x " + layerName(l) + " " + pathName(*layers[0]));
}

// ---------------------------------------------------------------------------
// ONNX Runtime models written as protobuf bytes.

class Proto {
 public:
  // Writes protobuf wire format. A varint field is a key with wire type 0 followed by the value's
  // varint.
  Proto& varint(int field, std::uint64_t v) {
    key(field, 0);
    raw(v);
    return *this;
  }
  // A length-delimited field (wire type 2): key, byte count, then the bytes.
  Proto& bytes(int field, const std::string& s) {
    key(field, 2);
    raw(s.size());
    _b += s;
    return *this;
  }
  // A nested message is stored as the bytes of its serialised form.
  Proto& message(int field, const Proto& p) { return bytes(field, p._b); }
  const std::string& str() const { return _b; }

 private:
  // The key is field << 3 | wire type, e.g. field 5 with wire type 2 gives 42.
  void key(int field, int wire) { raw(std::uint64_t(field) << 3 | std::uint64_t(wire)); }
  // Base-128, low 7 bits first, with the high bit set on every byte but the last. 300 becomes 0xAC
  // 0x02.
  void raw(std::uint64_t v) {
    while (v >= 0x80) {
      _b += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    _b += static_cast<char>(v);
  }
  std::string _b;
};

// An ONNX TensorProto with dims (field 1), data type (2), name (8) and raw data (9).
Proto floatTensor(const std::string& name, const std::vector<std::int64_t>& dims,
                  const std::vector<float>& values) {
  Proto t;
  for (std::int64_t d : dims) t.varint(1, static_cast<std::uint64_t>(d));
  t.varint(2, 1);  // FLOAT
  t.bytes(8, name);
  // The floats are copied as the bytes they occupy in memory.
  t.bytes(9, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  return t;
}

// An ONNX ValueInfoProto: the name, then a tensor type of element type 1 with a shape, one
// dimension message per entry of dims.
Proto valueInfo(const std::string& name, const std::vector<std::int64_t>& dims) {
  Proto shape;
  for (std::int64_t d : dims) shape.message(1, Proto().varint(1, static_cast<std::uint64_t>(d)));
  Proto tensor_type;
  tensor_type.varint(1, 1).message(2, shape);
  return Proto().bytes(1, name).message(2, Proto().message(1, tensor_type));
}

// An ONNX AttributeProto. Each int is written as a separate varint under field 8, then type 20 is
// set. All values passed here are non-negative.
Proto intsAttribute(const std::string& name, const std::vector<std::int64_t>& values) {
  Proto a;
  a.bytes(1, name);
  for (std::int64_t v : values) a.varint(8, static_cast<std::uint64_t>(v));
  a.varint(20, 7);  // INTS
  return a;
}

// A graph of Conv, Relu, MaxPool and Add nodes with one input "X" and one
// output.
class OnnxGraph {
 public:
  // Each call takes a fresh number from _nodes, so names such as W0, B0 and conv0 never repeat.
  // Weights and bias go to the initializers in _graph. It returns the output name so calls can be
  // chained.
  std::string conv(const std::string& x, int ic, int oc, int k, int stride, int pad, const std::vector<float>& w,
                   const std::vector<float>& b) {
    const std::string n = std::to_string(_nodes++);
    const std::string wn = "W" + n, bn = "B" + n, y = "conv" + n;
    _graph.message(5, floatTensor(wn, {oc, ic, k, k}, w));
    _graph.message(5, floatTensor(bn, {oc}, b));
    Proto node;
    // Inputs are in Conv's order (data, weight, bias); the output name is reused as the node name,
    // followed by the op type.
    node.bytes(1, x).bytes(1, wn).bytes(1, bn).bytes(2, y).bytes(3, y).bytes(4, "Conv");
    node.message(5, intsAttribute("kernel_shape", {k, k}));
    // Begin and end padding on both axes, all equal, so the padding is symmetric.
    node.message(5, intsAttribute("pads", {pad, pad, pad, pad}));
    node.message(5, intsAttribute("strides", {stride, stride}));
    _body.push_back(node);
    return y;
  }
  std::string relu(const std::string& x) { return simple("Relu", {x}); }
  std::string add(const std::string& a, const std::string& b) { return simple("Add", {a, b}); }
  // Shares the _nodes counter with conv and simple, so pool names are unique too.
  std::string maxPool(const std::string& x, int k, int stride, int pad) {
    const std::string y = "pool" + std::to_string(_nodes++);
    Proto node;
    node.bytes(1, x).bytes(2, y).bytes(3, y).bytes(4, "MaxPool");
    node.message(5, intsAttribute("kernel_shape", {k, k}));
    node.message(5, intsAttribute("pads", {pad, pad, pad, pad}));
    node.message(5, intsAttribute("strides", {stride, stride}));
    _body.push_back(node);
    return y;
  }
  std::string model(const std::vector<std::int64_t>& x_dims, const std::string& y,
                    const std::vector<std::int64_t>& y_dims) const {
    // A message's fields may come in any order: nodes, name, initializers,
    // then the graph's input and output.
    Proto graph;
    // Nodes go under field 1 and the graph name under field 2. The initializers come from _graph,
    // and input and output under fields 11 and 12.
    for (const Proto& node : _body) graph.message(1, node);
    graph.bytes(2, "lumivex_bench_graph");
    Proto io;
    io.message(11, valueInfo("X", x_dims));
    io.message(12, valueInfo(y, y_dims));
    // The three serialised pieces are concatenated into one GraphProto, which works because a
    // protobuf message is just a sequence of fields.
    const std::string g = graph.str() + _graph.str() + io.str();
    Proto m;
    // A ModelProto: IR version 8, a producer name and the graph bytes.
    m.varint(1, 8).bytes(2, "lumivex_bench").bytes(7, g);
    // One opset import with version 13.
    m.message(8, Proto().bytes(1, "").varint(2, 13));
    return m.str();
  }

 private:
  // Output names are the op plus the counter, e.g. "Relu3".
  std::string simple(const char* op, const std::vector<std::string>& inputs) {
    const std::string y = std::string(op) + std::to_string(_nodes++);
    Proto node;
    for (const std::string& x : inputs) node.bytes(1, x);
    node.bytes(2, y).bytes(3, y).bytes(4, op);
    _body.push_back(node);
    return y;
  }
  int _nodes = 0;
  std::vector<Proto> _body;
  Proto _graph;  // initializers
};

// A null status is success. The message is copied before the status is released, then thrown;
// every caller catches it and skips the row.
void check(const OrtApi* api, OrtStatus* status) {
  if (!status) return;
  const std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  throw std::runtime_error(message);
}

// A plain ONNX Runtime session on one thread with its input and output bound
// to caller-owned NCHW buffers.
class OrtRunner {
 public:
  // Buffer sizes are the products of the dims, e.g. {1, 32, 56, 56} gives 100352 floats. The two
  // OrtValues are created over input's and output's storage, so each Run reads input and writes
  // output in place.
  OrtRunner(const std::string& model, std::vector<std::int64_t> x_dims, const std::string& y_name,
            std::vector<std::int64_t> y_dims)
      : _y_name(y_name) {
    nyx::inference::OrtRuntimeChoice choice;
    choice.has_library_path = true;
    choice.library_path = lumivex_test::libraryDir();
    nyx::inference::OrtRuntime& runtime = nyx::inference::OrtRuntime::get(choice);
    _api = runtime.api();
    std::size_t xn = 1, yn = 1;
    for (auto d : x_dims) xn *= static_cast<std::size_t>(d);
    for (auto d : y_dims) yn *= static_cast<std::size_t>(d);
    input.resize(xn);
    output.resize(yn);
    try {
      check(_api, _api->CreateSessionOptions(&_options));
      // One intra-op and one inter-op thread, matching the single-threaded engine.
      check(_api, _api->SetIntraOpNumThreads(_options, 1));
      check(_api, _api->SetInterOpNumThreads(_options, 1));
      check(_api, _api->SetSessionGraphOptimizationLevel(_options, ORT_ENABLE_ALL));
      check(_api, _api->CreateSessionFromArray(runtime.env(), model.data(), model.size(), _options, &_session));
      check(_api, _api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &_memory));
      check(_api, _api->CreateTensorWithDataAsOrtValue(_memory, input.data(), input.size() * sizeof(float),
                                                       x_dims.data(), x_dims.size(),
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &_x));
      check(_api, _api->CreateTensorWithDataAsOrtValue(_memory, output.data(), output.size() * sizeof(float),
                                                       y_dims.data(), y_dims.size(),
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &_y));
    } catch (...) {
      release();
      throw;
    }
  }
  ~OrtRunner() { release(); }
  // Copying is deleted because two copies would both release the same session and values.
  OrtRunner(const OrtRunner&) = delete;
  OrtRunner& operator=(const OrtRunner&) = delete;

  void run() {
    const char* in_names[1] = {"X"};
    const char* out_names[1] = {_y_name.c_str()};
    // Binds the single input "X" and the graph's output name to the prebuilt values.
    check(_api, _api->Run(_session, nullptr, in_names, &_x, 1, out_names, 1, &_y));
  }

  std::vector<float> input, output;

 private:
  // Releases in the reverse order of creation and nulls every pointer, so a second call does
  // nothing.
  void release() {
    if (_y) _api->ReleaseValue(_y);
    if (_x) _api->ReleaseValue(_x);
    if (_memory) _api->ReleaseMemoryInfo(_memory);
    if (_session) _api->ReleaseSession(_session);
    if (_options) _api->ReleaseSessionOptions(_options);
    _y = _x = nullptr;
    _memory = nullptr;
    _session = nullptr;
    _options = nullptr;
  }
  const OrtApi* _api = nullptr;
  std::string _y_name;
  OrtSessionOptions* _options = nullptr;
  OrtSession* _session = nullptr;
  OrtMemoryInfo* _memory = nullptr;
  OrtValue* _x = nullptr;
  OrtValue* _y = nullptr;
};

void runOrt(benchmark::State& state, OrtRunner& runner) {
  for (auto _ : state) {
    runner.run();
    benchmark::DoNotOptimize(runner.output.data());
  }
}

void BM_OnnxRuntime(benchmark::State& state) {
  const LayerSpec& l = kLayers[state.range(0)];
  const LayerData d(l);
  const int on = outN(l);
  try {
    OnnxGraph graph;
    const std::string y = graph.conv("X", l.ic, l.oc, l.k, l.stride, l.pad, d.weights, d.bias);
    OrtRunner runner(graph.model({1, l.ic, l.n, l.n}, y, {1, l.oc, on, on}), {1, l.ic, l.n, l.n}, y,
                     {1, l.oc, on, on});
    // The CHW copy, since the model's input is NCHW with batch 1.
    runner.input = d.input_chw;
    runOrt(state, runner);
    state.SetLabel(layerName(l));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_OnnxRuntimeChain(benchmark::State& state) {
  const LayerSpec& l = kLayers[state.range(0)];
  const LayerData d(l);
  try {
    OnnxGraph graph;
    std::string y = "X";
    // Stride is passed as 1, which holds for every chain layer. The weights and bias match
    // BM_EngineChain's.
    for (int i = 0; i < kChainLength; ++i) y = graph.conv(y, l.ic, l.oc, l.k, 1, l.pad, chainWeights(l, i), d.bias);
    const std::vector<std::int64_t> dims = {1, l.ic, l.n, l.n};
    OrtRunner runner(graph.model(dims, y, dims), dims, y, dims);
    runner.input = d.input_chw;
    runOrt(state, runner);
    state.SetLabel(std::to_string(kChainLength) + " x " + layerName(l));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// ---------------------------------------------------------------------------
// A small ResNet-like network: ResNet-18's convolutions (a 7 x 7 stride-2
// stem and a 3 x 3 stride-2 max pooling, then four stages of two basic
// blocks, the first block of stages 2 to 4 with a stride-2 1 x 1 projection)
// on 8 input channels at 224 x 224, without batch normalisation and head.
// The engine writes a residual block as a depth concatenation of the
// shortcut and the two convolutions, summed by a depth sum.

constexpr int kNetChannels = 8, kNetSide = 224;

struct NetConv {
  int ic, oc, k, stride, pad;
  std::vector<float> w, b;
};

class ResNetBuilder {
 public:
  explicit ResNetBuilder(std::uint32_t seed) : _seed(seed) {}

  NetConv conv(int ic, int oc, int k, int stride, int pad) {
    NetConv c{ic, oc, k, stride, pad, lumivex_test::randomFloats(std::size_t(oc) * ic * k * k, _seed++),
              lumivex_test::randomFloats(std::size_t(oc), _seed++)};
    // Weights are scaled as in chainWeights; biases are shrunk by 0.05.
    const float scale = std::sqrt(3.f / float(ic * k * k));
    for (float& v : c.w) v *= scale;
    for (float& v : c.b) v *= 0.05f;
    return c;
  }

 private:
  std::uint32_t _seed;
};

struct NetBlock {
  NetConv a, b;
  bool projected = false;
  NetConv projection;
};

// Stages give 64, 128, 256 and 512 channels.
struct ResNet {
  NetConv stem;
  std::vector<NetBlock> blocks;
  int out_channels = 0, out_side = 0;
  ResNet() {
    ResNetBuilder make(100);
    stem = make.conv(kNetChannels, 64, 7, 2, 3);
    int channels = 64;
    for (int stage = 0; stage < 4; ++stage) {
      const int oc = 64 << stage;
      for (int i = 0; i < 2; ++i) {
        NetBlock block;
        // Stages 1 to 3 halve the side in their first block.
        const int stride = (stage > 0 && i == 0) ? 2 : 1;
        block.a = make.conv(channels, oc, 3, stride, 1);
        block.b = make.conv(oc, oc, 3, 1, 1);
        // Stage 0's first block keeps 64 channels at stride 1 and goes unprojected; the first
        // blocks of stages 1 to 3 are projected.
        if (stride != 1 || channels != oc) {
          block.projected = true;
          block.projection = make.conv(channels, oc, 1, stride, 0);
        }
        blocks.push_back(std::move(block));
        channels = oc;
      }
    }
    out_channels = channels;
    // Fixed rather than computed: 224 goes to 112 after the stem, 56 after the pooling, then 28,
    // 14 and 7 after the three stride-2 blocks.
    out_side = 7;
  }
};

const ResNet& resNet() {
  // Built once on first use and shared by the engine and ONNX Runtime rows. It is never deleted.
  static const ResNet* net = new ResNet();
  return *net;
}

int convOut(int n, const NetConv& c) { return (n + 2 * c.pad - c.k) / c.stride + 1; }

std::string engineConv(int n, const NetConv& c) {
  const int on = convOut(n, c);
  return nf::convolution({c.ic, n, n}, {c.oc, on, on}, convRecord(c.k, c.stride, c.pad, c.w, c.b));
}

std::string engineNetworkFile(const ResNet& net) {
  std::vector<std::string> root;
  int n = kNetSide;
  root.push_back(engineConv(n, net.stem));
  n = convOut(n, net.stem);
  root.push_back(nf::relu({64, n, n}));
  nf::Pooling pooling;
  pooling.kernel_rows = pooling.kernel_cols = 3;
  pooling.d_row = pooling.d_col = 2;
  pooling.padded = true;
  pooling.pad_rows = pooling.pad_cols = 1;
  // (112 + 2 - 3) / 2 + 1 = 56.
  const int pn = (n + 2 - 3) / 2 + 1;
  root.push_back(nf::maxPooling({64, n, n}, {64, pn, pn}, pooling));
  n = pn;
  for (const NetBlock& block : net.blocks) {
    // For stage 1's first block, ic = 64, oc = 128 and n = 56 give on = 28.
    const int ic = block.a.ic, oc = block.a.oc, on = convOut(n, block.a);
    const std::string residual = nf::sequential(
        {ic, n, n}, {oc, on, on}, {engineConv(n, block.a), nf::relu({oc, on, on}), engineConv(on, block.b)});
    const std::string shortcut = block.projected ? engineConv(n, block.projection) : nf::copy({ic, n, n});
    // The concatenation then has 2 * 128 = 256 channels at 28 x 28, which the depth sum folds back
    // to 128.
    root.push_back(nf::depthConcat({ic, n, n}, {2 * oc, on, on}, {shortcut, residual}));
    root.push_back(nf::depthSum({2 * oc, on, on}, {oc, on, on}, 2));
    root.push_back(nf::relu({oc, on, on}));
    n = on;
  }
  // The network takes 8 x 224 x 224 and gives 512 x 7 x 7.
  return nf::network({kNetChannels, kNetSide, kNetSide}, {net.out_channels, n, n}, root);
}

// y receives the final output's name, which OrtRunner needs to bind the output.
std::string onnxNetwork(const ResNet& net, std::string& y) {
  OnnxGraph g;
  y = g.relu(g.conv("X", net.stem.ic, net.stem.oc, 7, 2, 3, net.stem.w, net.stem.b));
  y = g.maxPool(y, 3, 2, 1);
  for (const NetBlock& block : net.blocks) {
    const NetConv& a = block.a;
    const NetConv& b = block.b;
    // Convolution a, a ReLU, then convolution b; a carries the block's stride and b stride 1, as
    // in the engine file.
    const std::string r = g.conv(g.relu(g.conv(y, a.ic, a.oc, 3, a.stride, 1, a.w, a.b)), b.ic, b.oc, 3, 1, 1, b.w, b.b);
    const std::string s =
        block.projected ? g.conv(y, a.ic, a.oc, 1, a.stride, 0, block.projection.w, block.projection.b) : y;
    // Add then ReLU, mirroring the engine's depth sum followed by its ReLU.
    y = g.relu(g.add(s, r));
  }
  // The output dims use out_side, which has to match the computed side of 7.
  return g.model({1, kNetChannels, kNetSide, kNetSide}, y, {1, net.out_channels, net.out_side, net.out_side});
}

std::vector<float> networkInputHwc() {
  std::vector<float> v = lumivex_test::randomFloats(std::size_t(kNetSide) * kNetSide * kNetChannels, 5);
  for (float& x : v) x = 0.5f * (x + 1.f);
  return v;
}

cv::Ptr<nyx::cnn::Module> engineNetwork(bool winograd) {
  std::istringstream stream(engineNetworkFile(resNet()));
  nyx::utils::InferenceSettings settings;
  // Turns the Winograd strategy on or off for every layer the file loads.
  settings.mfa_enabled = winograd;
  return nyx::cnn::loadNetwork(stream, settings);
}

// Args: Winograd allowed (1) or not (0).
void BM_EngineNetwork(benchmark::State& state) {
  // Argument 1 allows Winograd and 0 forces the direct kernel.
  const auto net = engineNetwork(state.range(0) != 0);
  const std::vector<float> hwc = networkInputHwc();
  Tensor input(Size(kNetChannels, kNetSide, kNetSide));
  std::memcpy(input.data(), hwc.data(), hwc.size() * sizeof(float));
  BufferPool pool;
  Tensor output;
  for (auto _ : state) {
    net->forward(input, output, &pool);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetLabel(state.range(0) ? "resnet-like 8x224x224, winograd by the layer rule"
                                : "resnet-like 8x224x224, direct kernel only");
}

// The ONNX Runtime run also reports "max_rel_diff": the largest difference
// from the engine's output over the largest output value.
void BM_OnnxRuntimeNetwork(benchmark::State& state) {
  const ResNet& net = resNet();
  const std::vector<float> hwc = networkInputHwc();
  try {
    std::string y;
    const std::string model = onnxNetwork(net, y);
    const std::int64_t oc = net.out_channels, on = net.out_side;
    OrtRunner runner(model, {1, kNetChannels, kNetSide, kNetSide}, y, {1, oc, on, on});
    // The same HWC-to-CHW transposition as in LayerData.
    for (int yy = 0; yy < kNetSide; ++yy)
      for (int x = 0; x < kNetSide; ++x)
        for (int c = 0; c < kNetChannels; ++c)
          runner.input[(std::size_t(c) * kNetSide + yy) * kNetSide + x] =
              hwc[(std::size_t(yy) * kNetSide + x) * kNetChannels + c];
    // One untimed run whose output is compared with the engine's.
    runner.run();
    {
      // The engine is built with Winograd in its own scope, so it is freed before the timing
      // starts.
      const auto engine = engineNetwork(true);
      Tensor input(Size(kNetChannels, kNetSide, kNetSide)), output;
      std::memcpy(input.data(), hwc.data(), hwc.size() * sizeof(float));
      BufferPool pool;
      engine->forward(input, output, &pool);
      double largest = 0, diff = 0;
      for (std::int64_t p = 0; p < on * on; ++p)
        for (std::int64_t c = 0; c < oc; ++c) {
          // The engine output is channels-innermost and ONNX Runtime's is NCHW. With p = 3, c = 2,
          // oc = 512 and on = 7, the engine index is 3 * 512 + 2 = 1538 and the ONNX index 2 * 49
          // + 3 = 101.
          const double e = output.data()[p * oc + c], o = runner.output[c * on * on + p];
          largest = std::max(largest, std::fabs(o));
          diff = std::max(diff, std::fabs(e - o));
        }
      // A largest value of 20 with a diff of 0.002 reports 1e-4. If every output is zero, the raw
      // diff is reported.
      state.counters["max_rel_diff"] = largest > 0 ? diff / largest : diff;
    }
    runOrt(state, runner);
    state.SetLabel("resnet-like 8x224x224");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// ---------------------------------------------------------------------------
// TensorFlow Lite: a one-operator Conv2D model, one interpreter thread.

void BM_TFLite(benchmark::State& state) {
  const LayerSpec& l = kLayers[state.range(0)];
  const LayerData d(l);
  const auto model_bytes =
      lumivex_test::tflite_models::convolutionModel(l.n, l.ic, l.oc, l.k, l.stride, d.weights, d.bias);
  auto model = tflite::FlatBufferModel::BuildFromBuffer(model_bytes.data(), model_bytes.size());
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  // The interpreter is built with one thread. Any failure in building the model, the interpreter
  // or its tensors skips the row.
  if (!model || tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1) != kTfLiteOk || !interpreter ||
      interpreter->AllocateTensors() != kTfLiteOk) {
    state.SkipWithError("the TFLite model could not be built");
    return;
  }
  float* input = interpreter->typed_input_tensor<float>(0);
  // Copied once, in NHWC, the same layout as the engine's input.
  std::memcpy(input, d.input_hwc.data(), d.input_hwc.size() * sizeof(float));
  for (auto _ : state) {
    // A failed Invoke marks the row with an error and leaves the loop.
    if (interpreter->Invoke() != kTfLiteOk) {
      state.SkipWithError("the TFLite model failed");
      break;
    }
    benchmark::DoNotOptimize(interpreter->typed_output_tensor<float>(0));
  }
  state.SetLabel(layerName(l));
}

// The "min" statistic appears only in the console output; the reporter's ratio table keeps the
// median aggregate.
void timing(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond);
  // On a busy machine the fastest repetition is the steadiest figure
  // (--benchmark_repetitions=N --benchmark_enable_random_interleaving=true).
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

void layerArgs(benchmark::internal::Benchmark* b) {
  // One row per layer index, from "BM_Engine/0" to "BM_Engine/7".
  for (int i = 0; i < kLayerCount; ++i) b->Arg(i);
  timing(b);
}

void chainArgs(benchmark::internal::Benchmark* b) {
  for (int i : kChainLayers) b->Arg(i);
  timing(b);
}

// Runs during static initialisation, before main, and registers the table lines. Row names such as
// "BM_Engine/3" and "BM_EngineNetwork/1" match the printed run names because the benchmarks take
// only these arguments.
const bool kRatios = [] {
  for (int i = 0; i < kLayerCount; ++i) {
    const std::string a = "/" + std::to_string(i);
    lumivex_bench::addRatio("conv " + layerName(kLayers[i]) + ": engine / ONNX Runtime", "BM_Engine" + a,
                            "BM_OnnxRuntime" + a);
    lumivex_bench::addRatio("conv " + layerName(kLayers[i]) + ": engine / TFLite", "BM_Engine" + a,
                            "BM_TFLite" + a);
  }
  for (int i : kChainLayers) {
    const std::string a = "/" + std::to_string(i);
    lumivex_bench::addRatio("chain " + std::to_string(kChainLength) + " x " + layerName(kLayers[i]) +
                                ": engine / ONNX Runtime",
                            "BM_EngineChain" + a, "BM_OnnxRuntimeChain" + a);
  }
  lumivex_bench::addRatio("resnet-like network: engine / ONNX Runtime", "BM_EngineNetwork/1",
                          "BM_OnnxRuntimeNetwork");
  lumivex_bench::addRatio("resnet-like network, Winograd off: engine / ONNX Runtime", "BM_EngineNetwork/0",
                          "BM_OnnxRuntimeNetwork");
  return true;
}();

}  // namespace

BENCHMARK(BM_Engine)->Apply(layerArgs);
BENCHMARK(BM_OnnxRuntime)->Apply(layerArgs);
BENCHMARK(BM_TFLite)->Apply(layerArgs);
BENCHMARK(BM_EngineChain)->Apply(chainArgs);
BENCHMARK(BM_OnnxRuntimeChain)->Apply(chainArgs);
// Unit is set after Apply(timing), so milliseconds replace timing's microseconds.
BENCHMARK(BM_EngineNetwork)->Arg(1)->Arg(0)->Apply(timing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnnxRuntimeNetwork)->Apply(timing)->Unit(benchmark::kMillisecond);
