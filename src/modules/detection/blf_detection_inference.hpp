#pragma once
// nyx::modules::BLFDetection::BLFDetectionInference<T>: a face detector whose
// network regresses a face box, six keypoints and a score logit per prior box
// of a fixed table that the model file carries after the network.
//
// Model file: extra data = signed 32-bit count P, then P priors of four
// float32 (centre x, centre y, height, width; fractions of the network
// input). Network input [1, H, W, 3] float32, pixels interleaved. Outputs, in
// either order: regressions [1, P, 16] (dx, dy, dw, dh, then six keypoints as
// x, y pairs, in network-input pixels) and score logits [1, P, 1].
//
// One call: the image is stretched to the network size, its channels
// reversed, 8-bit values mapped to [-1, 1]; each prior whose score (sigmoid
// of the logit) is above the confidence threshold goes through an online
// suppression that keeps the list in prior order; a kept face's "bbox" is
// derived from its keypoints (not clamped). The block replaces "objects" by
// entries of "id" (position in the kept list), "class" "face", "confidence"
// and "bbox"; entries outside the size limits are left out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/context.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {
namespace BLFDetection {

struct Prior {
  float cx;
  float cy;
  float h;
  float w;
};

// The prior table of `size` bytes at `data` (null when the model has none).
// A negative count fails with std::length_error "vector::reserve"; a table
// missing or shorter than its count says fails with 0x3c5e8a61.
std::vector<Prior> readPriorTable(const char* data, std::size_t size);

// The model's input [1, H, W, 3] of float32: other shapes or element sizes
// fail with 0x6a9d2e14, before anything is allocated for it.
void checkNetworkInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize);

// Per-call scales: network input size over image size.
struct Scales {
  float horizontal = 0.f;
  float vertical = 0.f;
};

// Reads working["image"] (8-bit or float; the caller's pixels are only read),
// writes the network input under working["objects@input"][0] and returns the
// scales. `shape` is the checked network input.
Scales prepareInput(nyx::data::context::v2::Context& working, const std::vector<std::int64_t>& shape);

struct DecodeSettings {
  float iouThreshold;
  float confidenceThreshold;
  double minSize;
  double maxSize;
};

// Decodes the session output (the outputs back to back as `outputShapes` and
// `outputTypes` describe them) into working["objects"].
void decode(const unsigned char* output, const std::vector<std::vector<std::int64_t>>& outputShapes,
            const std::vector<std::int32_t>& outputTypes, const std::vector<Prior>& priors,
            const std::vector<std::int64_t>& inputShape, const Scales& scales, const DecodeSettings& settings,
            nyx::data::context::v2::Context& working);

template <class T>
class BLFDetectionInference : public LegacyInferenceModule<T> {
 public:
  using Context = nyx::data::context::v2::Context;

  // The server (LegacyInferenceModule), the default thresholds, "min_size"
  // and "max_size" (any number, default 0), the network input check and the
  // prior table.
  explicit BLFDetectionInference(const Context& config)
      : LegacyInferenceModule<T>(config),
        minSize(nyx::data::context::v2::getRetypedContextValue<double>(config, "min_size", 0.0)),
        maxSize(nyx::data::context::v2::getRetypedContextValue<double>(config, "max_size", 0.0)) {
    checkNetworkInput(this->server->inputShapes().at(0),
                      this->server->legacyAccessToInferSession()->inputElementSize());
    priors = readPriorTable(this->server->extraData(), this->server->extraDataSize());
  }

  void preprocess(Context& working) override {
    scales = prepareInput(working, this->server->inputShapes().at(0));
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    std::shared_ptr<nyx::inference::InferenceSession> session = this->server->legacyAccessToInferSession();
    decode(output.get(), session->outputShapes(), session->outputTypes(), priors, this->server->inputShapes().at(0),
           scales, DecodeSettings{iouThreshold, confidenceThreshold, minSize, maxSize}, working);
  }

 protected:
  std::vector<Prior> priors;
  Scales scales;
  float iouThreshold = 0.5f;
  float confidenceThreshold = 0.67f;
  double minSize;
  double maxSize;
};

}  // namespace BLFDetection
}  // namespace modules
}  // namespace nyx
