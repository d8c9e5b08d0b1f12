#pragma once
// zorb::lumivex::xev::QualityAssessmentEstimator: the QUALITY_ASSESSMENT_ESTIMATOR
// block of modification "assessment", version 1. For every face object of a
// request it builds a face sample from the image, the object's box, its 21
// named key points and head pose, asks the five assessment estimators, turns
// their answers into verdicts with the configured integer thresholds and
// writes them, with a total score, into the object's "quality" map.
//
// Configuration: "config_name" (required), "sdk_path" (default ".."),
// "lumivex_conf_dir" (default sdk_path + "/conf/lumivex/"); the named file in
// that directory gives the five estimators' ini files and the thresholds.
//
// A request with objects but no "image" fails (0xb1d4a455); an empty
// "objects" writes nothing. A failed request gives the caller back the
// Context it passed.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "assessment/quality_assessment_estimators.hpp"
#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "sample/raw_sample.hpp"
#include "utils/image_t.hpp"

namespace zorb {
namespace lumivex {
namespace xev {

namespace quality_assessment {

struct Thresholds {
  std::int32_t threshold_blur = 0;
  std::int32_t threshold_illumination = 0;
  std::int32_t pitch_offset = 0;
  std::int32_t threshold_angles = 0;
  std::int32_t threshold_eyes_distance = 0;
  std::int32_t threshold_noise = 0;
  std::int32_t neutral_emotion_score = 0;
  std::int32_t mask_score = 0;
};

struct QualityAssessmentResult {
  bool is_sharp = false;
  std::int32_t sharpness_score = 0;
  bool is_evenly_illuminated = false;
  std::int32_t illumination_score = 0;
  bool no_flare = false;
  bool is_left_eye_opened = false;
  std::int32_t left_eye_openness_score = 0;
  bool is_right_eye_opened = false;
  std::int32_t right_eye_openness_score = 0;
  bool is_rotation_acceptable = false;
  std::int32_t max_rotation_deviation = 0;
  double yaw = 0;
  double pitch = 0;  // adjusted
  double roll = 0;
  bool not_masked = false;
  std::int32_t not_masked_score = 0;
  bool is_neutral_emotion = false;
  std::int32_t neutral_emotion_score = 0;
  AssessmentEstimators::Emotions emotions;
  bool is_eyes_distance_acceptable = false;
  std::int32_t eyes_distance = 0;
  bool is_background_uniform = false;
  std::int32_t background_uniformity_score = 0;
  bool is_margins_acceptable = false;
  std::int32_t margin_outer_deviation = 0;
  std::int32_t margin_inner_deviation = 0;
  bool is_not_noisy = false;
  std::int32_t noise_score = 0;
  std::int32_t watermark_score = 0;
  bool has_watermark = false;
  std::int32_t dynamic_range_score = 0;
  bool is_dynamic_range_acceptable = false;
  std::int32_t total_score = 0;
};

// A value truncated toward zero, limited to the int32 range; NaN gives 0.
std::int32_t truncToInt(double value);

// The face sample of a face object (box, 21 named points, pose and
// confidence read from it) on a width x height image.
RawSample sampleOfObject(const nyx::data::context::v2::Context& object, const imaget::ImagePtr& image,
                         std::int32_t width, std::int32_t height);

// Makes the object's "quality" entry and sets its "confidence" to the
// sample's score (an estimator failure leaves as its exception).
void writeSampleConfidence(const RawSample& sample, nyx::data::context::v2::Context& object);

struct Margins {
  bool acceptable = false;
  std::int32_t outer_deviation = 0;
  std::int32_t inner_deviation = 0;
};

// The margins around the eyes (lx, ly), (rx, ry), e pixels apart, on a
// width x height image: 91, 145 and 175 pixels beside, above and below per 60
// pixels of eye distance.
Margins eyeMargins(float lx, float ly, float rx, float ry, std::int32_t e, std::int32_t width, std::int32_t height);

// The neutral share of emotions: NEUTRAL in full, HAPPY not at all, the
// others by half.
float neutralSum(const AssessmentEstimators::Emotions& emotions);

// Pitch as the rotation check sees it: kept down to -threshold_angles,
// damped to a tenth down to -pitch_offset, shifted by pitch_offset below.
double adjustedPitch(double pitch, const Thresholds& thresholds);

// All measures of one sample on a width x height image, total included.
QualityAssessmentResult measureSample(const RawSample& sample, std::int32_t width, std::int32_t height,
                                      const Thresholds& thresholds, AssessmentEstimators& estimators);

// The total score (at least 1) of the measures.
std::int32_t computeTotalScore(const QualityAssessmentResult& result, const Thresholds& thresholds);

// Writes the result keys into a "quality" map, keeping its other keys.
void writeResult(const QualityAssessmentResult& result, nyx::data::context::v2::Context& quality);

// Runs `assess` once per element of "objects" (the element's index in
// "objects@current_id", removed afterwards), or once on a Context without
// "objects"; a Context that is neither empty nor a map is refused.
template <class Assess>
void forEachAssessedObject(nyx::data::context::v2::Context& context, Assess&& assess) {
  if (!context.isEmpty() && !context.isMap())
    throw std::runtime_error("contains() is not applicable for the called Context");
  if (context.contains("objects")) {
    for (std::size_t i = 0; i < context["objects"].size(); ++i) {
      context["objects@current_id"] = static_cast<std::int32_t>(i);
      assess(context);
    }
    context.erase("objects@current_id");
    return;
  }
  assess(context);
}

}  // namespace quality_assessment

class QualityAssessmentEstimator : public nyx::modules::ProcessingBlock {
 public:
  // From the block configuration; creates the five estimators.
  explicit QualityAssessmentEstimator(const nyx::data::context::v2::Context& config);
  // Over estimators made elsewhere (must not be null).
  QualityAssessmentEstimator(const quality_assessment::Thresholds& thresholds,
                             std::unique_ptr<AssessmentEstimators> estimators);
  ~QualityAssessmentEstimator() override;

  void process(nyx::data::context::v2::Context& context) override;

  const quality_assessment::Thresholds& thresholds() const { return _thresholds; }

 private:
  void assessObject(nyx::data::context::v2::Context& context);

  quality_assessment::Thresholds _thresholds;
  std::unique_ptr<AssessmentEstimators> _estimators;
};

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
