/*
 * Tests CascadeLivenessEstimator, which puts pose, framing and quality checks in front of a real
 * Liveness2DEstimatorV2 whose constant network gives the live class 0.6. StagesInOrder shows the
 * order of rejection. Yaw is checked before pitch, then whether the face fits the original frame,
 * then the grading callback, then the network. A rejection returns its verdict with score 0, and
 * the callback is called only once pose and framing pass. Other tests check that failures report
 * through the exception pointer and leave the outputs unwritten, and that the ini factory builds
 * the cascade.
 */
#include "estimators/cascade_liveness_estimator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "inference/model_keys.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/overridable_config.hpp"

using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::CascadeLivenessEstimator;
using zorb::lumivex::Liveness2DEstimator;
using zorb::lumivex::Liveness2DEstimatorV2;
using zorb::lumivex::QualityGrades;
using zorb::lumivex::RawSample;

namespace {

// A 2D estimator whose networks give the live class 0.6.
std::shared_ptr<Liveness2DEstimatorV2> lastStage(const std::string& root) {
  // Creates conf/facerec and share under the given root before any files are written there.
  std::system(("mkdir -p " + root + "/conf/facerec " + root + "/share").c_str());
  // The outputs (0, ln 3, 0) give a softmax of 3 / (1 + 3 + 1) = 0.6 for the middle class.
  const std::string net = lumivex_test::fittermodels::constantNetwork({3, 80, 80}, {0, std::log(3.0f), 0});
  lumivex_test::fittermodels::writeEnciphered(root + "/share/liveness.enc", net + net,
                                              nyx::inference::modelKey(nyx::inference::ModelKeyId::LIVENESS_2D_V2),
                                              128);
  const std::string ini = root + "/conf/facerec/cascade.yml";
  // The ini selects the cascade with liveness_2d_v2 as its final stage. The quality ini it names
  // is not written here, and the factory test relies on that.
  std::ofstream(ini) << "%YAML:1.0\n---\nliveness_2d_impl_name: cascade\nliveness_2d_data: share/liveness.enc\n"
                        "liveness_2d_impl: liveness_2d_v2\nliveness_2d_score_threshold: 0.5\nnum_threads: 1\n"
                        "quality_estimator_config: conf/facerec/quality.yml\n";
  cv::FileStorage storage(ini, cv::FileStorage::READ);
  const nyx::utils::OverridableConfig config(&storage);
  // The data root root/conf/facerec/../../ resolves to root, where share/liveness.enc is found.
  return std::make_shared<Liveness2DEstimatorV2>(config, root + "/conf/facerec/../../");
}

// A 100 x 80 frame; the face rectangle spans x 30..70, y 20..60 (41 x 41).
RawSample sample(double yaw, double pitch, int frame_cols) {
  cv::Mat image(80, 100, CV_8UC3, cv::Scalar(90, 120, 150));
  RawSample s;
  s._image = imaget::makeImageFromMat(image, false, false);
  // The original frame is 61 rows by frame_cols columns. frame_cols 0 leaves it null, and the
  // framing check then passes without it.
  s._original_image = frame_cols > 0 ? imaget::makeImageFromMat(cv::Mat(61, frame_cols, CV_8UC3, cv::Scalar(1)),
                                                                false, false)
                                     : imaget::ImagePtr();
  s._rrect = cv::RotatedRect({50, 40}, {40, 40}, 0);
  NyxKeyPoints kp;
  std::vector<NyxKeyPoints::Point> points(2);
  points[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  points[0].x = 35;
  points[0].y = 30;
  points[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  points[1].x = 65;
  points[1].y = 55;
  kp.setPoints(points);
  s._keypoints = kp;
  s._yaw = yaw;
  s._pitch = pitch;
  return s;
}

}  // namespace

TEST(CascadeLivenessTest, StagesInOrder) {
  const auto stage = lastStage(lumivex_test::makeTempDir());
  QualityGrades grades{};
  int graded = 0;
  // The grader counts its calls and returns whatever grades holds, which each case sets before the
  // estimate.
  CascadeLivenessEstimator cascade(stage, [&](const RawSample&) {
    ++graded;
    return grades;
  });
  const struct {
    double yaw, pitch;
    int frame_cols;
    QualityGrades grades;
    std::int32_t verdict;
    bool graded;
  } cases[] = {
      {25, -40, 71, {}, zorb::lumivex::FACE_TURNED_LEFT, false},
      {-21, 0, 71, {}, zorb::lumivex::FACE_TURNED_RIGHT, false},
      {0, 21, 71, {}, zorb::lumivex::FACE_TURNED_UP, false},
      {0, -31, 71, {}, zorb::lumivex::FACE_TURNED_DOWN, false},
      {0, 0, 70, {}, zorb::lumivex::FACE_NOT_FULLY_FRAMED, false},
      {0, 0, 71, {5, 5, 0, 0, 0, 0}, zorb::lumivex::BAD_IMAGE_LIGHTING, true},
      {0, 0, 71, {0, 5, 0, 0, 0, 0}, zorb::lumivex::BAD_IMAGE_NOISE, true},
      {0, 0, 71, {0, 0, 5, 5, 0, 0}, zorb::lumivex::BAD_IMAGE_BLUR, true},
      {0, 0, 71, {4, 4, 4, 5, 9, 9}, zorb::lumivex::BAD_IMAGE_FLARE, true},
      {0, -30, 71, {4, 4, 4, 4, 9, 9}, zorb::lumivex::REAL, true},
      {0, -25, 0, {}, zorb::lumivex::REAL, true},
  };
  for (const auto& c : cases) {
    grades = c.grades;
    graded = 0;
    const RawSample s = sample(c.yaw, c.pitch, c.frame_cols);
    std::int32_t verdict = -1;
    float score = -1;
    apiException* exception = nullptr;
    cascade.estimateLiveness(&s, &verdict, &score, &exception);
    ASSERT_EQ(exception, nullptr) << exception->message;
    EXPECT_EQ(verdict, c.verdict) << c.yaw << " " << c.pitch << " " << c.frame_cols;
    EXPECT_EQ(graded, c.graded ? 1 : 0);
    if (c.verdict == zorb::lumivex::REAL)
      EXPECT_NEAR(score, 0.6f, 1e-6f);
    else
      EXPECT_EQ(score, 0.0f);
  }
}

TEST(CascadeLivenessTest, FailuresLeaveOutputsUnwritten) {
  const auto stage = lastStage(lumivex_test::makeTempDir());
  // The grader throws, and its code must reach the caller's exception unchanged.
  CascadeLivenessEstimator cascade(stage, [](const RawSample&) -> QualityGrades {
    throw NYX_ERROR("grading failed", 0x0badc0de);
  });
  // An exception object passed as the handle fails the sample type check.
  apiException other(1, "not a sample");
  const RawSample s = sample(0, 0, 0);
  const struct {
    const zorb::lumivex::apiObject* handle;
    std::uint32_t code;
    std::string message;
  } cases[] = {
      {&other, 0x6001ae69,
       "Assertion 'ptr2' failed (wrong sample ), error code: 0x6001ae69. wrap code: 0xb9d3bf4c. sdk version: "
       "3.26.0."},
      {&s, 0x0badc0de, ""},
  };
  for (const auto& c : cases) {
    std::int32_t verdict = -1;
    float score = -1;
    apiException* exception = nullptr;
    cascade.estimateLiveness(c.handle, &verdict, &score, &exception);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(exception->message, c.message);
    }
    // A failure at either stage must leave both outputs at their starting -1.
    EXPECT_EQ(verdict, -1);
    EXPECT_EQ(score, -1);
    delete exception;
  }
  // With null output pointers there is nowhere to report, so the call throws instead.
  EXPECT_EQ(lumivex_test::codeOf([&] { cascade.estimateLiveness(&s, nullptr, nullptr, nullptr); }), 0xf5c088dbu);
}

TEST(CascadeLivenessTest, FactoryBuildsTheQualityGateFirstThenRunsEndToEnd) {
  const std::string root = lumivex_test::makeTempDir();
  lastStage(root);
  const std::string ini = root + "/conf/facerec/cascade.yml";
  const auto create = [&] { return Liveness2DEstimator::create(ini.c_str(), 0, nullptr, nullptr); };
  // No quality ini yet: the quality estimator finds no parameters.
  EXPECT_EQ(lumivex_test::codeOf([&] { delete create(); }), 0x6a778eb8u);

  using lumivex_test::fittermodels::constantNetwork;
  lumivex_test::netfile::writeFile(root + "/share/fne.bin", constantNetwork({3, 112, 112}, {0.5f}));
  lumivex_test::netfile::writeFile(root + "/share/destr.bin", constantNetwork({3, 90, 68}, {0.3f}));
  std::ofstream(root + "/conf/facerec/quality.yml")
      << "%YAML:1.0\n---\nquality_estimator_iso_v: 3\nqm_fne: share/fne.bin\nqm_ill: x\n"
         "qm_destr: share/destr.bin\nnum_threads: 1\n";
  // The quality networks and ini now exist, so the factory succeeds and must return the cascade
  // type.
  std::unique_ptr<zorb::lumivex::Liveness2DEstimatorImpl> cascade(create());
  ASSERT_NE(dynamic_cast<CascadeLivenessEstimator*>(cascade.get()), nullptr);

  cv::Mat image(160, 160, CV_8UC3);
  // The random image leaves the quality outcome open. The test accepts either REAL with score 0.6
  // or a bad-image verdict from lighting to flare with score 0.
  cv::randu(image, 0, 255);
  RawSample s;
  s._image = imaget::makeImageFromMat(image, false, false);
  std::vector<cv::Point2f> points;
  // These are fda21-style points doubled in scale and centred on (80, 80) of the 160 x 160 image.
  for (int i = 0; i < 21; ++i) points.emplace_back(80 + 2 * (-15 + 1.5f * i), 80 + 2 * (-10 + 1.f * (i % 7)));
  s._keypoints = nyx::fitter::keyPointsFromFda21(points, {});
  std::int32_t verdict = -1;
  float score = -1;
  apiException* exception = nullptr;
  cascade->estimateLiveness(&s, &verdict, &score, &exception);
  ASSERT_EQ(exception, nullptr) << exception->message;
  if (verdict == zorb::lumivex::REAL) {
    EXPECT_NEAR(score, 0.6f, 1e-6f);
  } else {
    EXPECT_GE(verdict, zorb::lumivex::BAD_IMAGE_LIGHTING);
    EXPECT_LE(verdict, zorb::lumivex::BAD_IMAGE_FLARE);
    EXPECT_EQ(score, 0.0f);
  }
}
