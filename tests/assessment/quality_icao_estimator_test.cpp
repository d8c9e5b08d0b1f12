/*
 * Exercises the ICAO quality block, which runs only the checks switched on in its settings and
 * multiplies each check's factor into the total score. Tests start from settings with every check
 * off and switch on one or a few. The block is built over a fake quality model, a fake glasses
 * block and fake estimators, reached through the raw pointers in Parts. Resolution, face size, red
 * eyes, grey scale and mouth openness are also called as free functions, which write into a
 * quality context and return their factor. Further tests cover errors in the quality model's ini
 * file, the factory's default and requests that lack an image, objects or a class.
 */
#include "assessment/quality_icao_estimator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/assessment_fakes.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace icao = zorb::lumivex::xev::icao;
using lumivex_test::assessmentFace;
using lumivex_test::FakeAssessmentEstimators;
using lumivex_test::FakeGlassesBlock;
using lumivex_test::FakeIcaoQualityModel;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using zorb::lumivex::xev::QualityIcaoEstimator;

// Every check off; the thresholds of the worked examples.
icao::Settings nothingChecked() {
  // The thresholds match the assessment block's tests. The loop clears all nineteen listed enable
  // flags and leaves use_advanced_noise_score untouched.
  icao::Settings s;
  s.thresholds.threshold_blur = 50;
  s.thresholds.threshold_illumination = 50;
  s.thresholds.pitch_offset = 20;
  s.thresholds.threshold_angles = 10;
  s.thresholds.threshold_eyes_distance = 40;
  s.thresholds.threshold_noise = 50;
  s.thresholds.neutral_emotion_score = 50;
  s.thresholds.mask_score = 50;
  for (bool* flag : {&s.enable_check_sharpness, &s.enable_check_illumination, &s.enable_check_flare,
                     &s.enable_check_noise, &s.enable_check_dynamic_range, &s.enable_check_watermark,
                     &s.enable_check_background, &s.enable_check_eye_openness, &s.enable_check_mask,
                     &s.enable_check_neutral_emotion, &s.enable_check_eye_distance, &s.enable_check_margin,
                     &s.enable_check_rotation, &s.enable_check_resolution, &s.enable_check_gray_scale,
                     &s.enable_check_face_size, &s.enable_check_red_eye, &s.enable_check_glasses,
                     &s.enable_check_mouth_openness})
    *flag = false;
  return s;
}

// These point into fakes owned by the block, so they are valid only while that block lives.
struct Parts {
  FakeIcaoQualityModel* model = nullptr;
  FakeAssessmentEstimators* estimators = nullptr;
};

std::unique_ptr<QualityIcaoEstimator> blockWith(const icao::Settings& s, Parts* parts = nullptr,
                                                bool glasses = false) {
  // The glasses fake gets the glasses flag and 0.85. When parts is given, it receives the model
  // and estimator pointers before ownership moves into the block.
  auto model = std::make_unique<FakeIcaoQualityModel>();
  auto estimators = std::make_unique<FakeAssessmentEstimators>();
  if (parts) *parts = {model.get(), estimators.get()};
  return std::make_unique<QualityIcaoEstimator>(s, std::move(model),
                                                std::make_unique<FakeGlassesBlock>(glasses, 0.85),
                                                std::move(estimators));
}

// One face, eyes 60 pixels apart with the margins met, on a grey image.
Context oneFace(int width = 1024, int height = 1024, cv::Mat image = cv::Mat()) {
  Context r;
  // The face is placed from width and height, not from the size of a passed image.
  if (image.empty()) image = cv::Mat(height, width, CV_8UC3, cv::Scalar::all(90));
  nyx::data::cvMatToBsm(r["image"], image, true);
  Context face = assessmentFace(width, height, {0.5 * width - 30, 0.5 * height}, {0.5 * width + 30, 0.5 * height});
  // The glasses check reads the object's class, so a request without it fails.
  face["class"] = std::string("face");
  r["objects"].push_back(face);
  return r;
}

const Context& qualityOf(const Context& request) { return request["objects"][0]["quality"]; }

// Keys come in the map's own order; callers sort them before comparing.
std::vector<std::string> keysOf(const Context& map) {
  std::vector<std::string> keys;
  for (auto it = map.kvcbegin(); it != map.kvcend(); ++it) keys.push_back(it->first);
  return keys;
}

TEST(QualityIcaoEstimatorTest, QualityModelIniFailures) {
  const std::string dir = lumivex_test::makeTempDir() + "/conf/lumivex/";
  std::filesystem::create_directories(dir);
  const std::string version =
      "Assertion '(qe_version == 3)' failed (error creating QualityEstimatorISO: params not specified ), error "
      "code: 0x6a778eb8.";
  const std::string names =
      "Assertion '(!qm_fne.empty()) && (!qm_ill.empty())' failed (error creating QualityEstimatorISO: params not "
      "specified ), error code: 0x6a778eb8.";
  const struct {
    const char* body;  // null: no ini file
    std::string message;
  } cases[] = {
      {nullptr, version},
      {"quality_estimator_iso_v: 2\nqm_fne: a\nqm_ill: b\n", version},
      {"quality_estimator_iso_v: 3\nqm_fne: a\n", names},
      {"quality_estimator_iso_v: 3\nqm_ill: b\n", names},
  };
  // Each case gets its own file name, so a case with no body never sees an earlier case's file.
  int n = 0;
  for (const auto& c : cases) {
    const std::string ini = dir + "q" + std::to_string(n++) + ".yml";
    if (c.body) std::ofstream(ini) << "%YAML:1.0\n---\n" << c.body;
    EXPECT_EQ(messageOf([&] { zorb::lumivex::xev::QualityModelV3Source m(ini); }), c.message)
        << (c.body ? c.body : "none");
  }
  // The default configuration file is missing: the quality ini is the bare
  // directory. The factory's default version is this block.
  Context config;
  config["unit_type"] = std::string("QUALITY_ASSESSMENT_ESTIMATOR");
  config["modification"] = std::string("assessment");
  config["sdk_path"] = lumivex_test::makeTempDir();
  // The same version message shows that the factory, given no version, built this block, and that
  // the block read the bare directory as its ini.
  EXPECT_EQ(messageOf([&] { zorb::lumivex::xev::ProcessingBlock b(config, "/nonexistent/"); }), version);
}

TEST(QualityIcaoEstimatorTest, FlagsDecideKeysAndTotal) {
  const struct {
    const char* name;
    std::function<void(icao::Settings&, Parts&)> setup;
    std::vector<std::string> keys;
    double total;
  } cases[] = {
      {"nothing", [](icao::Settings&, Parts&) {}, {"image_width_to_height_ratio", "total_score"}, 1.0},
      {"flare",
       [](icao::Settings& s, Parts& p) {
         s.enable_check_flare = true;
         p.model->answer[1] = 2;
       },
       {"image_width_to_height_ratio", "no_flare", "total_score"},
       0.95},
      {"geometry",
       [](icao::Settings& s, Parts&) {
         s.enable_check_rotation = s.enable_check_eye_distance = s.enable_check_margin = true;
       },
       {"eyes_distance", "image_width_to_height_ratio", "is_eyes_distance_acceptable", "is_margins_acceptable",
        "is_rotation_acceptable", "margin_inner_deviation", "margin_outer_deviation", "max_rotation_deviation",
        "total_score"},
       0.98},
      {"watermark",
       [](icao::Settings& s, Parts&) { s.enable_check_watermark = true; },
       {"has_watermark", "image_width_to_height_ratio", "total_score", "watermark_score"},
       0.99},
      {"advanced noise",
       [](icao::Settings& s, Parts&) { s.enable_check_noise = s.use_advanced_noise_score = true; },
       {"image_width_to_height_ratio", "is_not_noisy", "noise_algorithm_score", "noise_nn_score", "noise_score",
        "total_score"},
       0.8},
      {"glasses found",
       [](icao::Settings& s, Parts&) { s.enable_check_glasses = true; },
       {"glasses_score", "image_width_to_height_ratio", "not_has_glasses", "total_score"},
       0.9},
      // Next to no face and a flare: the total stops at 0.
      {"floor",
       [](icao::Settings& s, Parts& p) {
         s.enable_check_flare = s.enable_check_noise = true;
         p.model->answer[1] = 2;
         p.model->answer[3] = 1;
       },
       {"image_width_to_height_ratio", "is_not_noisy", "no_flare", "noise_score", "total_score"},
       0.0},
  };
  // Whatever is switched on, image_width_to_height_ratio and total_score are always expected among
  // the keys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    icao::Settings s = nothingChecked();
    Parts parts;
    // Settings go to the constructor, so they must be final before the block under test is built.
    // Setup also needs a model to write answers into, so a throwaway block supplies one, and its
    // answers are copied into the real block's model.
    auto probe = blockWith(s, &parts);
    c.setup(s, parts);
    const auto answer = parts.model->answer;
    // This glasses fake reports glasses, so the glasses case expects a factor of 0.9 and the key
    // not_has_glasses.
    auto block = blockWith(s, &parts, true);
    parts.model->answer = answer;
    Context request = oneFace();
    block->process(request);
    std::vector<std::string> keys = keysOf(qualityOf(request));
    // Sorting makes the comparison independent of the map's order.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys);
    EXPECT_DOUBLE_EQ(qualityOf(request)["total_score"].get<double>(), c.total);
  }
}

TEST(QualityIcaoEstimatorTest, Resolution) {
  const struct {
    int width, height;
    std::int64_t dpi;
    bool high;
  } cases[] = {{1380, 1770, 1000, true}, {500, 600, 338, false}, {621, 2000, 450, true}, {620, 2000, 449, false}};
  // The expected dpi is the lower of the values from width and from height. 500 x 600 gives 338,
  // set by the height. 621 x 2000 gives exactly the 450 limit and counts as high, while 620 gives
  // 449 and does not.
  for (const auto& c : cases) {
    Context quality;
    const double factor = icao::checkResolution(c.width, c.height, 450, quality);
    EXPECT_EQ(quality["min_image_dpi"].get<std::int64_t>(), c.dpi) << c.width;
    EXPECT_EQ(quality["is_high_resolution"].get<bool>(), c.high) << c.width;
    // A low resolution costs a factor of 0.9, which the block turns into a total of 0.9 when it is
    // the only check.
    EXPECT_EQ(factor, c.high ? 1.0 : 0.9);
  }
  icao::Settings s = nothingChecked();
  s.enable_check_resolution = true;
  Context request = oneFace(500, 600);
  blockWith(s)->process(request);
  EXPECT_DOUBLE_EQ(qualityOf(request)["total_score"].get<double>(), 0.9);
}

TEST(QualityIcaoEstimatorTest, FaceSize) {
  const struct {
    int width, height;
    bool acceptable;
  } cases[] = {{75, 100, true}, {69, 100, false}, {81, 100, false}, {70, 100, true}, {80, 100, true}};
  // Faces from 70 to 80 pixels wide on a 100-pixel image pass, and 69 and 81 fail;
  // face_size_on_image is the face width over the image width.
  for (const auto& c : cases) {
    Context quality;
    icao::checkFaceSize(cv::Rect(3, 0, c.width, c.height), 100, 100, quality);
    EXPECT_EQ(quality["is_face_size_acceptable"].get<bool>(), c.acceptable) << c.width;
    EXPECT_EQ(quality["face_width_pixels"].get<std::int64_t>(), c.width);
    EXPECT_DOUBLE_EQ(quality["face_size_on_image"].get<double>(), c.width / 100.0);
  }
}

TEST(QualityIcaoEstimatorTest, RedEyes) {
  // 1000 x 800: the eye at (500, 400) is judged on (490, 390)-(510, 410).
  const struct {
    cv::Rect red;
    double score;
  } cases[] = {
      {cv::Rect(490, 390, 20, 20), 255.0},
      {cv::Rect(480, 380, 10, 10), 0.0},
      {cv::Rect(510, 410, 5, 5), 0.0},
      {cv::Rect(490, 390, 1, 1), 255.0 / 400},
      {cv::Rect(500, 390, 10, 20), 127.5},
  };
  // Only the first channel is painted, and the code treats that channel as red.
  for (const auto& c : cases) {
    // One red pixel averages over the 400-pixel window to 255/400, and a window half covered gives
    // 127.5. A patch starting at 510 lies just past the window's end, so it counts for nothing.
    cv::Mat image(800, 1000, CV_8UC3, cv::Scalar::all(0));
    image(c.red).setTo(cv::Scalar(255, 0, 0));
    EXPECT_DOUBLE_EQ(icao::redEyeScore(image, 500, 400), c.score) << c.red;
  }
  // Red must beat green and blue together; the sum stops at 255.
  cv::Mat pinkish(800, 1000, CV_8UC3, cv::Scalar(200, 150, 150));
  EXPECT_EQ(icao::redEyeScore(pinkish, 500, 400), 0.0);
  // An eye far outside the 1000-wide image scores 0 instead of raising an error.
  EXPECT_EQ(icao::redEyeScore(pinkish, 2000, 400), 0.0);

  icao::Settings s = nothingChecked();
  s.enable_check_red_eye = true;
  cv::Mat image(1024, 1024, CV_8UC3, cv::Scalar::all(90));
  // The patch is centred on oneFace's left eye at (482, 512), so only the left score rises, and
  // the red-eye factor alone brings the total to 0.75.
  image(cv::Rect(472, 502, 20, 20)).setTo(cv::Scalar(255, 0, 0));
  Context request = oneFace(1024, 1024, image);
  blockWith(s)->process(request);
  EXPECT_TRUE(qualityOf(request)["is_red_eyes"].get<bool>());
  EXPECT_GT(qualityOf(request)["red_eyes_left_score"].get<double>(), 1.0);
  EXPECT_EQ(qualityOf(request)["red_eyes_right_score"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(qualityOf(request)["total_score"].get<double>(), 0.75);
}

TEST(QualityIcaoEstimatorTest, GrayScale) {
  cv::Mat colour(64, 64, CV_8UC3, cv::Scalar(200, 40, 40));
  cv::Mat grey(64, 64, CV_8UC3, cv::Scalar::all(120));
  const std::string photo = lumivex_test::dataDir() + "/blf_real/astronaut.png";
  cv::Mat astronaut = cv::imread(photo, cv::IMREAD_COLOR);
  ASSERT_FALSE(astronaut.empty()) << photo;
  // The file loads in BGR order and is turned into RGB like the other images here. The grey copy
  // goes through one channel and back, so its three channels are equal.
  cv::cvtColor(astronaut, astronaut, cv::COLOR_BGR2RGB);
  cv::Mat single, astronautGrey;
  cv::cvtColor(astronaut, single, cv::COLOR_RGB2GRAY);
  cv::cvtColor(single, astronautGrey, cv::COLOR_GRAY2RGB);
  const struct {
    const char* name;
    cv::Mat image;
    bool gray;
  } cases[] = {{"colour", colour, false}, {"grey", grey, true}, {"astronaut", astronaut, false},
               {"astronaut grey", astronautGrey, true}};
  for (const auto& c : cases) {
    Context quality;
    const double factor = icao::checkGrayScale(c.image, cv::Rect(0, 0, c.image.cols, c.image.rows), quality);
    EXPECT_EQ(quality["is_image_gray"].get<bool>(), c.gray) << c.name;
    // A grey image costs a factor of 0.75.
    EXPECT_EQ(factor, c.gray ? 0.75 : 1.0) << c.name;
  }
}

TEST(QualityIcaoEstimatorTest, MouthOpenness) {
  // "tddfa": 68 points, lips at 60..67.
  const auto tddfa = [](double gap) {
    Context k;
    k["fitter_type"] = std::string("tddfa");
    // Corners 60 and 64 are one unit apart. Points 61 and 63 sit gap above the line and 65 and 67
    // sit gap below it; every other point stays at the origin.
    for (int i = 0; i < 68; ++i) {
      Context p;
      double x = 0, y = 0;
      if (i == 60) x = 0;
      if (i == 64) x = 1;
      if (i == 61 || i == 63) x = (i == 61 ? 0.25 : 0.75), y = -gap;
      if (i == 65 || i == 67) x = (i == 65 ? 0.75 : 0.25), y = gap;
      p["proj"].push_back(x);
      p["proj"].push_back(y);
      p["z"] = 0.0;
      k["points"].push_back(p);
    }
    Context object;
    object["keypoints"] = k;
    return object;
  };
  // Named points put the eyes at height 0.4 and the chin at 0.8, with the mouth corners spread by
  // mouthWidth.
  const auto fda = [](double mouthWidth) {
    Context k;
    k["fitter_type"] = std::string("fda");
    k["points"] = std::vector<Context>();
    const auto put = [&](const char* name, double x, double y) {
      k[name]["proj"].push_back(x);
      k[name]["proj"].push_back(y);
    };
    put("left_eye", 0.4, 0.4);
    put("right_eye", 0.6, 0.4);
    put("chin", 0.5, 0.8);
    put("mouth_left", 0.5 - mouthWidth / 2, 0.65);
    put("mouth_right", 0.5 + mouthWidth / 2, 0.65);
    Context object;
    object["keypoints"] = k;
    return object;
  };
  const struct {
    const char* name;
    Context object;
    double score;
    bool open;
  } cases[] = {
      {"tddfa closed", tddfa(0.0), 0.0, false},
      {"tddfa open", tddfa(0.25), 0.5, true},
      {"tddfa ajar", tddfa(0.05), 2 * std::atan(0.2) / CV_PI, true},
      {"fda narrow", fda(0.08), 0.2, true},
      {"fda wide", fda(0.2), 0.5, false},
  };
  // The expected tddfa scores fit 2/π · atan(4 · gap): gap 0.25 gives atan(1), which is 0.5. Gap
  // 0.05 gives about 0.126, above the 0.1 threshold. The fda scores fit mouth width over the 0.4
  // eye-to-chin height, and the 0.2 from the narrow mouth counts as open while the 0.5 from the
  // wide one does not.
  for (const auto& c : cases) {
    Context quality;
    const double factor = icao::checkMouthOpenness(c.object, 0.1f, quality);
    EXPECT_NEAR(quality["mouth_openness_score"].get<double>(), c.score, 1e-4) << c.name;
    EXPECT_EQ(quality["is_mouth_openness"].get<bool>(), c.open) << c.name;
    // An open mouth costs a factor of 0.9.
    EXPECT_EQ(factor, c.open ? 0.9 : 1.0) << c.name;
  }
  // Other fitter types are skipped: the factor is 1 and nothing is written.
  Context other = fda(0.2);
  other["keypoints"]["fitter_type"] = std::string("mesh");
  Context quality;
  EXPECT_EQ(icao::checkMouthOpenness(other, 0.1f, quality), 1.0);
  EXPECT_TRUE(quality.isEmpty() || quality.size() == 0u);
  // With only 67 points the lookup of point 67 fails. quality is reused from the skipped case,
  // where it stayed empty.
  Context shortList = tddfa(0.1);
  Context points;
  points = std::vector<Context>();
  for (int i = 0; i < 67; ++i) points.push_back(shortList["keypoints"]["points"][i]);
  shortList["keypoints"]["points"] = points;
  EXPECT_EQ(messageOf([&] { icao::checkMouthOpenness(shortList, 0.1f, quality); }), "Context has no index 67");
}

TEST(QualityIcaoEstimatorTest, RequestsWithoutImageOrObjectsAndFailures) {
  auto block = blockWith(nothingChecked());
  Context noImage = oneFace();
  noImage.erase("image");
  EXPECT_EQ(messageOf([&] { block->process(noImage); }),
            "Assertion failed (QUALITY_ASSESSMENT_ESTIMATOR: not find image), error code: 0xb1d4a455.");
  // An empty object list leaves the request unchanged whether or not the image is present.
  for (const bool withImage : {true, false}) {
    Context empty = oneFace();
    empty["objects"] = std::vector<Context>();
    if (!withImage) empty.erase("image");
    const Context before(empty);
    block->process(empty);
    EXPECT_TRUE(empty == before);
  }
  // The glasses check needs the object's class; the request comes back whole.
  icao::Settings s = nothingChecked();
  s.enable_check_glasses = true;
  // Face size is switched on as well, and the failure must still leave the request whole.
  s.enable_check_face_size = true;
  Context noClass = oneFace();
  noClass["objects"][0].erase("class");
  const Context before(noClass);
  EXPECT_EQ(messageOf([&] { blockWith(s)->process(noClass); }), "Context has no item class");
  EXPECT_TRUE(noClass == before);
}

TEST(QualityIcaoEstimatorTest, EstimatorChecks) {
  icao::Settings s = nothingChecked();
  s.enable_check_eye_openness = s.enable_check_background = s.enable_check_neutral_emotion = s.enable_check_mask =
      true;
  Parts parts;
  auto block = blockWith(s, &parts);
  // The emotion answer gives a neutral score of 0.4, as in the assessment tests, and the mask
  // answer's 0.25 gives a not_masked score of 0.75.
  parts.estimators->emotionsAnswer = {{2, 0.8f}};
  parts.estimators->maskAnswer = {1, 0.25f};
  Context request = oneFace();
  block->process(request);
  const Context& q = qualityOf(request);
  EXPECT_DOUBLE_EQ(q["neutral_emotion_score"].get<double>(), static_cast<double>(0.4f));
  EXPECT_FALSE(q["is_neutral_emotion"].get<bool>());
  EXPECT_DOUBLE_EQ(q["not_masked_score"].get<double>(), 0.75);
  EXPECT_TRUE(q["not_masked"].get<bool>());
  EXPECT_DOUBLE_EQ(q["left_eye_openness_score"].get<double>(), 0.9);
  EXPECT_DOUBLE_EQ(q["background_uniformity_score"].get<double>(), 0.95);
  // Only estimator checks are on, so the quality model is never called.
  EXPECT_EQ(parts.model->calls, 0);
  // 100 x eyes x background x neutral (s = 0.4) x mask (m = 0.25).
  const double expected = 100 * std::pow(1 - 0.1 / (1 + std::exp(40.0)), 2) * (1 - 0.05 / (1 + std::exp(5.0))) *
                          (1 - 0.1 / (1 + std::exp(10 * 0.4f - 7.0))) * (1 - 0.1 / (1 + std::exp(27 * 0.75 - 3)));
  // The total is truncated to two decimals: the percentage is truncated, then divided by 100.
  EXPECT_DOUBLE_EQ(q["total_score"].get<double>(), std::trunc(expected) / 100);
}

}  // namespace
