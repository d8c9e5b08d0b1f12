#pragma once
// nyx::modules::ObjectDetectionYOLOXLModule: the OBJECT_DETECTOR block. Its
// network's output rows are finished detections: x1, y1, x2, y2 (network
// pixels), score, class index.
//
// One request per image (MultiInputAdapter). The image is padded to a
// centred square (channel 0 of the border 127 for 8-bit images, 0.5 for
// float ones, other channels 0), resized to the network's K x K, optionally
// remapped by its "normalization_type" (64-bit integer: 1 or 2 move fixed
// per-channel statistics onto the network's), and laid out planar without
// scaling. Rows of a named class (objectDetectorClasses) whose score is at
// least the confidence threshold and above 0 are sorted (stable) and
// suppressed greedily across classes with whole-pixel areas; the kept boxes,
// truncated to whole pixels, are mapped back to image fractions (not
// clamped) and written as "objects" entries of "id", "class", "score" and
// "confidence" (the same), "bbox". Nothing kept: "objects" is an empty
// Context. With raw output the rows go to "body_boxes" instead.
//
// Configuration keys (strict): iou_threshold, confidence_threshold (double,
// 0.5 each), raw_output (bool, false). The network input must be
// [1, 3, K, K] of 32-bit floats (else 0x4d1c93e7 at construction).
//
// Prepared Context of a request: "img_blob" (cv::Mat), "result_offset"
// (std::tuple<int, int, double>: left padding, top padding, square side / K).

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/inference_provider_module.hpp"

namespace nyx {
namespace modules {

namespace yoloxl {

using ResultOffset = std::tuple<int, int, double>;

struct Settings {
  double iouThreshold = 0.5;
  double confidenceThreshold = 0.5;
  bool rawOutput = false;
};

// Pads, resizes and normalises request["image"] into prepared["img_blob"]
// and records "result_offset". `shape` is the checked network input.
void prepareInput(const nyx::data::context::v2::Context& request, nyx::data::context::v2::Context& prepared,
                  const std::vector<std::int64_t>& shape);

// Decodes item `index` of the first output into request["objects"] (or
// "body_boxes").
void decode(const unsigned char* output, nyx::data::context::v2::Context& request,
            const nyx::data::context::v2::Context& prepared, std::int64_t index, const Settings& settings);

}  // namespace yoloxl

class ObjectDetectionYOLOXLModule : public InferenceProviderModule<ObjectDetectionYOLOXLModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::objectDetectionYoloxl;

  ObjectDetectionYOLOXLModule(const nyx::data::context::v2::Context& config,
                              const std::shared_ptr<nyx::inference::ProcessingServer>& server,
                              const std::shared_ptr<nyx::inference::TimingStatistics>& statistics);
  ~ObjectDetectionYOLOXLModule() override;

  void start(nyx::data::context::v2::Context& working) override;
  void collect(nyx::data::context::v2::Context& working) override;
  void preprocessSingle(nyx::data::context::v2::Context& request, nyx::data::context::v2::Context& prepared) override;
  void* inputBlob(nyx::data::context::v2::Context& prepared) override;
  void postprocessSingle(std::shared_ptr<unsigned char> output, nyx::data::context::v2::Context& request,
                         nyx::data::context::v2::Context& prepared, std::int64_t index) override;

 private:
  yoloxl::Settings settings;
};

}  // namespace modules
}  // namespace nyx
