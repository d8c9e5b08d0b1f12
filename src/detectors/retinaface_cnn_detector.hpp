#pragma once
// The core of the RetinaFace-type face detector: one fully convolutional
// network run over an image pyramid; three feature levels with two anchors
// per cell give scores, boxes and five landmarks, merged with online
// suppression.
#include <cstdint>
#include <memory>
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

struct RetinafaceAnchor {
  std::int32_t x1, y1, x2, y2;
};

struct RetinafaceFace {
  float score;
  std::int32_t x, y, width, height;
  cv::Point2f points[5];
};

struct RetinafaceParams {
  std::int32_t steps[3] = {0, 0, 0};
  RetinafaceAnchor anchors[3][2] = {};
  std::int32_t min_face = 0;
  std::int32_t max_face = 0;
  std::int32_t base_face = 0;
  float scale_step = 0.f;
};

// One pyramid scale: the scale asked for and the one run (0 when skipped for
// memory).
struct RetinafaceScale {
  float scale;
  float run_scale;
};

class RetinafaceCNNDetector {
 public:
  RetinafaceCNNDetector(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

  std::vector<RetinafaceFace> detect(const imaget::ImagePtr& image, float min_size, float max_size,
                                     float coarse_score_threshold, float nms_iou_threshold, float memory_limit);
  // The pyramid of detect for an image of width x height.
  std::vector<RetinafaceScale> scales(int width, int height, float min_size, float max_size,
                                      float memory_limit) const;

  RetinafaceParams params;
  std::vector<std::int32_t> output_order;

 private:
  void runNetwork(const cv::Mat& image, std::vector<const float*>& outputs_data,
                  std::vector<std::vector<std::int32_t>>& outputs_shapes);

  cv::Ptr<cnn::Module> network;
  std::unique_ptr<cnn::BufferPool> buffer_pool;
  cnn::Tensor output_;
};

// Reads the parameter block of a model file (start to end label).
void readRetinafaceParams(RetinafaceCNNDetector& detector, utils::binaryio::bifstream& stream);

// Moves element k to slot order[k] (order must be a permutation of its
// indices).
template <typename T>
void applyOutputOrder(std::vector<T>& values, const std::vector<std::int32_t>& order) {
  std::vector<T> moved(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) moved[static_cast<std::size_t>(order[k])] = std::move(values[k]);
  values.swap(moved);
}

// Decodes one feature level of H x W cells into candidates (pixels of the
// input image: coordinates times back).
void decodeLevel(int H, int W, int step, const RetinafaceAnchor anchors[2], const float* scores, const float* boxes,
                 const float* landmarks, std::vector<RetinafaceCandidate>& list, int min_face, int max_face,
                 float score_threshold, float nms_iou_threshold, float back);

RetinafaceFace faceFromCandidate(const RetinafaceCandidate& candidate);

cv::Ptr<RetinafaceCNNDetector> loadRetinafaceDetector(const RetinafaceModelKey& key);

}  // namespace detector
}  // namespace nyx
