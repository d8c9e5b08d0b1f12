/*
 * Assesses capture quality for face objects. Each object gets a sample built from its normalised
 * bounding box, 21 named keypoints, pose angles and detection confidence. Quality, emotion, mask,
 * eye openness and background estimators are queried on that sample, and their results are
 * compared with integer thresholds read from a configuration file. The flags and scores are folded
 * into a total score of at least 1 and written under the object's "quality" map, while the
 * sample's score goes to "confidence". The free functions do the arithmetic on thresholds and
 * estimators passed in, which the second constructor lets a caller supply directly.
 */
#include "assessment/quality_assessment_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "data/context_values.hpp"
#include "data/image_blob.hpp"
#include "modules/context_restore.hpp"
#include "modules/unit_factory.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {
namespace xev {

using nyx::data::context::v2::Context;

namespace {

const nyx::modules::ScopedBlockMaker registration("zorb::lumivex::xev::QualityAssessmentEstimator",
                                                  [](Context& config) {
                                                    return std::unique_ptr<nyx::modules::ProcessingBlock>(
                                                        new QualityAssessmentEstimator(config));
                                                  });

// The 21 named points in the order of the 21-point set.
const char* const kPointNames[21] = {
    "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left", "right_eye_brow_up",
    "right_eye_brow_right", "left_eye_left", "left_eye", "left_eye_right", "right_eye_left", "right_eye",
    "right_eye_right", "left_ear_bottom", "nose_left", "nose", "nose_right", "right_ear_bottom", "mouth_left",
    "mouth", "mouth_right", "chin"};

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// The directory is lumivex_conf_dir if given, else sdk_path (default "..") plus "/conf/lumivex/",
// so "../conf/lumivex/" by default. A missing config_name fails here, before any file is opened.
std::string configurationDirectory(const Context& config) {
  NYX_ASSERT_TD(config.isMap() && config.contains("config_name"), "ctx.find(\"config_name\") != ctx.end()",
                0xffeecc00, "Tag(config_name) could not be found. Wrap code 0xffeecc00" << " ");
  const std::string sdk_path = nyx::data::context::v2::getContextValue<std::string>(config, "sdk_path", "..");
  std::string directory =
      nyx::data::context::v2::getContextValue<std::string>(config, "lumivex_conf_dir", sdk_path + "/conf/lumivex/");
  // Ensures a trailing slash so names can be appended: "conf" becomes "conf/", and an empty value
  // becomes "/".
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

}  // namespace

namespace quality_assessment {

// Truncates toward zero and keeps out-of-range values away from the cast: NaN gives 0, 2.9 gives
// 2, -2.9 gives -2, and 3e9 gives the int32 maximum.
std::int32_t truncToInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// Pitches at or above -threshold_angles stay as they are, those down to -pitch_offset are scaled
// by 0.1, and lower ones are shifted up by pitch_offset. With threshold_angles 10 and pitch_offset
// 20: -5 stays -5, -15 becomes -1.5, and -25 becomes -5.
double adjustedPitch(double pitch, const Thresholds& t) {
  if (pitch >= -static_cast<double>(t.threshold_angles)) return pitch;
  if (pitch >= -static_cast<double>(t.pitch_offset)) return pitch * 0.1;
  return pitch + t.pitch_offset;
}

// Emotion id 0 counts fully, id 1 not at all, and any other id at half weight: {0: 0.6, 1: 0.3, 2:
// 0.1} sums to 0.65.
float neutralSum(const AssessmentEstimators::Emotions& emotions) {
  float neutral = 0.f;
  for (const auto& e : emotions) {
    if (e.first == 0)
      neutral += e.second;
    else if (e.first != 1)
      neutral += 0.5f * e.second;
  }
  return neutral;
}

// The room needed scales with eye distance e over 60; at e 60 it is 91 pixels beside each eye, 145
// above and 175 below. Each slack is the room left after that need. If any slack is negative, its
// magnitude (the largest shortfall) becomes inner_deviation; otherwise the largest slack becomes
// outer_deviation. The other deviation keeps Margins' default. Eyes at (250, 200) and (310, 200)
// in 640 x 480 give slacks 159, 55 and 105, so outer_deviation is 159.
Margins eyeMargins(float lx, float ly, float rx, float ry, std::int32_t e, std::int32_t width, std::int32_t height) {
  Margins m;
  const float s = static_cast<float>(e) / 60.f;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float side = 91.f * s, above = 145.f * s, below = 175.f * s;
  const float horizontal = std::min(lx - side, w - rx - side);
  const float top = std::min(ly - above, ry - above);
  const float bottom = std::min(h - ly - below, h - ry - below);
  const bool fails = lx < side || w < rx + side || ly < above || ry < above || h < ly + below || h < ry + below;
  if (fails) {
    m.acceptable = false;
    m.inner_deviation = truncToInt(std::fabs(std::min({horizontal, top, bottom})));
  } else {
    m.acceptable = true;
    m.outer_deviation = truncToInt(std::max({horizontal, top, bottom}));
  }
  return m;
}

// Box and keypoint coordinates are normalised and are scaled by the image size. Box corners are
// truncated and reordered, so either corner order works. For example, bbox [0.25, 0.2, 0.75, 0.8]
// on 640 x 480 gives a 320 x 288 box at (160, 96), centred at (320, 240) and unrotated.
RawSample sampleOfObject(const Context& read, const imaget::ImagePtr& image, std::int32_t width,
                         std::int32_t height) {
  const double w = width, h = height;
  const Context& bbox = read["bbox"];
  const std::int32_t x1 = truncToInt(w * bbox[0].get<double>());
  const std::int32_t y1 = truncToInt(h * bbox[1].get<double>());
  const std::int32_t x2 = truncToInt(w * bbox[2].get<double>());
  const std::int32_t y2 = truncToInt(h * bbox[3].get<double>());
  const float left = static_cast<float>(std::min(x1, x2)), top = static_cast<float>(std::min(y1, y2));
  const float box_width = static_cast<float>(std::max(x1, x2)) - left;
  const float box_height = static_cast<float>(std::max(y1, y2)) - top;
  const cv::RotatedRect rectangle(cv::Point2f(left + box_width / 2.f, top + box_height / 2.f),
                                  cv::Size2f(box_width, box_height), 0.f);

  const double confidence = read["confidence"].get<double>();

  const Context& keypoints = read["keypoints"];
  std::vector<cv::Point2f> points;
  points.reserve(21);
  // Points are taken by position, in kPointNames order, and every point gets weight 1.
  for (const char* name : kPointNames) {
    const Context& proj = keypoints[name]["proj"];
    points.emplace_back(static_cast<float>(w * proj[0].get<double>()), static_cast<float>(h * proj[1].get<double>()));
  }
  const nyx::fitter::NyxKeyPoints set = nyx::fitter::keyPointsFromFda21(points, std::vector<float>(21, 1.f));

  const Context& pose = read["pose"];
  const double yaw = pose["yaw"].get<double>();
  const double pitch = pose["pitch"].get<double>();
  const double roll = pose["roll"].get<double>();

  bool too_small = false;
  return RawSample(image, set, rectangle, 0, RawSampleImpl::SAMPLE_TYPE_FRONTAL, too_small,
                   nyx::fitter::NyxKeyPoints(), yaw, pitch, roll, static_cast<float>(confidence), 0.f);
}

// The score is stored as "confidence" before any failure the sample reported is rethrown, so it is
// written even when this call then throws.
void writeSampleConfidence(const RawSample& sample, Context& object) {
  object["quality"];
  apiException* exception = nullptr;
  const float score = sample.getScore(&exception);
  object["confidence"] = static_cast<double>(score);
  rethrowEstimatorFailure(exception);
}

QualityAssessmentResult measureSample(const RawSample& sample, std::int32_t width, std::int32_t height,
                                      const Thresholds& t, AssessmentEstimators& estimators) {
  QualityAssessmentResult r;
  apiException* exception = nullptr;
  float lx = 0, ly = 0, rx = 0, ry = 0, yaw = 0, pitch = 0, roll = 0;
  sample.getLeftEye(&lx, &ly, &exception);
  rethrowEstimatorFailure(exception);
  sample.getRightEye(&rx, &ry, &exception);
  rethrowEstimatorFailure(exception);
  sample.getAngles(&yaw, &pitch, &roll, &exception);
  rethrowEstimatorFailure(exception);
  r.yaw = yaw;
  r.pitch = adjustedPitch(pitch, t);
  r.roll = roll;

  const AssessmentEstimators::Quality q = estimators.quality(sample);
  // Quality slots 0 and 2 are inverted as 100 - q, and slot 3 is a flag where 1 means no flare.
  // Slots 4 and 5 are compared with fixed limits 128 and 60; every comparison here is strict.
  r.illumination_score = 100 - q.q[0];
  r.is_evenly_illuminated = r.illumination_score > t.threshold_illumination;
  r.noise_score = q.q[1];
  r.is_not_noisy = q.q[1] > t.threshold_noise;
  r.sharpness_score = 100 - q.q[2];
  r.is_sharp = r.sharpness_score > t.threshold_blur;
  r.no_flare = q.q[3] == 1;
  r.dynamic_range_score = q.q[4];
  r.is_dynamic_range_acceptable = q.q[4] > 128;
  r.watermark_score = q.q[5];
  r.has_watermark = q.q[5] > 60;

  r.emotions = estimators.emotions(sample);
  const float neutral = neutralSum(r.emotions);
  r.neutral_emotion_score = truncToInt(100.f * neutral);
  r.is_neutral_emotion = r.neutral_emotion_score > t.neutral_emotion_score;

  const AssessmentEstimators::Verdict mask = estimators.mask(sample);
  // The mask probability is inverted too: 0.2 gives not_masked_score 80.
  r.not_masked_score = truncToInt(100.f * (1.f - mask.score));
  r.not_masked = r.not_masked_score > t.mask_score;

  const AssessmentEstimators::EyesOpenness eyes = estimators.eyesOpenness(sample);
  r.is_left_eye_opened = eyes.left_verdict != 0;
  r.left_eye_openness_score = truncToInt(100.f * eyes.left_score);
  r.is_right_eye_opened = eyes.right_verdict != 0;
  r.right_eye_openness_score = truncToInt(100.f * eyes.right_score);

  const AssessmentEstimators::Verdict background = estimators.background(sample);
  r.is_background_uniform = background.verdict != 0;
  r.background_uniformity_score = truncToInt(100.f * (1.f - background.score));

  // The rotation check uses the largest absolute angle beyond threshold_angles, truncated, and
  // passes at 0 or below. Yaw 12, adjusted pitch -1.5 and roll 3 with threshold 10 give 2, so it
  // fails.
  const double deviation =
      std::max({std::fabs(r.yaw), std::fabs(r.pitch), std::fabs(r.roll)}) - static_cast<double>(t.threshold_angles);
  r.max_rotation_deviation = truncToInt(deviation);
  r.is_rotation_acceptable = r.max_rotation_deviation <= 0;

  const double dx = static_cast<double>(lx) - rx, dy = static_cast<double>(ly) - ry;
  // Euclidean eye distance in whole pixels: (250, 200) to (310, 200) gives 60.
  const std::int32_t e = truncToInt(std::sqrt(dx * dx + dy * dy));
  r.eyes_distance = e;
  r.is_eyes_distance_acceptable = e >= t.threshold_eyes_distance;

  const Margins margins = eyeMargins(lx, ly, rx, ry, e, width, height);
  r.is_margins_acceptable = margins.acceptable;
  r.margin_outer_deviation = margins.outer_deviation;
  r.margin_inner_deviation = margins.inner_deviation;

  r.total_score = computeTotalScore(r, t);
  return r;
}

// Multiplies twelve factors. f1 rises toward 100 with eye distance, f3 falls once rotation passes
// the threshold, and f4 is the noise score over 100. Each remaining factor removes at most a
// bounded share as its score worsens: f11 0.6, f5 0.4, f12 0.3, f6, f7, f9 and f10 0.1, and f8
// 0.05. Eye distance 60 gives f1 about 99.45. A flare then costs 5 points, and the result is
// rounded with a floor of 1.
std::int32_t computeTotalScore(const QualityAssessmentResult& r, const Thresholds& t) {
  const double f1 = 100.0 * sigmoid(0.17 * r.eyes_distance - 5.0);
  // Inner margin shortfall per eye distance, in integer arithmetic and skipped at distance 0; with
  // no shortfall k is 0 and f2 is about 0.9933.
  std::int64_t k = 60 * static_cast<std::int64_t>(r.margin_inner_deviation);
  if (r.eyes_distance != 0) k /= r.eyes_distance;
  const double f2 = 1.0 / (1.0 + std::exp(0.07 * static_cast<double>(k) - 5.0));
  const double angles = t.threshold_angles;
  // Roll gets 30 extra degrees before it counts; at rotation 0, f3 is about 0.9991.
  const double rotation = static_cast<float>(std::max(
      {std::fabs(r.yaw) - angles, std::fabs(r.pitch) - angles, std::fabs(r.roll) - 30.0 - angles}));
  const double f3 = sigmoid(7.0 - 0.2 * rotation);
  const double f4 = r.noise_score / 100.0;
  const double f5 = 1.0 - 0.4 / (1.0 + std::exp(0.1 * r.illumination_score - 4.0));
  const double f6 = 1.0 - 0.1 / (1.0 + std::exp(r.right_eye_openness_score - 50.0));
  const double f7 = 1.0 - 0.1 / (1.0 + std::exp(r.left_eye_openness_score - 50.0));
  const double f8 = 1.0 - 0.05 / (1.0 + std::exp(r.background_uniformity_score - 90.0));
  const double f9 = 1.0 - 0.1 / (1.0 + std::exp(0.1 * r.neutral_emotion_score - 7.0));
  const double f10 = 1.0 - 0.1 / (1.0 + std::exp(0.27 * r.not_masked_score - 3.0));
  const double f11 = 1.0 - 0.6 / (1.0 + std::exp(0.15 * r.dynamic_range_score - 15.0));
  const double f12 = 1.0 - 0.3 / (1.0 + std::exp(13.0 - 0.2 * r.watermark_score));
  double total = f1 * f2 * f3 * f4 * f5 * f6 * f7 * f8 * f9 * f10 * f11 * f12;
  if (!r.no_flare) total -= 5.0;
  // NaN fails the comparison below and ends at the floor as well.
  if (!(total >= 1.0)) return 1;
  return truncToInt(std::round(total));
}

void writeResult(const QualityAssessmentResult& r, Context& quality) {
  // Scores are written as fractions of 100 and measures as 64-bit integers, so total 87 becomes
  // 0.87 while eyes_distance 60 stays 60.
  const auto score = [](std::int32_t v) { return static_cast<double>(v) / 100.0; };
  const auto measure = [](std::int32_t v) { return static_cast<std::int64_t>(v); };
  quality["total_score"] = score(r.total_score);
  quality["is_sharp"] = r.is_sharp;
  quality["sharpness_score"] = score(r.sharpness_score);
  quality["is_evenly_illuminated"] = r.is_evenly_illuminated;
  quality["illumination_score"] = score(r.illumination_score);
  quality["no_flare"] = r.no_flare;
  quality["is_left_eye_opened"] = r.is_left_eye_opened;
  quality["left_eye_openness_score"] = score(r.left_eye_openness_score);
  quality["is_right_eye_opened"] = r.is_right_eye_opened;
  quality["right_eye_openness_score"] = score(r.right_eye_openness_score);
  quality["is_background_uniform"] = r.is_background_uniform;
  quality["background_uniformity_score"] = score(r.background_uniformity_score);
  quality["is_rotation_acceptable"] = r.is_rotation_acceptable;
  quality["max_rotation_deviation"] = measure(r.max_rotation_deviation);
  quality["not_masked"] = r.not_masked;
  quality["not_masked_score"] = score(r.not_masked_score);
  quality["is_neutral_emotion"] = r.is_neutral_emotion;
  quality["neutral_emotion_score"] = score(r.neutral_emotion_score);
  quality["is_eyes_distance_acceptable"] = r.is_eyes_distance_acceptable;
  quality["eyes_distance"] = measure(r.eyes_distance);
  quality["is_margins_acceptable"] = r.is_margins_acceptable;
  quality["margin_outer_deviation"] = measure(r.margin_outer_deviation);
  quality["margin_inner_deviation"] = measure(r.margin_inner_deviation);
  quality["is_not_noisy"] = r.is_not_noisy;
  quality["noise_score"] = score(r.noise_score);
  quality["watermark_score"] = score(r.watermark_score);
  quality["has_watermark"] = r.has_watermark;
  quality["dynamic_range_score"] = score(r.dynamic_range_score);
  quality["is_dynamic_range_acceptable"] = r.is_dynamic_range_acceptable;
}

}  // namespace quality_assessment

// Opens config_name in the configuration directory and passes null storage when it cannot be
// opened. The estimator configuration paths are read from the file and resolved against the same
// directory, and every threshold is read as an integer.
QualityAssessmentEstimator::QualityAssessmentEstimator(const Context& config) {
  const std::string directory = configurationDirectory(config);
  const std::string name = config.at("config_name").get<std::string>();
  cv::FileStorage storage(directory + name, cv::FileStorage::READ);
  const nyx::utils::OverridableConfig file(storage.isOpened() ? &storage : nullptr);
  const auto path = [&](const char* key) { return directory + file.getString(key); };
  _estimators = std::make_unique<ObjectInterfaceEstimators>(path("quality_config"), path("emotion_config"),
                                                            path("face_mask_config"), path("eyes_openness_config"),
                                                            path("background_config"));
  _thresholds.threshold_blur = file.getInt("threshold_blur");
  _thresholds.threshold_illumination = file.getInt("threshold_illumination");
  _thresholds.pitch_offset = file.getInt("pitch_offset");
  _thresholds.threshold_angles = file.getInt("threshold_angles");
  _thresholds.threshold_eyes_distance = file.getInt("threshold_eyes_distance");
  _thresholds.threshold_noise = file.getInt("threshold_noise");
  _thresholds.neutral_emotion_score = file.getInt("neutral_emotion_score");
  _thresholds.mask_score = file.getInt("mask_score");
}

// Takes thresholds and estimators directly, without reading any file; a null estimators pointer
// fails the assertion.
QualityAssessmentEstimator::QualityAssessmentEstimator(const quality_assessment::Thresholds& thresholds,
                                                       std::unique_ptr<AssessmentEstimators> estimators)
    : _thresholds(thresholds), _estimators(std::move(estimators)) {
  NYX_ASSERT(_estimators, 0x2f6c1e93);
}

QualityAssessmentEstimator::~QualityAssessmentEstimator() = default;

void QualityAssessmentEstimator::process(Context& context) {
  nyx::modules::runRestoringOnFailure(context, [&] {
    quality_assessment::forEachAssessedObject(context, [&](Context& c) { assessObject(c); });
  });
}

void QualityAssessmentEstimator::assessObject(Context& context) {
  NYX_ASSERT_ANON_D(context.contains("image"), 0xb1d4a455, "QUALITY_ASSESSMENT_ESTIMATOR: not find image");
  const cv::Mat matrix = nyx::data::bsmToCvMat(static_cast<const Context&>(context)["image"], false);
  const imaget::ImagePtr image = imaget::makeImageFromMat(matrix, false, false);
  const std::int32_t width = matrix.cols, height = matrix.rows;

  // A missing "objects@current_id" selects object 0, and the same index serves both the read-only
  // view and the writable object.
  const std::int32_t index =
      nyx::data::context::v2::getContextValue<std::int32_t>(context, "objects@current_id", 0);
  // Reads go through the const accessors, which name a missing item.
  const Context& view = context;
  const Context& read = view["objects"][static_cast<std::int64_t>(index)];
  Context& object = context["objects"][static_cast<std::int64_t>(index)];

  // The sample's confidence is written before any measure, and the "quality" map then receives
  // every field of the result.
  const RawSample sample = quality_assessment::sampleOfObject(read, image, width, height);

  quality_assessment::writeSampleConfidence(sample, object);

  const quality_assessment::QualityAssessmentResult result =
      quality_assessment::measureSample(sample, width, height, _thresholds, *_estimators);
  quality_assessment::writeResult(result, object["quality"]);
}

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
