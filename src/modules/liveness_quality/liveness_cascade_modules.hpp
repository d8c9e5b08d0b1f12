#pragma once
// The two cascade stages of the liveness pipeline.
//
// LivenessCB1Module: runs its network on the PAD stage's "output_ptr" (the
// same buffer, shared; the key is erased) and writes the first output value
// as "output_data"."pad_1_result".
// LivenessCB2Module: runs its network on a copy of the floats of
// "output_data"."two_liveneses_result" (a std::vector<float> only; its length
// must be the model input's element count, 0x3e51a7d0) and writes the first
// output value as "output_data"."pad_confidence".
//
// Both: no output buffer fails "No buffer" (0x07656a9c); the first output
// must be [1, N] with N >= 1 (0xcb64809a, 0x7b64809c).
#include <cstdint>
#include <memory>

#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

class LivenessCB1Module : public LegacyInferenceModule<LivenessCB1Module> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::livenessCB1;
  explicit LivenessCB1Module(const Context& config);
  void preprocess(Context& working) override;
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override;
  // Element count of the first model input (batch 1).
  std::int64_t inputCount() const;
};

class LivenessCB2Module : public LegacyInferenceModule<LivenessCB2Module> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::livenessCB2;
  explicit LivenessCB2Module(const Context& config);
  void preprocess(Context& working) override;
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override;
  std::int64_t inputCount() const;
};

// The first value of the first output, as the cascade stages read it.
double firstCascadeScore(nyx::inference::ProcessingServer& server, const std::shared_ptr<unsigned char>& output);
// Element count of the first input of a model, batch taken as 1 (0x3e51a7d1
// for a shape without a count).
std::int64_t firstInputCount(nyx::inference::ProcessingServer& server);

}  // namespace modules
}  // namespace nyx
