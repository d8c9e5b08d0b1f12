// The face detector block on a real photo against ONNX Runtime alone.
//
//   BM_FaceDetectorBlock/<modification>/<photo>: one image request through
//     the FACE_DETECTOR block as an application runs it (service, block made
//     from a configuration Context, NYXProcessingBlock_processContext): input
//     preparation, inference, decoding and suppression;
//   BM_FaceDetectorBareRuntime/<modification>/<photo>: the same network in a
//     plain ONNX Runtime session (the runtime's own C interface, none of the
//     project's session code), fed the input that the block's own
//     preparation makes from the same request.
// Photos: 0 is astronaut.png (512 x 512), 1 the same photo on a 1920 x 1080
// canvas. Both run on one thread. The models are the BLF models the tests
// make from the public BlazeFace networks (scripts/setup-deps.sh fetches
// them), with astronaut.png; without them the benchmarks report an error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_ratios.hpp"
#include "data/context.hpp"
#include "inference/ort_runtime.hpp"
#include "lumivex/lumivex_service.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"
#include "modules/detection/blf_detection_inference.hpp"
#include "support/test_paths.hpp"

namespace {

using nyx::data::context::v2::Context;

// The benchmark arguments index these tables, modification by range(0) and photo by range(1);
// detectorArgs registers only 0 and 1 for each, so both lookups stay in bounds.
const char* const kModifications[] = {"blf_front", "blf_back"};
const char* const kPhotos[] = {"512x512", "1920x1080"};

// Both benchmarks read from this directory: the block's configuration and models, the plain ONNX
// networks and astronaut.png.
std::string realRoot() { return lumivex_test::dataDir() + "/blf_real"; }

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector, which
// callers take to mean missing data.
std::vector<char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The encoded photo of the given form; empty when astronaut.png is missing.
std::vector<char> photoBytes(int form) {
  std::vector<char> bytes = readBytes(realRoot() + "/astronaut.png");
  // Form 0 is the file as stored, and an empty read is passed through so the caller can report the
  // missing photo.
  if (form == 0 || bytes.empty()) return bytes;
  // The Mat header wraps the file bytes as one row of N bytes without copying them; decoding gives
  // a three-channel colour image.
  const cv::Mat photo = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()),
                                     cv::IMREAD_COLOR);
  cv::Mat canvas(1080, 1920, CV_8UC3, cv::Scalar(96, 112, 128));
  cv::Mat placed;
  // The 512 x 512 photo is scaled up to 1080 x 1080 to fill the canvas height, and the x offset
  // 420 = (1920 - 1080) / 2 centres it horizontally.
  cv::resize(photo, placed, cv::Size(1080, 1080), 0, 0, cv::INTER_CUBIC);
  placed.copyTo(canvas(cv::Rect(420, 0, 1080, 1080)));
  std::vector<unsigned char> encoded;
  // Re-encoding as PNG lets both forms enter through the same encoded-image request path.
  cv::imencode(".png", canvas, encoded);
  return std::vector<char>(encoded.begin(), encoded.end());
}

// The handle is taken by reference so that clearing it here is seen by the caller. It returns true
// after turning a pending error into a skipped benchmark, which tells the caller to stop.
bool takeError(ErrorHandler*& eh, benchmark::State& state) {
  if (!eh) return false;
  state.SkipWithError(NYXException_getMessage(eh));
  NYXException_deleteException(eh);
  eh = nullptr;
  return true;
}

// Inserts or fetches the child under key, then stores the string in it; if the lookup fails, eh
// stays set and the put is skipped, so a chain of `if (!eh)` calls stops at the first error.
void putString(HContext config, const char* key, const char* value, ErrorHandler** eh) {
  HContext item = NYXContext_getOrInsertByKey(config, key, eh);
  if (!*eh) NYXContext_putStr(item, value, eh);
}

// For example, ranges (1, 0) give "blf_back 512x512".
std::string label(benchmark::State& state) {
  return std::string(kModifications[state.range(0)]) + " " + kPhotos[state.range(1)];
}

void BM_FaceDetectorBlock(benchmark::State& state) {
  const char* modification = kModifications[state.range(0)];
  state.SetLabel(label(state));
  const std::string root = realRoot();
  const std::vector<char> photo = photoBytes(static_cast<int>(state.range(1)));
  if (photo.empty()) {
    state.SkipWithError("astronaut.png is missing: run scripts/setup-deps.sh and build again");
    return;
  }
  ErrorHandler* eh = nullptr;
  // The request is made once, before timing, and the same context is processed on every iteration.
  HContext request = NYXContext_createFromEncodedImage(photo.data(), static_cast<int32_t>(photo.size()), &eh);
  if (takeError(eh, state)) return;
  // The configuration names the unit type and modification, points @sdk_path at the data root, and
  // nests library_path under ONNXRuntime, the same library directory that the bare benchmark loads
  // the runtime from.
  HContext config = NYXContext_create(&eh);
  putString(config, "unit_type", "FACE_DETECTOR", &eh);
  if (!eh) putString(config, "modification", modification, &eh);
  if (!eh) putString(config, "@sdk_path", root.c_str(), &eh);
  if (!eh) {
    HContext runtime = NYXContext_getOrInsertByKey(config, "ONNXRuntime", &eh);
    if (!eh) putString(runtime, "library_path", lumivex_test::libraryDir().c_str(), &eh);
  }
  if (takeError(eh, state)) return;
  HApiException ex = nullptr;
  const std::string conf = root + "/conf/lumivex";
  // The service reads its configuration from conf/lumivex under the data root; the block is
  // created only if that succeeded.
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)(conf.c_str(), 0, nullptr, &ex);
  HPBlock block = nullptr;
  if (!ex) block = LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, config, &ex);
  // Any exception from the service or the block creation skips the benchmark, and the timed loop
  // never runs.
  if (ex) {
    state.SkipWithError(LUMIVEX_OBJ(apiException_what)(ex));
    LUMIVEX_OBJ(apiObject_destructor)(ex);
  } else {
    for (auto _ : state) {
      NYXProcessingBlock_processContext(block, request, &eh);
      // A processing error ends the loop after reporting it.
      if (takeError(eh, state)) break;
    }
  }
  // Errors raised while destroying the block are deleted and the handle is cleared, so the
  // remaining destroy calls start from an empty handle.
  if (block) NYXProcessingBlock_destroyBlock(block, &eh);
  NYXException_deleteException(eh);
  eh = nullptr;
  LUMIVEX_OBJ(apiObject_destructor)(service);
  NYXContext_destroy(config, &eh);
  NYXContext_destroy(request, &eh);
  NYXException_deleteException(eh);
}

// A null status means success; otherwise the message is copied before the status is released and
// then thrown, so that the benchmark's catch can report it.
void check(const OrtApi* api, OrtStatus* status) {
  if (!status) return;
  const std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  throw std::runtime_error(message);
}

// Owners of the runtime's objects for one benchmark run.
struct OrtObjects {
  const OrtApi* api = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtTypeInfo* type = nullptr;
  OrtValue* input = nullptr;
  std::vector<OrtValue*> outputs;
  std::vector<std::string> input_names, output_names;
  // The null checks let the destructor run after a throw part way through setup, releasing only
  // what was made, with values going before the session and its options.
  ~OrtObjects() {
    for (OrtValue* v : outputs)
      if (v) api->ReleaseValue(v);
    if (input) api->ReleaseValue(input);
    if (type) api->ReleaseTypeInfo(type);
    if (memory) api->ReleaseMemoryInfo(memory);
    if (session) api->ReleaseSession(session);
    if (options) api->ReleaseSessionOptions(options);
  }
};

// Copies the runtime-allocated name, then frees it with the allocator that produced it.
std::string takeName(const OrtApi* api, OrtAllocator* allocator, char* name) {
  std::string s(name);
  check(api, api->AllocatorFree(allocator, name));
  return s;
}

void BM_FaceDetectorBareRuntime(benchmark::State& state) {
  const char* modification = kModifications[state.range(0)];
  state.SetLabel(label(state));
  const std::string root = realRoot();
  // The network is read from plain/<modification>.onnx under the data root.
  std::vector<char> network = readBytes(root + "/plain/" + modification + ".onnx");
  const std::vector<char> photo = photoBytes(static_cast<int>(state.range(1)));
  if (network.empty() || photo.empty()) {
    state.SkipWithError("the BLF models or astronaut.png are missing: run scripts/setup-deps.sh and build again");
    return;
  }
  ErrorHandler* eh = nullptr;
  HContext request = NYXContext_createFromEncodedImage(photo.data(), static_cast<int32_t>(photo.size()), &eh);
  if (takeError(eh, state)) return;
  try {
    // The runtime library is chosen from the same directory given to the block as
    // ONNXRuntime.library_path.
    nyx::inference::OrtRuntimeChoice choice;
    choice.has_library_path = true;
    choice.library_path = lumivex_test::libraryDir();
    nyx::inference::OrtRuntime& runtime = nyx::inference::OrtRuntime::get(choice);
    OrtObjects o;
    o.api = runtime.api();
    const OrtApi* api = o.api;
    check(api, api->CreateSessionOptions(&o.options));
    // Both thread pools are limited to one thread, which keeps this side on one thread like the
    // block.
    check(api, api->SetIntraOpNumThreads(o.options, 1));
    check(api, api->SetInterOpNumThreads(o.options, 1));
    check(api, api->SetSessionGraphOptimizationLevel(o.options, ORT_ENABLE_ALL));
    check(api, api->CreateSessionFromArray(runtime.env(), network.data(), network.size(), o.options, &o.session));
    OrtAllocator* allocator = nullptr;
    check(api, api->GetAllocatorWithDefaultOptions(&allocator));
    std::size_t inputs = 0, outputs = 0;
    check(api, api->SessionGetInputCount(o.session, &inputs));
    check(api, api->SessionGetOutputCount(o.session, &outputs));
    if (inputs != 1) throw std::runtime_error("the network has more than one input");
    char* name = nullptr;
    check(api, api->SessionGetInputName(o.session, 0, allocator, &name));
    o.input_names.push_back(takeName(api, allocator, name));
    // Every output is named, so each Run produces all of them.
    for (std::size_t i = 0; i < outputs; ++i) {
      check(api, api->SessionGetOutputName(o.session, i, allocator, &name));
      o.output_names.push_back(takeName(api, allocator, name));
    }
    check(api, api->SessionGetInputTypeInfo(o.session, 0, &o.type));
    const OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api, api->CastTypeInfoToTensorInfo(o.type, &info));
    std::size_t dims = 0;
    check(api, api->GetDimensionsCount(info, &dims));
    std::vector<std::int64_t> shape(dims);
    check(api, api->GetDimensions(info, shape.data(), dims));
    // The input must be four-dimensional with three channels last; the batch dimension is set to
    // 1, which also fixes a dynamic one.
    if (shape.size() != 4 || shape[3] != 3) throw std::runtime_error("the network input is not [1, H, W, 3]");
    shape[0] = 1;
    // The block's own preparation of the same request.
    Context working = *reinterpret_cast<const Context*>(request);
    nyx::modules::BLFDetection::prepareInput(working, shape);
    const std::shared_ptr<unsigned char> prepared =
        working["objects@input"][0]["input_ptr"].get<std::shared_ptr<unsigned char>>();
    // The buffer holds H x W x 3 floats; for example, a 128 x 128 input gives 49152 values, or
    // 196608 bytes.
    const std::size_t bytes = static_cast<std::size_t>(shape[1] * shape[2] * 3) * sizeof(float);
    check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &o.memory));
    // The tensor wraps the prepared buffer without copying it and is made once, so input
    // preparation is timed only in the block benchmark.
    check(api, api->CreateTensorWithDataAsOrtValue(o.memory, prepared.get(), bytes, shape.data(), shape.size(),
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &o.input));
    // These C strings point into o's name vectors, which outlive the timed loop.
    std::vector<const char*> in_names = {o.input_names[0].c_str()}, out_names;
    for (const std::string& n : o.output_names) out_names.push_back(n.c_str());
    // Null entries make the first round's release loop skip them, and Run then allocates every
    // output.
    o.outputs.assign(outputs, nullptr);
    for (auto _ : state) {
      // The runtime allocates the outputs of every run, as for a new request.
      for (OrtValue*& v : o.outputs) {
        if (v) api->ReleaseValue(v);
        v = nullptr;
      }
      check(api, api->Run(o.session, nullptr, in_names.data(), &o.input, 1, out_names.data(), outputs,
                          o.outputs.data()));
      benchmark::DoNotOptimize(o.outputs.data());
    }
  } catch (const std::exception& e) {
    // Failures from check or the shape and input tests end up here, after o has released whatever
    // it had created.
    state.SkipWithError(e.what());
  }
  NYXContext_destroy(request, &eh);
  NYXException_deleteException(eh);
}

void detectorArgs(benchmark::internal::Benchmark* b) {
  // Four cases, each pairing a modification with a photo, timed in wall-clock milliseconds.
  b->ArgNames({"modification", "photo"});
  for (int m = 0; m < 2; ++m)
    for (int p = 0; p < 2; ++p) b->Args({m, p});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FaceDetectorBlock)->Apply(detectorArgs);
BENCHMARK(BM_FaceDetectorBareRuntime)->Apply(detectorArgs);

// Runs during static initialisation. For each case it pairs the block row with the bare-runtime
// row; the names must match the run names produced by ArgNames and UseRealTime, for example
// "BM_FaceDetectorBlock/modification:1/photo:0/real_time".
const bool kRatios = [] {
  for (int m = 0; m < 2; ++m)
    for (int p = 0; p < 2; ++p) {
      const std::string args = "/modification:" + std::to_string(m) + "/photo:" + std::to_string(p) + "/real_time";
      lumivex_bench::addRatio(std::string("face detector ") + kModifications[m] + " " + kPhotos[p] +
                                  ": block / bare runtime",
                              "BM_FaceDetectorBlock" + args, "BM_FaceDetectorBareRuntime" + args);
    }
  return true;
}();

}  // namespace
