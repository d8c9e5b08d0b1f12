/*
 * Tests Liveness2DEstimatorV2 and its model helpers: crop geometry, softmax, model key lookup,
 * construction checks, model file checks and the final verdict. Distribution builds a temporary
 * tree with the YAML file in conf/facerec, and the model path is resolved from there. writeModel
 * stores two identical constant networks in one enciphered file, so the score is known in advance.
 * Softmax of {0, ln 3, 0} is {0.2, 0.6, 0.2}, which gives 0.6.
 */
#include "estimators/liveness_2d_estimator_v2.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

#include "estimators/liveness_2d_model_v2.hpp"
#include "inference/model_keys.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using lumivex_test::netfile::Shape;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::Liveness2DEstimator;
using zorb::lumivex::Liveness2DEstimatorImpl;
using zorb::lumivex::Liveness2DEstimatorV2;
using zorb::lumivex::RawSample;

namespace {

const float kLn3 = std::log(3.0f);

// Two networks with constant outputs, enciphered as one liveness model file.
void writeModel(const std::string& path, Shape input = {3, 80, 80}, std::vector<float> outputs = {0, kLn3, 0}) {
  using lumivex_test::fittermodels::constantNetwork;
  // Two networks back to back in one file, both with the same outputs.
  const std::string both = constantNetwork(input, outputs) + constantNetwork(input, outputs);
  lumivex_test::fittermodels::writeEnciphered(
      path, both, nyx::inference::modelKey(nyx::inference::ModelKeyId::LIVENESS_2D_V2), 128);
}

// A distribution: <root>/conf/facerec/<ini> with the model at <root>/share/liveness.enc.
struct Distribution {
  std::string root = lumivex_test::makeTempDir();
  Distribution() {
    // Creates the directory the YAML file is written into and the share directory for the model.
    std::system(("mkdir -p " + root + "/conf/facerec " + root + "/share").c_str());
  }
  std::string model() const { return root + "/share/liveness.enc"; }
  std::string ini(const std::string& body) const {
    const std::string path = root + "/conf/facerec/liveness.yml";
    std::ofstream(path) << "%YAML:1.0\n---\n" << body;
    return path;
  }
};

// liveness_2d_data is relative; ModelFileChecks shows it resolved as
// conf/facerec/../../share/liveness.enc.
std::string keys(const std::string& threshold, const std::string& extra = "num_threads: 1\n",
                 const std::string& impl = "liveness_2d_v2") {
  return "liveness_2d_impl_name: the_two\nliveness_2d_data: share/liveness.enc\nliveness_2d_impl: " + impl +
         "\nliveness_2d_score_threshold: " + threshold + "\n" + extra;
}

// Only the two eye points are set, at (130, 100) and (190, 140).
RawSample faceSample(int channels = 3) {
  cv::Mat image(240, 320, channels == 3 ? CV_8UC3 : CV_8UC1);
  cv::randu(image, 0, 255);
  RawSample sample;
  sample._image = imaget::makeImageFromMat(image, false, false);
  NyxKeyPoints kp;
  std::vector<NyxKeyPoints::Point> points(2);
  points[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  points[0].x = 130;
  points[0].y = 100;
  points[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  points[1].x = 190;
  points[1].y = 140;
  kp.setPoints(points);
  sample._keypoints = kp;
  return sample;
}

}  // namespace

TEST(Liveness2DModelTest, ExpandRectWithinImage) {
  // Near the top-left corner both scales give the same 120 square. A scale of 1, or a box at the
  // origin, leaves the box unchanged.
  const struct {
    cv::Rect box;
    float scale;
    cv::Rect expected;
  } cases[] = {
      {{270, 190, 100, 100}, 2.7f, {181, 101, 279, 279}}, {{270, 190, 100, 100}, 4.0f, {116, 36, 409, 409}},
      {{10, 10, 100, 100}, 2.7f, {0, 0, 120, 120}},       {{10, 10, 100, 100}, 4.0f, {0, 0, 120, 120}},
      {{270, 190, 100, 100}, 1.0f, {270, 190, 100, 100}}, {{0, 0, 100, 100}, 2.7f, {0, 0, 100, 100}},
      // A box whose first step touches the right edge exactly stays as it is.
      {{535, 190, 100, 100}, 2.7f, {535, 190, 100, 100}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nyx::expandRectWithinImage(c.box, {640, 480}, c.scale), c.expected) << c.box << " " << c.scale;
}

TEST(Liveness2DModelTest, SoftmaxAndKeys) {
  // exp of {0, ln 3, 0} is {1, 3, 1}; divided by their sum of 5 this gives {0.2, 0.6, 0.2}.
  const std::vector<float> p = nyx::softmax({0, kLn3, 0});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[1], 0.6f, 1e-6f);
  EXPECT_NEAR(p[0], 0.2f, 1e-6f);
  EXPECT_TRUE(nyx::softmax({}).empty());
  // The two implementation names map to different keys, and an unknown name fails the lookup.
  EXPECT_EQ(nyx::getLivenessModelKey("ir_liveness_model").first, 128u);
  EXPECT_NE(nyx::getLivenessModelKey("ir_liveness_model").second, nyx::getLivenessModelKey("liveness_2d_v2").second);
  EXPECT_EQ(messageOf([] { nyx::getLivenessModelKey("liveness_x"); }), "Assertion failed, error code: 0x6cd229d5.");
}

TEST(Liveness2DEstimatorV2Test, FaceSquareAtTheTopLeftOfTheKeypointBox) {
  // The side is the smaller of the box width 100 and height 60, anchored at its top-left corner.
  // In the second case the points clamp to (0, 400) and (639, 479), so the side is min(639, 79) =
  // 79.
  EXPECT_EQ(Liveness2DEstimatorV2::faceSquare({{50, 40}, {150, 100}}, {640, 480}), cv::Rect(50, 40, 60, 60));
  // Points outside the image are clamped first.
  EXPECT_EQ(Liveness2DEstimatorV2::faceSquare({{-20, 400}, {700, 500}}, {640, 480}), cv::Rect(0, 400, 79, 79));
}

TEST(Liveness2DEstimatorV2Test, ConstructionChecks) {
  Distribution d;
  writeModel(d.model());
  // Thresholds 0 and 1 are both refused, with different codes. An empty impl, an unknown impl and
  // a missing or zero num_threads each give their own code. An empty message skips the message
  // check.
  const struct {
    std::string body;
    std::uint32_t code;
    std::string message;
  } cases[] = {
      {keys("0"), 0xdebc0dcb, ""},
      {keys("1"), 0xc4953597,
       "Assertion '_score_threshold < 1' failed (error creating Liveness2DEstimator: wrong value for "
       "`liveness_2d_score_threshold`. It must be less than 1. Check config ), error code: 0xc4953597."},
      {keys("0.5", "num_threads: 1\n", "\"\""), 0x1b14c57c, ""},
      {keys("0.5", "num_threads: 1\n", "the_two"), 0x6cd229d5, "Assertion failed, error code: 0x6cd229d5."},
      {keys("0.5", ""), 0x4e38771c, ""},
      {keys("0.5", "num_threads: 0\n"), 0x4e38771c, ""},
  };
  for (const auto& c : cases) {
    const std::string ini = d.ini(c.body);
    // The created object is deleted so a successful create does not leak.
    const auto create = [&] { delete Liveness2DEstimator::create(ini.c_str(), 0, nullptr, nullptr); };
    EXPECT_EQ(codeOf(create), c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(create), c.message);
    }
  }
  // An override of the threshold wins over the file.
  const std::string ini = d.ini(keys("0.5"));
  const char* key = "liveness_2d_score_threshold";
  const double value = 1.5;
  // The override of 1.5 replaces the file's 0.5 and fails the same check as a threshold of 1.
  EXPECT_EQ(codeOf([&] { delete Liveness2DEstimator::create(ini.c_str(), 1, &key, &value); }), 0xc4953597u);
}

TEST(Liveness2DEstimatorV2Test, ModelFileChecks) {
  Distribution d;
  const std::string ini = d.ini(keys("0.5"));
  const auto create = [&] { delete Liveness2DEstimator::create(ini.c_str(), 0, nullptr, nullptr); };
  // No model has been written yet, so opening fails and the message names the resolved path.
  const std::string message = messageOf(create);
  EXPECT_EQ(message, "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while opening the file: " +
                         d.root + "/conf/facerec/../../share/liveness.enc. System error description: No such file or "
                                  "directory. \"\") Error code: 0xb3a7a853.");
  // An 80 × 80 input is accepted elsewhere, but 40 × 40 is refused with the file name in the
  // message.
  writeModel(d.model(), {3, 40, 40});
  EXPECT_EQ(codeOf(create), 0x5b0e93c4u);
  EXPECT_NE(messageOf(create).find("liveness.enc"), std::string::npos);
  // Two outputs instead of three are refused.
  writeModel(d.model(), {3, 80, 80}, {0, 1});
  EXPECT_EQ(codeOf(create), 0x2d7f61a8u);
}

TEST(Liveness2DEstimatorV2Test, ScoreAgainstThreshold) {
  Distribution d;
  writeModel(d.model());
  // With the score at 0.6, a threshold of 0.6 gives FAKE and 0.5 gives REAL. The third case uses a
  // grey image and liveness_2d_num_threads in place of num_threads.
  const struct {
    std::string threshold;
    std::string extra;
    int channels;
    std::int32_t verdict;
  } cases[] = {
      {"0.6", "num_threads: 1\n", 3, zorb::lumivex::FAKE},
      {"0.5", "num_threads: 1\n", 3, zorb::lumivex::REAL},
      {"0.5", "liveness_2d_num_threads: 2\n", 1, zorb::lumivex::REAL},
  };
  for (const auto& c : cases) {
    const std::string ini = d.ini(keys(c.threshold, c.extra));
    std::unique_ptr<Liveness2DEstimatorImpl> estimator(Liveness2DEstimator::create(ini.c_str(), 0, nullptr, nullptr));
    const RawSample sample = faceSample(c.channels);
    std::int32_t verdict = -1;
    float score = -1;
    apiException* exception = nullptr;
    estimator->estimateLiveness(&sample, &verdict, &score, &exception);
    // exception->message is read only when the assertion fails, that is when exception is set.
    ASSERT_EQ(exception, nullptr) << exception->message;
    EXPECT_EQ(verdict, c.verdict) << c.threshold;
    EXPECT_NEAR(score, 0.6f, 1e-6f);
  }
}
