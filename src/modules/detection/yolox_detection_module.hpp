#pragma once
// nyx::modules::YoloXDetectionModule: a single-class detector over an
// anchor-free YOLOX network (not built by the unit factory).
//
// The image (8-bit, or float taken as 0..1) is scaled to fit the network input
// [1, 3, H, W], placed in the top-left corner of a canvas filled with 114,
// turned to RGB and normalised with fixed means and deviations, planar. The
// output holds six floats per cell of the stride-8, -16 and -32 grids (dx,
// dy, dw, dh, objectness, class score); H and W must be multiples of 32 and
// the output must cover every cell (else 0x7b64809c). Cells whose
// objectness x class score is above the confidence threshold are sorted by
// score and suppressed greedily; "objects" becomes one entry per kept box of
// "id" (int32 0), "score" and "bbox" (image fractions, not clamped), or an
// empty Context when none is kept.
//
// Configuration keys (double, kept as float): iou_threshold (0.7),
// confidence_threshold (0.1).

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

struct YoloXGridCell {
  std::int32_t column;
  std::int32_t row;
  std::int32_t stride;
};

struct YoloXCandidate {
  float left;
  float top;
  float width;
  float height;
  std::int32_t label;
  float score;
};

namespace yolox {

// The image in the top-left corner of an H x W canvas of 114; `ratio` gets
// the scale. A float image is taken as 0..1.
cv::Mat letterboxTopLeft(const cv::Mat& image, int H, int W, float& ratio);

// The canvas (BGR, 8-bit) as normalised RGB planes of H x W floats.
std::vector<float> normalizeToPlanarRgb(cv::Mat& canvas);

// The grid cells of an H x W input in output order.
std::vector<YoloXGridCell> gridCells(int H, int W);

// The kept boxes in image pixels, from six floats per grid cell.
std::vector<YoloXCandidate> decodeGrid(const float* output, int H, int W, float ratio, float confidenceThreshold,
                                       float iouThreshold);

// The library error 0x7b64809c of an output that does not fit the grid.
nyx::utils::rassert::Error outputShapeError();

}  // namespace yolox

class YoloXDetectionModule : public LegacyInferenceModule<YoloXDetectionModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::yoloxDetection;

  explicit YoloXDetectionModule(const nyx::data::context::v2::Context& config);

  void preprocess(nyx::data::context::v2::Context& request) override;
  void postprocess(std::shared_ptr<unsigned char> output, nyx::data::context::v2::Context& request) override;

 private:
  std::int32_t inputWidth;
  std::int32_t inputHeight;
  float iouThreshold;
  float confidenceThreshold;
};

}  // namespace modules
}  // namespace nyx
