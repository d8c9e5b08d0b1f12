#pragma once
// The core of the BLF face detector: an anchor-based network that finds faces
// and six facial points in one fixed-size view of the image. One object holds
// one loaded model: its header, its anchor table and its network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/buffer_pool.hpp"
#include "cnn/module.hpp"
#include "detectors/box_suppression.hpp"
#include "detectors/cnn_model_key.hpp"
#include "utils/binary_io.hpp"
#include "utils/image_t.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace detector {

struct BlfOptions {
  float unused_float_1 = 0.f;
  float unused_float_2 = 0.f;
  std::int32_t input_size_height = 0;
  std::int32_t input_size_width = 0;
  float unused_float_3 = 0.f;
  float unused_float_4 = 0.f;
  std::int32_t unused_ints[4] = {0, 0, 0, 0};
  float unused_float_5 = 0.f;
  bool unused_flag_1 = false;
  float unused_float_6 = 0.f;
  bool unused_flag_2 = false;
  bool scores_first = false;
};

struct BlfAnchor {
  float x_center;
  float y_center;
  float h;
  float w;
};

struct BlfFace {
  float score;
  std::int32_t x, y, width, height;
  cv::Point2f points[6];
};

class BlfCNNDetector {
 public:
  // Reads the header, the anchors and the network from a model stream
  // positioned at the begin label; settings is the caller's copy.
  BlfCNNDetector(utils::binaryio::bifstream& stream, utils::InferenceSettings settings);

  std::vector<BlfFace> detect(const imaget::ImagePtr& image, float score_threshold, float iou_threshold);
  // scores: one logit per anchor; regressors: sixteen floats per anchor.
  std::vector<BlfCandidate> decode(const float* scores, const float* regressors, float score_threshold,
                                   float iou_threshold) const;
  // A candidate in pixels of an image of the given factors (network input
  // size over image size).
  BlfFace faceFromCandidate(const BlfCandidate& candidate, float fx, float fy) const;

  BlfOptions options;
  float score_clip = 100.0f;
  std::vector<BlfAnchor> anchors;

 private:
  friend void readBlfOptions(BlfCNNDetector& detector, utils::binaryio::bifstream& stream);
  BlfCNNDetector() = default;

  std::unique_ptr<cnn::BufferPool> buffer_pool;
  cv::Ptr<cnn::Module> network;
  // Cores are shared by adapters of equal keys: detect runs one at a time.
  std::unique_ptr<std::mutex> detect_mutex{new std::mutex()};

 public:
  // A detector of the given header and anchors without a network (decoding
  // only).
  static BlfCNNDetector withoutNetwork(const BlfOptions& options, std::vector<BlfAnchor> anchors);
};

// The key of a BLF model file: "blf-front" or "blf-back" (128 bytes each).
using BlfKey = ModelKeyMaterial;
BlfKey blfModelKey(const std::string& key_id);

// Reads the detector from the file path + settings.model_path_suffix,
// deciphered with the key of key_id.
cv::Ptr<BlfCNNDetector> loadBlfDetector(const CnnModelKey& key);

// Items from the begin label to the end label of a model file.
void readBlfOptions(BlfCNNDetector& detector, utils::binaryio::bifstream& stream);

}  // namespace detector
}  // namespace nyx
