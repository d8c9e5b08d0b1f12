#pragma once
// A stand-in inference session for the processing-server tests: input
// (batch, width) floats, output the same shape with every value doubled plus
// the device number. It records what the server handed it and can be told to
// fail its next runs.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/context.hpp"
#include "inference/inference_session.hpp"

namespace lumivex_test {

using nyx::data::context::v2::Context;

// What the sessions of one server saw, shared by the test and the factory.
struct FakeSessionLog {
  std::mutex mutex;
  std::vector<std::string> models;         // model bytes per session made
  std::vector<long> devices;               // device_id per session made
  std::vector<Context> options;            // options per session made (model_buffer dangles)
  std::vector<bool> rknn;                  // back-end flag per session made
  std::vector<std::vector<float>> batches;  // inputs of each run, whole batch
  std::atomic<int> fail_next{0};           // runs still to fail
  std::vector<std::vector<std::int64_t>> input_shapes{{1, 2}};
  // Bytes the sessions say they read per run; below -1: the shape's count.
  std::int64_t input_bytes = -2;

  std::size_t runs() {
    std::lock_guard<std::mutex> lock(mutex);
    return batches.size();
  }
};

class FakeSession : public nyx::inference::InferenceSession {
 public:
  FakeSession(const Context& options, bool use_rknn, std::shared_ptr<FakeSessionLog> log_)
      : log(std::move(log_)), shapes(log->input_shapes) {
    device = options["device_id"].get<long>();
    const char* model = options["model_buffer"].get<char*>();
    const unsigned long size = options["model_buffer_size"].get<unsigned long>();
    std::lock_guard<std::mutex> lock(log->mutex);
    log->models.emplace_back(model, size);
    log->devices.push_back(device);
    log->options.push_back(options);
    log->rknn.push_back(use_rknn);
  }

  std::shared_ptr<unsigned char> infer(std::vector<void*> inputs) override {
    std::int64_t count = 1;
    for (std::int64_t d : shapes[0]) count *= d;
    const float* in = static_cast<const float*>(inputs.at(0));
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->batches.emplace_back(in, in + count);
    }
    int failures = log->fail_next.load();
    while (failures > 0 && !log->fail_next.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0) throw std::runtime_error("fake inference failed");
    auto* out = static_cast<float*>(std::malloc(static_cast<std::size_t>(count) * sizeof(float)));
    for (std::int64_t i = 0; i < count; ++i) out[i] = in[i] * 2.0f + static_cast<float>(device);
    output_shapes = shapes;
    return std::shared_ptr<unsigned char>(reinterpret_cast<unsigned char*>(out), [](unsigned char* p) { std::free(p); });
  }
  bool setInputDimension(std::uint64_t, std::int64_t) override { return false; }
  const std::vector<std::vector<std::int64_t>>& inputShapes() override { return shapes; }
  const std::vector<std::vector<std::int64_t>>& outputShapes() override { return output_shapes; }
  const std::vector<std::int32_t>& outputTypes() override { return types; }
  const std::vector<bool>& dynamicInputs() override { return dynamic; }
  std::int32_t inputElementSize() override { return 4; }
  std::int64_t inputByteCount(std::size_t index) override {
    return log->input_bytes < -1 ? InferenceSession::inputByteCount(index) : log->input_bytes;
  }

 private:
  std::shared_ptr<FakeSessionLog> log;
  long device = 0;
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<std::vector<std::int64_t>> output_shapes;
  std::vector<std::int32_t> types{1};
  std::vector<bool> dynamic{false};
};

}  // namespace lumivex_test
