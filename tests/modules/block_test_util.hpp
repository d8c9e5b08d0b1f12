#pragma once
// Helpers of the block-base tests: configurations over the echo models that
// tests/support/make_onnx_models.py writes, and float buffers for inputs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "support/test_paths.hpp"

namespace block_test {

using nyx::data::context::v2::Context;

// A plain (unkeyed) model file run by ONNX Runtime on the CPU.
inline Context blockConfig(const std::string& model) {
  Context config;
  config["model_path"] = lumivex_test::dataDir() + "/onnx/" + model + ".onnx";
  config["key_len"] = 0L;
  config["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  return config;
}

// A buffer of the C allocator holding the floats; it records its size.
inline std::shared_ptr<unsigned char> floatBuffer(const std::vector<float>& values) {
  return nyx::data::copyToOwnedBlob(values.data(), values.size() * sizeof(float));
}

// A buffer of the C allocator holding the floats, of unrecorded size.
inline std::shared_ptr<unsigned char> unsizedFloatBuffer(const std::vector<float>& values) {
  void* raw = std::malloc(values.size() * sizeof(float) + 1);
  if (raw == nullptr) throw std::bad_alloc();
  std::memcpy(raw, values.data(), values.size() * sizeof(float));
  return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
}

inline std::vector<float> floatsAt(const unsigned char* bytes, std::size_t count) {
  std::vector<float> values(count);
  std::memcpy(values.data(), bytes, count * sizeof(float));
  return values;
}

inline std::size_t elementCount(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (std::int64_t d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

}  // namespace block_test
