/*
 * Drives the quality assessment block through fake estimators and checks both its free functions
 * and its process() step. Helpers build samples with chosen eye points and poses, and requests
 * that share one grey image and a list of face objects. Another helper builds a block that owns
 * its fake, while the test keeps a raw pointer to read calls and set answers. adjustedPitch,
 * measureSample and computeTotalScore are checked against one fixed set of thresholds. process()
 * is checked for what it merges into each object's quality map, and for leaving the request
 * untouched when any face fails. Construction from a configuration context is checked through the
 * error messages raised when files are absent.
 */
#include "assessment/quality_assessment_estimator.hpp"
#include "modules/xev_processing_block.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/image_blob.hpp"
#include "support/assessment_fakes.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace {

namespace qa = zorb::lumivex::xev::quality_assessment;
using lumivex_test::assessmentFace;
using lumivex_test::FakeAssessmentEstimators;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using zorb::lumivex::apiException;
using zorb::lumivex::RawSample;
using zorb::lumivex::xev::QualityAssessmentEstimator;

// Every test here uses these values, and the worked numbers below depend on them: blur, noise and
// emotion at 50, a pitch offset of 20, angles at 10 and a minimum eye distance of 40.
qa::Thresholds thresholds() {
  qa::Thresholds t;
  t.threshold_blur = 50;
  t.threshold_illumination = 50;
  t.pitch_offset = 20;
  t.threshold_angles = 10;
  t.threshold_eyes_distance = 40;
  t.threshold_noise = 50;
  t.neutral_emotion_score = 50;
  t.mask_score = 50;
  return t;
}

// A frontal sample with its eyes at the given pixels.
RawSample sampleWithEyes(cv::Point2f left, cv::Point2f right, double yaw = 0, double pitch = 0, double roll = 0) {
  // Only keypoints 7 and 10 are moved. The other 19 sit at (500, 500) with confidence 1, so eye
  // distance and margins come from the two given points alone. Callers pass the frame width and
  // height to measureSample themselves, apart from this 8 x 8 image.
  RawSample s;
  s._image = imaget::makeImageFromMat(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(7)), false, false);
  std::vector<cv::Point2f> p(21, cv::Point2f(500, 500));
  p[7] = left;
  p[10] = right;
  s._keypoints = nyx::fitter::keyPointsFromFda21(p, std::vector<float>(21, 1.f));
  s._yaw = yaw;
  s._pitch = pitch;
  s._roll = roll;
  return s;
}

// The measures of the total score's worked example.
qa::QualityAssessmentResult exampleMeasures() {
  // These values give 77 from computeTotalScore with the thresholds above. Sharpness and the is_*
  // verdicts stay at their defaults because the total is expected to ignore them.
  qa::QualityAssessmentResult r;
  r.eyes_distance = 60;
  r.noise_score = 80;
  r.illumination_score = 90;
  r.left_eye_openness_score = 90;
  r.right_eye_openness_score = 90;
  r.background_uniformity_score = 95;
  r.neutral_emotion_score = 80;
  r.not_masked_score = 90;
  r.dynamic_range_score = 150;
  r.watermark_score = 10;
  r.no_flare = true;
  return r;
}

// The objects entry is set to an empty list before any face is pushed, so a request with no faces
// still has the key; process() treats that apart from a missing key.
Context requestWith(const std::vector<Context>& faces, int width = 1024, int height = 1024) {
  Context r;
  nyx::data::cvMatToBsm(r["image"], cv::Mat(height, width, CV_8UC3, cv::Scalar::all(90)), true);
  r["objects"] = std::vector<Context>();
  for (const Context& f : faces) r["objects"].push_back(f);
  return r;
}

// The block takes ownership of the fake. The pointer written into fake stays valid only while the
// returned block lives.
std::unique_ptr<QualityAssessmentEstimator> blockOver(FakeAssessmentEstimators*& fake) {
  auto owned = std::make_unique<FakeAssessmentEstimators>();
  fake = owned.get();
  return std::make_unique<QualityAssessmentEstimator>(thresholds(), std::move(owned));
}

TEST(QualityAssessmentEstimatorTest, ConfigurationErrorsAndDirectory) {
  // An empty context and a context holding a plain string both fail this same config_name
  // assertion.
  const std::string missing =
      "Assertion 'ctx.find(\"config_name\") != ctx.end()' failed (Tag(config_name) could not be found. Wrap code "
      "0xffeecc00 ), error code: 0xffeecc00.";
  EXPECT_EQ(messageOf([] { QualityAssessmentEstimator b{Context()}; }), missing);
  Context scalar;
  scalar = std::string("x");
  EXPECT_EQ(messageOf([&] { QualityAssessmentEstimator b{scalar}; }), missing);

  // Only conf/qa.yml is written. It names q.yml, which is never created, so each case ends at the
  // "not opened" error, and the message shows which path the block tried.
  const std::string root = lumivex_test::makeTempDir();
  std::filesystem::create_directories(root + "/conf");
  std::filesystem::create_directories(root + "/sdk/conf/lumivex");
  std::ofstream(root + "/conf/qa.yml") << "%YAML:1.0\n---\nquality_config: \"q.yml\"\n";
  const struct {
    Context config;
    std::string opened;  // the quality ini the block asks for
  } cases[] = {
      {[&] {
         Context c;
         c["config_name"] = std::string("qa.yml");
         c["lumivex_conf_dir"] = root + "/conf";
         return c;
       }(),
       root + "/conf/q.yml"},
      // No configuration file: the bare directory.
      {[&] {
         // none.yml does not exist and no lumivex_conf_dir is given, so the expected path is
         // sdk_path plus conf/lumivex/ with no file name.
         Context c;
         c["config_name"] = std::string("none.yml");
         c["sdk_path"] = root + "/sdk";
         return c;
       }(),
       root + "/sdk/conf/lumivex/"},
  };
  for (const auto& c : cases) {
    const std::string message = messageOf([&] { QualityAssessmentEstimator b{c.config}; });
    // A substring match keeps the check to the path the block reports.
    EXPECT_NE(message.find("ini file '" + c.opened + "' not opened"), std::string::npos) << message;
  }
}

TEST(QualityAssessmentEstimatorTest, FactoryBuildsItForVersionOne) {
  Context config;
  config["unit_type"] = std::string("QUALITY_ASSESSMENT_ESTIMATOR");
  config["modification"] = std::string("assessment");
  config["version"] = 1L;
  // Reaching the config_name assertion shows that the factory handed this unit type, modification
  // and version to the assessment block's constructor.
  EXPECT_EQ(messageOf([&] { zorb::lumivex::xev::ProcessingBlock b(config, "/nonexistent/"); }),
            "Assertion 'ctx.find(\"config_name\") != ctx.end()' failed (Tag(config_name) could not be found. Wrap "
            "code 0xffeecc00 ), error code: 0xffeecc00.");
}

TEST(QualityAssessmentEstimatorTest, AdjustedPitch) {
  const struct {
    double pitch, adjusted;
  } cases[] = {{-15, -1.5}, {-25, -5}, {-5, -5}, {-10, -10}, {-20, -2}, {30, 30}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(qa::adjustedPitch(c.pitch, thresholds()), c.adjusted) << c.pitch;
}

TEST(QualityAssessmentEstimatorTest, QualityGradesBecomeScoresAndVerdicts) {
  FakeAssessmentEstimators fake;
  // In this answer each grade is on the good side of its limit. The mask, eye and background
  // scores checked below come from the fake's other answers, left at their defaults.
  fake.qualityAnswer = {{10, 80, 20, 1, 150, 10}};
  const RawSample s = sampleWithEyes({400, 400}, {460, 400});
  qa::QualityAssessmentResult r = qa::measureSample(s, 1000, 1000, thresholds(), fake);
  // Illumination comes back as 100 minus the first grade: 10 gives 90, and 51 later gives 49,
  // under the limit of 50.
  EXPECT_EQ(r.illumination_score, 90);
  EXPECT_TRUE(r.is_evenly_illuminated);
  EXPECT_EQ(r.noise_score, 80);
  EXPECT_TRUE(r.is_not_noisy);
  EXPECT_EQ(r.sharpness_score, 80);
  EXPECT_TRUE(r.is_sharp);
  EXPECT_TRUE(r.no_flare);
  EXPECT_TRUE(r.is_dynamic_range_acceptable);
  EXPECT_FALSE(r.has_watermark);
  EXPECT_EQ(r.not_masked_score, 90);
  EXPECT_TRUE(r.not_masked);
  EXPECT_EQ(r.left_eye_openness_score, 90);
  EXPECT_TRUE(r.is_right_eye_opened);
  EXPECT_EQ(r.background_uniformity_score, 95);

  // This answer moves each grade to or past its limit, so every verdict checked below flips.
  fake.qualityAnswer = {{51, 50, 50, 2, 128, 61}};
  r = qa::measureSample(s, 1000, 1000, thresholds(), fake);
  EXPECT_FALSE(r.is_evenly_illuminated);
  EXPECT_FALSE(r.is_not_noisy);
  EXPECT_FALSE(r.is_sharp);
  EXPECT_FALSE(r.no_flare);
  EXPECT_FALSE(r.is_dynamic_range_acceptable);
  EXPECT_TRUE(r.has_watermark);
}

TEST(QualityAssessmentEstimatorTest, NeutralEmotionScore) {
  const struct {
    FakeAssessmentEstimators::Emotions emotions;
    std::int32_t score;
  } cases[] = {
      {{{1, 1.0f}}, 0},
      {{{2, 0.8f}}, 40},
      {{{0, 0.5f}, {6, 0.4f}, {1, 0.1f}}, 70},
      {{}, 0},
  };
  // Only the emotions answer changes between cases; an empty list scores 0.
  FakeAssessmentEstimators fake;
  const RawSample s = sampleWithEyes({400, 400}, {460, 400});
  for (const auto& c : cases) {
    fake.emotionsAnswer = c.emotions;
    const qa::QualityAssessmentResult r = qa::measureSample(s, 1000, 1000, thresholds(), fake);
    EXPECT_EQ(r.neutral_emotion_score, c.score) << c.emotions.size();
    // The verdict needs a score above the threshold of 50, so 0 and 40 fail and 70 passes.
    EXPECT_EQ(r.is_neutral_emotion, c.score > 50);
  }
}

TEST(QualityAssessmentEstimatorTest, RotationUsesTheAdjustedPitch) {
  const struct {
    double yaw, pitch, roll;
    std::int32_t deviation;
    bool acceptable;
  } cases[] = {
      {10.9, 0, 0, 0, true}, {11.5, 0, 0, 1, false}, {0, -15, 0, -8, true},
      {0, -35, 0, 5, false}, {0, 0, -14, 4, false},
  };
  // The expected deviations fit this rule: take the largest absolute angle, with pitch adjusted
  // first, subtract threshold_angles 10, and truncate toward zero. Yaw 11.5 gives 1 and fails,
  // while yaw 10.9 gives 0 and passes. Pitch -15 adjusts to -1.5 and gives -8, and roll -14 gives
  // 4.
  FakeAssessmentEstimators fake;
  for (const auto& c : cases) {
    const RawSample s = sampleWithEyes({400, 400}, {460, 400}, c.yaw, c.pitch, c.roll);
    const qa::QualityAssessmentResult r = qa::measureSample(s, 1000, 1000, thresholds(), fake);
    EXPECT_EQ(r.max_rotation_deviation, c.deviation) << c.yaw << " " << c.pitch << " " << c.roll;
    EXPECT_EQ(r.is_rotation_acceptable, c.acceptable);
  }
}

TEST(QualityAssessmentEstimatorTest, EyeDistanceAndMargins) {
  // Eyes 60 pixels apart: 91 beside, 145 above, 175 below.
  const struct {
    cv::Point2f left, right;
    int width, height;
    std::int32_t distance;
    bool acceptable;
    std::int32_t outer, inner;
  } cases[] = {
      {{91, 145}, {151, 145}, 242, 320, 60, true, 0, 0},
      {{90, 145}, {150, 145}, 242, 320, 60, false, 0, 1},
      {{91, 145}, {151, 145}, 240, 320, 60, false, 0, 2},
      {{91, 140}, {151, 145}, 242, 320, 60, false, 0, 5},
      {{91, 145}, {151, 145}, 242, 317, 60, false, 0, 3},
      {{200, 300}, {260, 300}, 600, 700, 60, true, 225, 0},
      {{100, 150}, {130, 190}, 400, 400, 50, true, 0, 0},
  };
  // Worked margins: in the first row the right eye at x 151 on a 242-wide frame leaves 91 on each
  // side. Shifting the eyes one pixel left gives an inner deviation of 1, a 240-wide frame gives
  // 2, a left eye at y 140 gives 5, and a 317-high frame leaves 172 below, giving 3. The last
  // row's eyes are 30 across and 40 down, so their distance is 50.
  FakeAssessmentEstimators fake;
  for (const auto& c : cases) {
    const RawSample s = sampleWithEyes(c.left, c.right);
    const qa::QualityAssessmentResult r = qa::measureSample(s, c.width, c.height, thresholds(), fake);
    SCOPED_TRACE(::testing::Message() << c.left << c.right << c.width << "x" << c.height);
    EXPECT_EQ(r.eyes_distance, c.distance);
    EXPECT_TRUE(r.is_eyes_distance_acceptable);
    EXPECT_EQ(r.is_margins_acceptable, c.acceptable);
    // The deviations are checked only for the 60-pixel rows, which are the rows the margin table
    // was worked out for.
    if (c.distance == 60) {
      EXPECT_EQ(r.margin_outer_deviation, c.outer);
      EXPECT_EQ(r.margin_inner_deviation, c.inner);
    }
  }
  // 39 pixels is one below threshold_eyes_distance 40, so only the distance verdict fails.
  const qa::QualityAssessmentResult close = qa::measureSample(sampleWithEyes({400, 400}, {439, 400}), 1000,
                                                              1000, thresholds(), fake);
  EXPECT_EQ(close.eyes_distance, 39);
  EXPECT_FALSE(close.is_eyes_distance_acceptable);
}

TEST(QualityAssessmentEstimatorTest, TotalScore) {
  qa::QualityAssessmentResult r = exampleMeasures();
  EXPECT_EQ(qa::computeTotalScore(r, thresholds()), 77);
  // A flare costs 5 of the 77 points.
  r.no_flare = false;
  EXPECT_EQ(qa::computeTotalScore(r, thresholds()), 72);
  // Far too small a face: the floor.
  r.eyes_distance = 0;
  EXPECT_EQ(qa::computeTotalScore(r, thresholds()), 1);
  // Sharpness and the verdicts do not count.
  r = exampleMeasures();
  r.sharpness_score = 0;
  r.is_background_uniform = false;
  r.is_left_eye_opened = false;
  EXPECT_EQ(qa::computeTotalScore(r, thresholds()), 77);
  // The margin shortfall per eye distance lowers the total.
  r.margin_inner_deviation = 100;
  EXPECT_LT(qa::computeTotalScore(r, thresholds()), 77);
}

TEST(QualityAssessmentEstimatorTest, ProcessWritesTheQualityMap) {
  FakeAssessmentEstimators* fake = nullptr;
  auto block = blockOver(fake);
  // The eyes are 64 pixels apart and the pitch is -15, which adjusts to -1.5 and gives a deviation
  // of -8, as in the rotation table.
  Context face = assessmentFace(1024, 1024, {448, 448}, {512, 448}, 0, -15, 0, 0.1);
  // A foreign key must survive and an old total must be replaced, so process() merges into an
  // existing quality map rather than replacing it.
  face["quality"]["kept"] = std::string("yes");
  face["quality"]["total_score"] = std::string("old");
  Context request = requestWith({face, assessmentFace(1024, 1024, {300, 500}, {339, 500})});
  block->process(request);
  EXPECT_FALSE(request.contains("objects@current_id"));
  // The fake is called once per face.
  EXPECT_EQ(fake->calls, 2);
  const Context& q = request["objects"][0]["quality"];
  // The count includes the kept foreign key, so the block itself writes 29 entries.
  EXPECT_EQ(q.size(), 30u);
  EXPECT_EQ(q["kept"].get<std::string>(), "yes");
  EXPECT_EQ(q["eyes_distance"].get<std::int64_t>(), 64);
  EXPECT_EQ(q["max_rotation_deviation"].get<std::int64_t>(), -8);
  EXPECT_EQ(q["margin_inner_deviation"].get<std::int64_t>(), 0);
  // Scores are stored as fractions: the measured 80 becomes 0.8.
  EXPECT_DOUBLE_EQ(q["sharpness_score"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(q["neutral_emotion_score"].get<double>(), 0.8);
  EXPECT_TRUE(q["is_margins_acceptable"].get<bool>());
  EXPECT_FALSE(q["has_watermark"].get<bool>());
  EXPECT_GT(q["total_score"].get<double>(), 0.5);
  // The confidence is stored from a float, so it equals 0.1f widened to double, not the double
  // 0.1.
  EXPECT_EQ(request["objects"][0]["confidence"].get<double>(), static_cast<double>(0.1f));
  // The second face, with eyes 39 pixels apart, is still written, with its failing verdict.
  EXPECT_EQ(request["objects"][1]["quality"]["eyes_distance"].get<std::int64_t>(), 39);
  EXPECT_FALSE(request["objects"][1]["quality"]["is_eyes_distance_acceptable"].get<bool>());
}

TEST(QualityAssessmentEstimatorTest, RequestsWithoutImageOrObjects) {
  FakeAssessmentEstimators* fake = nullptr;
  auto block = blockOver(fake);
  Context noImage = requestWith({assessmentFace(1024, 1024, {448, 448}, {512, 448})});
  noImage.erase("image");
  const Context before(noImage);
  EXPECT_EQ(messageOf([&] { block->process(noImage); }),
            "Assertion failed (QUALITY_ASSESSMENT_ESTIMATOR: not find image), error code: 0xb1d4a455.");
  // A failed call must leave the request exactly as it was.
  EXPECT_TRUE(noImage == before);

  // With an empty object list nothing is written and nothing is raised, even when the image is
  // missing.
  for (const bool withImage : {true, false}) {
    Context empty = requestWith({});
    if (!withImage) empty.erase("image");
    const Context unchanged(empty);
    block->process(empty);
    EXPECT_TRUE(empty == unchanged) << withImage;
  }
  // No "objects": one object at index 0 is asked for.
  Context imageOnly = requestWith({});
  imageOnly.erase("objects");
  EXPECT_EQ(messageOf([&] { block->process(imageOnly); }), "Context has no index 0");
  // None of these requests reached the estimators.
  EXPECT_EQ(fake->calls, 0);
}

TEST(QualityAssessmentEstimatorTest, EstimatorFailureLeavesTheRequestAsItWas) {
  FakeAssessmentEstimators* fake = nullptr;
  auto block = blockOver(fake);
  // A non-zero code makes the fake throw an apiException with this code and message, and process()
  // must let it through unchanged.
  fake->failQualityCode = 0x1234;
  fake->failQualityMessage = "quality refused";
  Context request = requestWith({assessmentFace(1024, 1024, {448, 448}, {512, 448}, 0, 0, 0, 0.1)});
  const Context before(request);
  try {
    block->process(request);
    ADD_FAILURE() << "no throw";
  } catch (const apiException& e) {
    EXPECT_EQ(e.code, 0x1234u);
    EXPECT_EQ(e.message, "quality refused");
  }
  EXPECT_TRUE(request == before);

  // The first face is assessed, the second has no pose.
  fake->failQualityCode = 0;
  Context second = assessmentFace(1024, 1024, {448, 448}, {512, 448});
  second.erase("pose");
  Context two = requestWith({assessmentFace(1024, 1024, {448, 448}, {512, 448}), second});
  const Context twoBefore(two);
  EXPECT_EQ(messageOf([&] { block->process(two); }), "Context has no item yaw");
  // The first face's results are not kept either, so no face's results reach the request unless
  // every face succeeds.
  EXPECT_TRUE(two == twoBefore);
}

}  // namespace
