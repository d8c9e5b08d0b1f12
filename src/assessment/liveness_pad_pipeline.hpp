#pragma once
// nyx::modules::LivenessPadPipeline: the LIVENESS_ESTIMATOR block "2d"
// version 1. Per face object: the detection stage's score D, the PAD stage's
// output through the first cascade stage (P), the second cascade stage on
// {1 - P, D}; its score C becomes "liveness"."confidence", and
// "liveness"."value" is "REAL" when C reaches `confidence_threshold` (any
// number, default 0.8), else "FAKE" (a NaN score included).
//
// Configuration: `models_folder_path`, holding "/part1.enc" to "/part5.enc".
// The second cascade network must take two values (checked at construction)
// and the PAD network's first output as many values as the first cascade
// network takes (checked when the PAD network has run): 0x3e51a7d2.
#include <memory>

#include "assessment/liveness_detection_module.hpp"
#include "modules/liveness_quality/liveness_cascade_modules.hpp"
#include "modules/liveness_quality/liveness_pad_module.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

class LivenessPadPipeline : public ProcessingBlock {
 public:
  explicit LivenessPadPipeline(const nyx::data::context::v2::Context& config);
  ~LivenessPadPipeline() override;

  void process(nyx::data::context::v2::Context& request) override;

 private:
  std::unique_ptr<LivenessPadModule> pad;
  std::unique_ptr<LivenessCB1Module> cb1;
  std::unique_ptr<LivenessCB2Module> cb2;
  std::unique_ptr<LivenessDetectionModule> detection;
  double confidenceThreshold = 0.8;
};

}  // namespace modules
}  // namespace nyx
