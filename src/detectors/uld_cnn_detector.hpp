#pragma once
// The core of the ULD face detector: two prior-box networks of one input size
// run on a letterboxed view of the image; their boxes are mapped back to image
// pixels and blended group-wise.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/buffer_pool.hpp"
#include "cnn/module.hpp"
#include "detectors/cnn_model_key.hpp"
#include "utils/binary_io.hpp"
#include "utils/image_t.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace detector {

// One detection: a corner box and its score.
struct UldBox {
  float x1, y1, x2, y2;
  float score;
};

// One prior: centre and size relative to the network input (0 to 1).
struct UldPrior {
  float x_center, y_center, width, height;
};

// The priors of a network input of width x height; empty when the width has
// no prior table (only 320, 640 and 1280 have one).
std::vector<UldPrior> uldPriors(int width, int height);

class UldCNNDetector {
 public:
  // Reads the two networks from a model stream positioned at the first.
  UldCNNDetector(utils::binaryio::bifstream& stream, const utils::InferenceSettings& settings);

  // Boxes of the networks whose gate is below 1, in pixels of the image,
  // blended by uldNms type 2. One caller at a time runs the networks.
  std::vector<UldBox> detect(const imaget::ImagePtr& image, float score_threshold, float iou_threshold,
                             float first_gate, float second_gate);
  // Boxes relative to the letterboxed input, from six floats per prior.
  std::vector<UldBox> decode(const float* output, float score_threshold) const;

  const std::vector<UldPrior>& priors() const { return priors_; }
  int targetWidth() const { return target_width; }
  int targetHeight() const { return target_height; }

 private:
  void generatePriors();
  std::vector<UldBox> runNetwork(const imaget::ImagePtr& image, const cv::Ptr<cnn::Module>& network,
                                 float score_threshold);

  cv::Ptr<cnn::Module> first_network;
  cv::Ptr<cnn::Module> second_network;
  cnn::Size input_size;
  std::unique_ptr<cnn::BufferPool> buffer_pool;
  std::int32_t target_width = 0;
  std::int32_t target_height = 0;
  std::int32_t prior_count = 0;
  std::vector<UldPrior> priors_;
  float center_variance = 0.1f;
  float size_variance = 0.2f;
  // Cores are shared by adapters of equal keys: detect runs one at a time.
  std::unique_ptr<std::mutex> detect_mutex;
};

// "uld-part1", "uld-part2", "uld-part3" select the three 128-byte keys; any
// other id is refused (0x7683120c).
ModelKeyMaterial uldModelKey(const std::string& key_id);

// Reads the detector from the file path + settings.model_path_suffix.
cv::Ptr<UldCNNDetector> loadUldDetector(const CnnModelKey& key);

// The result of letterbox: the padded matrix, the left and top paddings and
// the scaled size.
struct Letterboxed {
  cv::Mat image;
  float left, top, scaled_width, scaled_height;
};
// Scales the matrix to fit target (aspect kept, bilinear) and pads it to the
// target size, centred, with a constant colour (pad_value, 0, 0).
Letterboxed letterbox(const cv::Mat& image, cv::Size target, int pad_value);

// Sorts boxes by score (highest first), groups every box with the later
// unmarked boxes overlapping it above iou_threshold, and appends per group
// the first box (nms_type 1) or the softmax-weighted blend of the group
// (nms_type 2) to result. Other types fail with 0x51e2d84d once a group is
// complete.
void uldNms(std::vector<UldBox>& boxes, std::vector<UldBox>& result, int nms_type, float iou_threshold);

}  // namespace detector
}  // namespace nyx
