/*
 * Turns each face's detection score into a cascaded PAD decision. process first runs the detection
 * stage over all objects, leaving a confidence D under each "liveness". Then, per object with
 * "objects@current_id" set, the PAD network runs and the first cascade network maps its output to
 * "pad_1_result" P. The second cascade network takes {1 - P, D} and yields "pad_confidence" C,
 * which replaces the confidence and decides the value. The stages pass data through "output_ptr"
 * and "output_data", so their order matters.
 */
#include "assessment/liveness_pad_pipeline.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "data/image_blob.hpp"
#include "modules/unit_factory.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

namespace {

const ScopedBlockMaker registration("nyx::modules::LivenessPadPipeline", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new LivenessPadPipeline(config));
});

}  // namespace

// Every stage gets a copy of the full configuration, differing only in model path keys built from
// models_folder_path.
LivenessPadPipeline::LivenessPadPipeline(const Context& config) {
  confidenceThreshold =
      nyx::data::context::v2::getRetypedContextValue<double>(config, "confidence_threshold", 0.8);
  Context settings = config;
  const std::string folder = settings["models_folder_path"].get<std::string>();
  Context c1 = config, c2 = config, c3 = config, c4 = config;
  c1["model_path"] = folder + "/part3.enc";
  c2["model_path"] = folder + "/part4.enc";
  c3["model_path"] = folder + "/part5.enc";
  c4["model_scale2.7_path"] = folder + "/part1.enc";
  c4["model_scale4.0_path"] = folder + "/part2.enc";
  pad = std::make_unique<LivenessPadModule>(c1);
  cb1 = std::make_unique<LivenessCB1Module>(c2);
  cb2 = std::make_unique<LivenessCB2Module>(c3);
  detection = std::make_unique<LivenessDetectionModule>(c4);
  NYX_ASSERT_ANON_D(cb2->inputCount() == 2, 0x3e51a7d2, "the second cascade network must take two values");
}

// Releases the stages in the reverse of their creation order.
LivenessPadPipeline::~LivenessPadPipeline() {
  detection.reset();
  cb2.reset();
  cb1.reset();
  pad.reset();
}

void LivenessPadPipeline::process(Context& request) {
  detection->process(request);
  for (std::size_t i = 0; i < request["objects"].size(); ++i) {
    Context& liveness = request["objects"][static_cast<std::int64_t>(i)]["liveness"];
    request["objects@current_id"] = static_cast<std::int32_t>(i);
    const double D = liveness["confidence"].get<double>();
    pad->process(request);
    // The output shapes are known once the PAD network has run.
    const std::optional<std::size_t> pad_bytes =
        nyx::data::blobByteSize(request.at("output_ptr").get<std::shared_ptr<unsigned char>>());
    // The PAD output must hold one float per input of the first cascade network, so 16 inputs need
    // 64 bytes.
    NYX_ASSERT_ANON_D(pad_bytes && *pad_bytes == static_cast<std::size_t>(cb1->inputCount()) * sizeof(float),
                      0x3e51a7d2, "the PAD network's output does not match the first cascade network's input");
    cb1->process(request);
    const double P = request["output_data"]["pad_1_result"].get<double>();
    // The PAD score enters inverted: P 0.3 with D 0.92 gives {0.7, 0.92}.
    request["output_data"]["two_liveneses_result"] =
        std::vector<float>{static_cast<float>(1.0 - P), static_cast<float>(D)};
    cb2->process(request);
    const double C = request["output_data"]["pad_confidence"].get<double>();
    Context& current = request["objects"][static_cast<std::int64_t>(i)]["liveness"];
    // C only has to reach the threshold: with 0.8, C 0.8 gives "REAL" and 0.79 gives "FAKE".
    current["confidence"] = C;
    // A score that is not a number never passes.
    current["value"] = std::string(std::isnan(C) || confidenceThreshold > C ? "FAKE" : "REAL");
    // Cleared per object, so the next object's cascade starts without this one's intermediate
    // values.
    request.erase("output_data");
  }
  request.erase("objects@current_id");
}

}  // namespace modules
}  // namespace nyx
