// CNN network files: load, then one forward pass of a network small enough
// to run (every module's tensors within a few thousand values).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "cnn/depth_concat.hpp"
#include "cnn/module.hpp"
#include "cnn/network_reader.hpp"
#include "cnn/sequential.hpp"
#include "utils/inference_settings.hpp"

namespace {

constexpr std::uint64_t kMaxValues = 1u << 14;

// Whether every module of the tree declares tensors within kMaxValues.
bool small(const nyx::cnn::Module& module) {
  if (module.input_size().total() > kMaxValues || module.output_size().total() > kMaxValues) return false;
  const std::vector<cv::Ptr<nyx::cnn::Module>>* children = nullptr;
  if (auto* s = dynamic_cast<const nyx::cnn::meat_simd128::Sequential*>(&module)) children = &s->modules();
  if (auto* d = dynamic_cast<const nyx::cnn::meat_simd128::DepthConcat*>(&module)) children = &d->modules();
  if (children)
    for (const auto& child : *children)
      if (!small(*child)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    nyx::utils::InferenceSettings settings;
    const cv::Ptr<nyx::cnn::Module> net = nyx::cnn::loadNetwork(stream, settings);
    if (!net || !small(*net)) return 0;
    nyx::cnn::Tensor input, output;
    nyx::cnn::allocateAlignedFloats(input, net->input_size(), nullptr);
    for (std::uint64_t i = 0; i < input.size().total(); ++i) input.data()[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
    nyx::cnn::BufferPool pool;
    net->forward(input, output, &pool);
  } catch (const std::exception&) {
  }
  return 0;
}
