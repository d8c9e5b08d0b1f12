#pragma once
// nyx::modules::UldCNNDetectorInference: one stage of the ULD face detector.
// The stage letterboxes the image into its network part, decodes one
// candidate per prior whose face score is above the coarse threshold, blends
// overlapping candidates and appends them to "objects@data".
//
// Network input [1, H, W, C] float32, pixels interleaved as in the image,
// each value (p - 127) / 128; the image must have C channels of 8-bit
// samples (else the library error 0x5e1c7a42). W selects the prior tables
// (320, 640 or 1280; others fail with std::out_of_range "map::at").
// Network output: one row of six float32 per prior (background, face score,
// dx, dy, dw, dh); fewer rows fail with 0x7b64809c.
//
// Configuration keys (any number): min_size, max_size (default 0: no limit),
// coarse_confidence_threshold (0.3), iou_threshold (0.2).
//
// Candidate entry appended to "objects@data": "bbox" four floats (image
// fractions, not clamped), "confidence" float.

#include <cstdint>
#include <memory>
#include <vector>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

namespace uld {

// Library error code of an image the stage cannot feed to its network.
constexpr std::uint32_t kImageRefused = 0x5e1c7a42;

struct Prior {
  float cx;
  float cy;
  float w;
  float h;
};

// The priors of a network input of `width` x `height` (fractions of it).
std::vector<Prior> generatePriors(std::int64_t width, std::int64_t height);

// Where the image lies inside the network input, in network-input pixels.
struct Letterbox {
  float left = 0.f;
  float top = 0.f;
  float width = 0.f;
  float height = 0.f;
};

// Letterboxes working["image"] into the network input [1, H, W, C] and
// writes it as working["objects@input"][0]["input_ptr"].
Letterbox prepareInput(nyx::data::context::v2::Context& working, const std::vector<std::int64_t>& shape);

struct DecodeSettings {
  float coarseConfidenceThreshold;
  float iouThreshold;
  double minSize;
  double maxSize;
};

// Appends the candidates of `rows` (six floats per prior) to
// working["objects@data"].
void decode(const float* rows, const std::vector<Prior>& priors, const Letterbox& letterbox,
            const std::vector<std::int64_t>& inputShape, const DecodeSettings& settings,
            nyx::data::context::v2::Context& working);

}  // namespace uld

class UldCNNDetectorInference : public LegacyInferenceModule<UldCNNDetectorInference> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::uldDetection;

  explicit UldCNNDetectorInference(const nyx::data::context::v2::Context& config);

  void preprocess(nyx::data::context::v2::Context& working) override;
  void postprocess(std::shared_ptr<unsigned char> output, nyx::data::context::v2::Context& working) override;

  std::int32_t priorCount() const { return static_cast<std::int32_t>(priors.size()); }
  const std::vector<uld::Prior>& priorList() const { return priors; }
  const uld::Letterbox& lastLetterbox() const { return letterbox; }

 private:
  double minSize;
  double maxSize;
  float coarseConfidenceThreshold;
  float iouThreshold;
  std::vector<uld::Prior> priors;
  uld::Letterbox letterbox;
};

}  // namespace modules
}  // namespace nyx
