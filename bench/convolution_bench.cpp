// Convolution layers: the engine's convolution next to ONNX Runtime's and
// TensorFlow Lite's on the same layers with the same weights, one thread each.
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
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cnn/buffer_pool.hpp"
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
};

int outN(const LayerSpec& l) { return (l.n + 2 * l.pad - l.k) / l.stride + 1; }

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
    for (float& v : input_hwc) v = 0.5f * (v + 1.f);
    input_chw.resize(input_hwc.size());
    for (int y = 0; y < l.n; ++y)
      for (int x = 0; x < l.n; ++x)
        for (int c = 0; c < l.ic; ++c)
          input_chw[(std::size_t(c) * l.n + y) * l.n + x] =
              input_hwc[(std::size_t(y) * l.n + x) * l.ic + c];
    weights = lumivex_test::randomFloats(std::size_t(l.oc) * l.ic * l.k * l.k, 2);
    bias = lumivex_test::randomFloats(l.oc, 3);
  }
};

// ---------------------------------------------------------------------------
// The engine: the layer's strategy rule, then the Winograd object or the
// direct kernel, as the layer's forward runs them.

void BM_Engine(benchmark::State& state) {
  const LayerSpec& l = kLayers[state.range(0)];
  const LayerData d(l);
  const int on = outN(l);
  // The layer read from its network record, as the loader builds it.
  nf::Convolution conv;
  conv.kernel_rows = conv.kernel_cols = l.k;
  conv.d_row = conv.d_col = l.stride;
  conv.pad_rows = conv.pad_cols = l.pad;
  conv.kernels = d.weights;
  conv.bias = d.bias;
  const std::string record = nf::convolution({l.ic, l.n, l.n}, {l.oc, on, on}, conv);
  std::istringstream stream(record.substr(4));  // the body after the tag
  nyx::utils::binaryio::bifstream model(stream);
  const ms::SpatialConvolution layer(model, nyx::utils::InferenceSettings(), false);
  Tensor input(Size(l.ic, l.n, l.n));
  std::memcpy(input.data(), d.input_hwc.data(), d.input_hwc.size() * sizeof(float));
  BufferPool pool;
  Tensor output;
  for (auto _ : state) {
    const_cast<ms::SpatialConvolution&>(layer).forward(input, output, &pool);
    benchmark::DoNotOptimize(output.data());
  }
  const int m = layer.mfa() ? layer.mfa()->out_tile_size() : 0;
  state.SetLabel(layerName(l) + (m > 0 ? " winograd m=" + std::to_string(m) : " direct") + " " +
                 ms::convVecPathName(ms::nativeConvVecPath()));
}

// ---------------------------------------------------------------------------
// ONNX Runtime: a one-node Conv model written as protobuf bytes.

class Proto {
 public:
  Proto& varint(int field, std::uint64_t v) {
    key(field, 0);
    raw(v);
    return *this;
  }
  Proto& bytes(int field, const std::string& s) {
    key(field, 2);
    raw(s.size());
    _b += s;
    return *this;
  }
  Proto& message(int field, const Proto& p) { return bytes(field, p._b); }
  const std::string& str() const { return _b; }

 private:
  void key(int field, int wire) { raw(std::uint64_t(field) << 3 | std::uint64_t(wire)); }
  void raw(std::uint64_t v) {
    while (v >= 0x80) {
      _b += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    _b += static_cast<char>(v);
  }
  std::string _b;
};

Proto floatTensor(const std::string& name, const std::vector<std::int64_t>& dims,
                  const std::vector<float>& values) {
  Proto t;
  for (std::int64_t d : dims) t.varint(1, static_cast<std::uint64_t>(d));
  t.varint(2, 1);  // FLOAT
  t.bytes(8, name);
  t.bytes(9, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  return t;
}

Proto valueInfo(const std::string& name, const std::vector<std::int64_t>& dims) {
  Proto shape;
  for (std::int64_t d : dims) shape.message(1, Proto().varint(1, static_cast<std::uint64_t>(d)));
  Proto tensor_type;
  tensor_type.varint(1, 1).message(2, shape);
  return Proto().bytes(1, name).message(2, Proto().message(1, tensor_type));
}

Proto intsAttribute(const std::string& name, const std::vector<std::int64_t>& values) {
  Proto a;
  a.bytes(1, name);
  for (std::int64_t v : values) a.varint(8, static_cast<std::uint64_t>(v));
  a.varint(20, 7);  // INTS
  return a;
}

std::string convModel(const LayerSpec& l, const LayerData& d) {
  const int on = outN(l);
  Proto node;
  node.bytes(1, "X").bytes(1, "W").bytes(1, "B").bytes(2, "Y").bytes(3, "conv").bytes(4, "Conv");
  node.message(5, intsAttribute("kernel_shape", {l.k, l.k}));
  node.message(5, intsAttribute("pads", {l.pad, l.pad, l.pad, l.pad}));
  node.message(5, intsAttribute("strides", {l.stride, l.stride}));
  Proto graph;
  graph.message(1, node).bytes(2, "conv_layer");
  graph.message(5, floatTensor("W", {l.oc, l.ic, l.k, l.k}, d.weights));
  graph.message(5, floatTensor("B", {l.oc}, d.bias));
  graph.message(11, valueInfo("X", {1, l.ic, l.n, l.n}));
  graph.message(12, valueInfo("Y", {1, l.oc, on, on}));
  Proto model;
  model.varint(1, 8).bytes(2, "lumivex_bench").message(7, graph);
  model.message(8, Proto().bytes(1, "").varint(2, 13));
  return model.str();
}

void check(const OrtApi* api, OrtStatus* status) {
  if (!status) return;
  const std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  throw std::runtime_error(message);
}

void BM_OnnxRuntime(benchmark::State& state) {
  const LayerSpec& l = kLayers[state.range(0)];
  const LayerData d(l);
  const int on = outN(l);
  nyx::inference::OrtRuntimeChoice choice;
  choice.has_library_path = true;
  choice.library_path = lumivex_test::libraryDir();
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  try {
    nyx::inference::OrtRuntime& runtime = nyx::inference::OrtRuntime::get(choice);
    api = runtime.api();
    env = runtime.env();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtValue* x = nullptr;
  OrtValue* y = nullptr;
  std::vector<float> output(std::size_t(l.oc) * on * on);
  std::vector<float> input = d.input_chw;
  try {
    check(api, api->CreateSessionOptions(&options));
    check(api, api->SetIntraOpNumThreads(options, 1));
    check(api, api->SetInterOpNumThreads(options, 1));
    check(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
    const std::string model = convModel(l, d);
    check(api, api->CreateSessionFromArray(env, model.data(), model.size(), options, &session));
    check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    const std::int64_t xs[4] = {1, l.ic, l.n, l.n};
    const std::int64_t ys[4] = {1, l.oc, on, on};
    check(api, api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float),
                                                   xs, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &x));
    check(api, api->CreateTensorWithDataAsOrtValue(memory, output.data(),
                                                   output.size() * sizeof(float), ys, 4,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &y));
    const char* in_names[1] = {"X"};
    const char* out_names[1] = {"Y"};
    for (auto _ : state) {
      check(api, api->Run(session, nullptr, in_names, &x, 1, out_names, 1, &y));
      benchmark::DoNotOptimize(output.data());
    }
    state.SetLabel(layerName(l));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  if (y) api->ReleaseValue(y);
  if (x) api->ReleaseValue(x);
  if (memory) api->ReleaseMemoryInfo(memory);
  if (session) api->ReleaseSession(session);
  if (options) api->ReleaseSessionOptions(options);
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
  if (!model || tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1) != kTfLiteOk || !interpreter ||
      interpreter->AllocateTensors() != kTfLiteOk) {
    state.SkipWithError("the TFLite model could not be built");
    return;
  }
  float* input = interpreter->typed_input_tensor<float>(0);
  std::memcpy(input, d.input_hwc.data(), d.input_hwc.size() * sizeof(float));
  for (auto _ : state) {
    if (interpreter->Invoke() != kTfLiteOk) {
      state.SkipWithError("the TFLite model failed");
      break;
    }
    benchmark::DoNotOptimize(interpreter->typed_output_tensor<float>(0));
  }
  state.SetLabel(layerName(l));
}

void layerArgs(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(sizeof(kLayers) / sizeof(kLayers[0])); ++i) b->Arg(i);
  b->Unit(benchmark::kMicrosecond);
  // On a busy machine the fastest repetition is the steadiest figure
  // (--benchmark_repetitions=N --benchmark_enable_random_interleaving=true).
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

}  // namespace

BENCHMARK(BM_Engine)->Apply(layerArgs);
BENCHMARK(BM_OnnxRuntime)->Apply(layerArgs);
BENCHMARK(BM_TFLite)->Apply(layerArgs);
