#pragma once
// nyx::modules::GestureEstimationModule: classifies the gesture of every
// object of class "hand" from a square grey crop around its "bbox" (one
// network run per hand, in array order) and writes the class name under
// "gesture". Other objects are left alone. Built only by direct
// construction. Every hand's box is checked before anything runs: no hand,
// or a hand with an empty box, fails with 0x5a5dd233. The network input is
// [1, 3, S, S] floats; the output [1, K] with K at most 11 (else 0x7b64809c).

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

// The gesture class names by network output position.
extern const std::vector<std::string> gestureNames;

// The square around a hand box (fractions of a cols x rows image): the
// rounded box widened by 1.1 to a square, shifted inside at the left and top,
// cut at the right and bottom edges.
cv::Rect gestureHandSquare(const nyx::data::context::v2::Context& bbox, int cols, int rows);

// The K scores of the first output ([1, K], K <= 11, floats).
std::vector<float> readGestureScores(const std::shared_ptr<unsigned char>& output,
                                     const std::vector<std::vector<std::int64_t>>& shapes,
                                     const std::vector<std::int32_t>& types);

class GestureEstimationModule : public LegacyInferenceModule<GestureEstimationModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider =
      nyx::inference::key_providers::gestureEstimation;

  explicit GestureEstimationModule(const nyx::data::context::v2::Context& config);

  void process(nyx::data::context::v2::Context& context) override;
  void preprocess(nyx::data::context::v2::Context& working) override;
  void postprocess(std::shared_ptr<unsigned char> output, nyx::data::context::v2::Context& working) override;
};

}  // namespace modules
}  // namespace nyx
