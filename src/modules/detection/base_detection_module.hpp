#pragma once
// nyx::modules::BaseDetection::BaseDetectionModule<T>: the common body of the
// detectors whose network emits finished boxes (face, body, head, hand).
//
// One request per image (a MultiInputAdapter takes one image Context or an
// array of them). Each image is letterboxed into the network input
// [1, 3, H, W] (scaled to fit, centred on a zero canvas, channels optionally
// swapped, 8-bit values scaled by 1/255, float values as they are, planar);
// the first output [B, R, D] (D 6 or 21, float) holds per row a box centre,
// its size (network-input pixels) and a score. Rows with a score at or above
// the confidence threshold, and above 0, are sorted by score (stable) and
// suppressed greedily; the survivors are mapped back to image fractions,
// clamped to [0, 1] and, when they pass the size limits, written as
// "objects" entries of "id" (position after suppression), "class" (T's class
// name), "confidence" and "score" (the same), "bbox". With raw output the
// unfiltered rows go to "body_boxes" instead.
//
// Configuration keys (besides the server's):
//   iou_threshold, confidence_threshold  double, default 0.5 each (strict)
//   raw_output, use_rknn                 bool, default false (strict)
//   min_size, max_size                   any number, default 0 (no limit)
// In RKNN mode the network input is the 8-bit three-channel canvas itself.
//
// Prepared Context of a request: "img_blob" (cv::Mat, the network input),
// "resize_offset" (std::tuple<int, int, double>: x offset, y offset, scale),
// "image_shape" (the request image's shape: height, width, channels).

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "modules/inference_provider_module.hpp"
#include "modules/multi_input_adapter.hpp"
#include "modules/unit_registries.hpp"

namespace nyx {
namespace modules {
namespace BaseDetection {

using ResizeOffset = std::tuple<int, int, double>;

struct DetectionSettings {
  double iouThreshold = 0.5;
  double confidenceThreshold = 0.5;
  bool rawOutput = false;
  bool useRknn = false;
  bool swapChannels = false;
  double minSize = 0;
  double maxSize = 0;
};

// The settings of the configuration (the swap flag stays false).
DetectionSettings readDetectionSettings(const nyx::data::context::v2::Context& config);

// The network input must be [1 or dynamic, 3, H, W] with elements of 4 bytes
// (1 byte in RKNN mode): else 0x4d1c93e7, at construction.
void checkDetectionInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize, bool useRknn);

// Letterboxes request["image"] into prepared["img_blob"] and records
// "resize_offset" and "image_shape". `shape` is the checked network input.
void prepareDetectionInput(const nyx::data::context::v2::Context& request, nyx::data::context::v2::Context& prepared,
                           const std::vector<std::int64_t>& shape, const DetectionSettings& settings);

// Decodes item `index` of the first output into request["objects"] (or
// request["body_boxes"] with raw output).
void decodeDetections(const unsigned char* output, nyx::data::context::v2::Context& request,
                      const nyx::data::context::v2::Context& prepared, std::int64_t index,
                      const DetectionSettings& settings, const std::string& className);

template <class T>
class BaseDetectionModule : public InferenceProviderModule<T> {
 public:
  using Context = nyx::data::context::v2::Context;

  // Without a server the block makes its own from the configuration with T's
  // key provider. The configuration and the model input are checked here.
  BaseDetectionModule(const Context& config, const std::shared_ptr<nyx::inference::ProcessingServer>& server_)
      : InferenceProviderModule<T>(config, server_, nullptr, std::make_shared<MultiInputAdapter>()),
        settings(readDetectionSettings(config)) {
    std::shared_ptr<nyx::inference::InferenceSession> session = this->server->legacyAccessToInferSession();
    checkDetectionInput(this->server->inputShapes().at(0), session->inputElementSize(), settings.useRknn);
  }

  // A call running on another thread ends before anything of the block goes.
  ~BaseDetectionModule() override { this->waitUntilIdle(); }

  void start(Context& working) override { this->startRequestPerInput(working); }
  void collect(Context& working) override { this->collectRequestPerInput(working); }

  void preprocessSingle(Context& request, Context& prepared) override {
    prepareDetectionInput(request, prepared, this->server->inputShapes().at(0), settings);
  }

  void* inputBlob(Context& prepared) override { return prepared.at("img_blob").template get<cv::Mat>().data; }

  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& request, Context& prepared,
                         std::int64_t index) override {
    decodeDetections(output.get(), request, prepared, index, settings, detectorClassName<T>);
  }

 protected:
  DetectionSettings settings;
};

}  // namespace BaseDetection
}  // namespace modules
}  // namespace nyx
