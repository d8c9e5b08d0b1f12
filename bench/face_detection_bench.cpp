// The face detector block on a real photo against ONNX Runtime alone.
//
//   BM_FaceDetectorBlock/<modification>: one image request through the
//     FACE_DETECTOR block as an application runs it (service, block made from
//     a configuration Context, NYXProcessingBlock_processContext): input
//     preparation, inference, decoding and suppression;
//   BM_FaceDetectorBareRuntime/<modification>: the same network in a bare
//     ONNX Runtime session on the same prepared input.
// Both run on one thread. The models are the BLF models the tests make from
// the public BlazeFace networks (scripts/setup-deps.sh fetches them), with
// astronaut.png; without them the benchmarks report an error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context.hpp"
#include "inference/onnx_runtime_inference_session.hpp"
#include "lumivex/lumivex_service.h"
#include "lumivex/nyx_context.h"
#include "lumivex/nyx_processing_block.h"
#include "support/test_paths.hpp"

namespace {

using nyx::data::context::v2::Context;

const char* const kModifications[] = {"blf_front", "blf_back"};

std::string realRoot() { return lumivex_test::dataDir() + "/blf_real"; }

std::vector<char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool takeError(ErrorHandler*& eh, benchmark::State& state) {
  if (!eh) return false;
  state.SkipWithError(NYXException_getMessage(eh));
  NYXException_deleteException(eh);
  eh = nullptr;
  return true;
}

void putString(HContext config, const char* key, const char* value, ErrorHandler** eh) {
  HContext item = NYXContext_getOrInsertByKey(config, key, eh);
  if (!*eh) NYXContext_putStr(item, value, eh);
}

void BM_FaceDetectorBlock(benchmark::State& state) {
  const char* modification = kModifications[state.range(0)];
  state.SetLabel(modification);
  const std::string root = realRoot();
  const std::vector<char> photo = readBytes(root + "/astronaut.png");
  if (photo.empty()) {
    state.SkipWithError("astronaut.png is missing: run scripts/setup-deps.sh and build again");
    return;
  }
  ErrorHandler* eh = nullptr;
  HContext request = NYXContext_createFromEncodedImage(photo.data(), static_cast<int32_t>(photo.size()), &eh);
  if (takeError(eh, state)) return;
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
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)(conf.c_str(), 0, nullptr, &ex);
  HPBlock block = nullptr;
  if (!ex) block = LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, config, &ex);
  if (ex) {
    state.SkipWithError(LUMIVEX_OBJ(apiException_what)(ex));
    LUMIVEX_OBJ(apiObject_destructor)(ex);
  } else {
    for (auto _ : state) {
      NYXProcessingBlock_processContext(block, request, &eh);
      if (takeError(eh, state)) break;
    }
  }
  if (block) NYXProcessingBlock_destroyBlock(block, &eh);
  NYXException_deleteException(eh);
  eh = nullptr;
  LUMIVEX_OBJ(apiObject_destructor)(service);
  NYXContext_destroy(config, &eh);
  NYXContext_destroy(request, &eh);
  NYXException_deleteException(eh);
}

void BM_FaceDetectorBareRuntime(benchmark::State& state) {
  const char* modification = kModifications[state.range(0)];
  state.SetLabel(modification);
  const std::string root = realRoot();
  std::vector<char> network = readBytes(root + "/plain/" + modification + ".onnx");
  cv::Mat photo = cv::imread(root + "/astronaut.png", cv::IMREAD_COLOR);
  if (network.empty() || photo.empty()) {
    state.SkipWithError("the BLF models or astronaut.png are missing: run scripts/setup-deps.sh and build again");
    return;
  }
  try {
    Context config;
    config["library_path"] = lumivex_test::libraryDir();
    config["model_buffer"] = network.data();
    config["model_buffer_size"] = static_cast<unsigned long>(network.size());
    config["use_tensorrt"] = false;
    config["use_cuda"] = false;
    config["batch_size"] = 1L;
    nyx::inference::OnnxRuntimeInferenceSession session(config);
    const std::vector<std::int64_t> shape = session.inputShapes().at(0);  // [1, H, W, 3]
    if (shape.size() != 4 || shape[3] != 3) {
      state.SkipWithError("the network input is not [1, H, W, 3]");
      return;
    }
    // The input as the block prepares it: stretched to the network's size,
    // channels reversed, 8-bit values to [-1, 1].
    cv::Mat resized, swapped, prepared;
    cv::resize(photo, resized, cv::Size(static_cast<int>(shape[2]), static_cast<int>(shape[1])), 0, 0,
               cv::INTER_AREA);
    cv::cvtColor(resized, swapped, cv::COLOR_BGR2RGB);
    swapped.convertTo(prepared, CV_32FC3, 1.0 / 127.5, -1.0);
    for (auto _ : state) {
      std::shared_ptr<unsigned char> out = session.infer({prepared.ptr<float>()});
      benchmark::DoNotOptimize(out.get());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(BM_FaceDetectorBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FaceDetectorBareRuntime)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
