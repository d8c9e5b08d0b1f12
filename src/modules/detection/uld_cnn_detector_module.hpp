#pragma once
// nyx::modules::UldCNNDetectorModule: the FACE_DETECTOR block of the
// modification "uld". It runs one to three network stages
// (UldCNNDetectorInference) over the image, pools their candidates, keeps the
// leaders of hard suppression whose score reaches the confidence threshold and
// replaces "objects" by entries of "bbox" (four doubles, image fractions),
// "id" (0, 1, ... in descending confidence), "class" "face" and "confidence".
//
// Configuration keys (numbers of any kind):
//   confidence_threshold  0.7 (a score must be at least this)
//   iou_threshold         0.2 (final suppression; also the stages' blending)
//   precision_level       1: part 1; 2: parts 1, 2; 3 or more: parts 1 to 3
//   model_path_part_1..3  the stages' model files (strings), for every part run
// The stages read their own keys from the same configuration; "model_path" is
// rewritten to each part's path in turn.
//
// A failed call leaves the caller's Context as it was.

#include <memory>
#include <vector>

#include "data/context.hpp"
#include "modules/detection/uld_cnn_detector_inference.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

class UldCNNDetectorModule : public ProcessingBlock {
 public:
  explicit UldCNNDetectorModule(nyx::data::context::v2::Context& config);
  ~UldCNNDetectorModule() override;

  void process(nyx::data::context::v2::Context& context) override;

  std::size_t stageCount() const { return stages.size(); }

 private:
  std::vector<std::unique_ptr<UldCNNDetectorInference>> stages;
  float confidenceThreshold;
  float iouThreshold;
};

}  // namespace modules
}  // namespace nyx
