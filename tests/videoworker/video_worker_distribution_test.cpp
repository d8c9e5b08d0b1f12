// The generated distribution the end-to-end runs of the video worker use,
// each component alone: the FDA tracker of the video-worker ini, the
// recognizer, the face quality model and the age-gender and emotions
// estimators.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>

#include "capturers/fda_tracker_capturer.hpp"
#include "capturers/fda_tracker_construction.hpp"
#include "estimators/age_gender_estimator.hpp"
#include "estimators/emotions_estimator.hpp"
#include "estimators/face_quality_model.hpp"
#include "recognition/cnn_recognizer.hpp"
#include "support/test_paths.hpp"
#include "support/video_worker_distribution.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/image_t.hpp"
#include "videoworker/light_and_blur.hpp"

namespace vwdist = lumivex_test::vwdist;
using zorb::lumivex::apiException;
using zorb::lumivex::RawSample;

namespace {

// Checks the generated distribution one component at a time: the tracker built from the
// video-worker ini, the recognizer, the face quality model with the light and blur measures, and
// the age-gender and emotions estimators. The suite writes one Distribution into a temporary
// directory and every test shares it. Each test's TearDown releases the algorithms cache, so
// models loaded in one test are not reused by the next. Tests that build the tracker hold a
// ScopedFdaFitterIdentity made from the distribution's fda_mini_hash for their whole body.
constexpr int kWidth = 320, kHeight = 240;

class VideoWorkerDistributionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The distribution is written at the same 320x240 size the frames are drawn at, so the face
    // rectangles and landmarks it uses match the drawn frames.
    dist = new vwdist::Distribution(vwdist::writeDistribution(lumivex_test::makeTempDir() + "/vw_dist", kWidth, kHeight));
  }
  static void TearDownTestSuite() {
    delete dist;
    dist = nullptr;
  }
  void TearDown() override { nyx::utils::releaseAlgorithmsCache(); }

  // Each call reads the ini again through OpenCV FileStorage and builds a new tracker with the
  // distribution root, so its track state starts empty.
  std::shared_ptr<nyx::fdatracker::FDATrackerWithState> tracker() {
    cv::FileStorage storage(dist->video_worker_ini, cv::FileStorage::READ);
    const nyx::utils::OverridableConfig config(&storage);
    return zorb::lumivex::createFDATracker(config, dist->root, false);
  }

  static vwdist::Distribution* dist;
};

vwdist::Distribution* VideoWorkerDistributionTest::dist = nullptr;

// Frame `index` of the synthetic stream drawn with `seed`, wrapped as an image for the tracker and
// the estimators.
imaget::ImagePtr frameImage(std::int32_t index, std::int32_t seed = 0) {
  return imaget::makeImageFromMat(vwdist::drawFrame(kWidth, kHeight, index, seed), false, false);
}

TEST_F(VideoWorkerDistributionTest, TheTrackerOfTheIniKeepsBothDrawnFacesAtTheirRectangles) {
  // The identity object has to stay alive while the tracker is built and while it tracks.
  const vwdist::ScopedFdaFitterIdentity identity(dist->fda_mini_hash);
  const auto t = tracker();
  // One fake detection per drawn face is expected.
  ASSERT_EQ(t->fake_detections.size(), 2u);
  std::map<int, std::int32_t> ids;  // face -> track id
  for (std::int32_t i = 0; i < 6; ++i) {
    const std::vector<nyx::fdatracker::TrackState> states = t->track(frameImage(i));
    ASSERT_EQ(states.size(), 2u) << "frame " << i;
    for (const auto& s : states) {
      EXPECT_TRUE(s.good) << "frame " << i;
      EXPECT_FALSE(s.tracker_fail);
      int face = -1;
      // A state belongs to face f when its centre is within 2 px of f's rectangle centre and its
      // height is within 2 px of f's height. If no face matches, face stays -1 and the assertion
      // below fails.
      for (int f = 0; f < vwdist::kFacesCount; ++f) {
        const cv::RotatedRect r = vwdist::faceRect(f, kWidth, kHeight);
        if (std::hypot(s.box_x - r.center.x, s.box_y - r.center.y) < 2.f &&
            std::fabs(s.box_height - r.size.height) < 2.f)
          face = f;
      }
      ASSERT_GE(face, 0) << "frame " << i << " box at " << s.box_x << ", " << s.box_y << " side " << s.box_height;
      // From its second frame on, a face must keep the track id it had on the previous frame.
      if (ids.count(face)) {
        EXPECT_EQ(ids[face], s.id) << "frame " << i;
      }
      ids[face] = s.id;
    }
  }
  EXPECT_EQ(ids.size(), 2u);

  // A frame showing one face: the other fake detection finds only the
  // background and gives no track.
  for (int f = 0; f < vwdist::kFacesCount; ++f) {
    // A new tracker for each face, so the ids and tracks of the loop above do not carry over.
    const auto alone = tracker();
    // Only face f is drawn, with seed 3.
    const bool present[vwdist::kFacesCount] = {f == 0, f == 1};
    std::int32_t id = -1;
    for (std::int32_t i = 0; i < 3; ++i) {
      const auto states = alone->track(
          imaget::makeImageFromMat(vwdist::drawFrame(kWidth, kHeight, i, 3, present), false, false));
      ASSERT_EQ(states.size(), 1u) << "face " << f << " frame " << i;
      EXPECT_TRUE(states[0].good);
      if (i > 0) {
        EXPECT_EQ(states[0].id, id);
      }
      id = states[0].id;
      // Only the x position is compared with face f's rectangle.
      EXPECT_NEAR(states[0].box_x, vwdist::faceRect(f, kWidth, kHeight).center.x, 2.f);
    }
  }
}

TEST_F(VideoWorkerDistributionTest, RecognizerTemplatesTellTheTwoFacesApart) {
  const vwdist::ScopedFdaFitterIdentity identity(dist->fda_mini_hash);
  const auto t = tracker();
  std::unique_ptr<zorb::lumivex::Recognizer> recognizer(
      zorb::lumivex::createRecognizer(dist->recognizer_ini.c_str(), 0, nullptr, nullptr, false));
  // Templates of each face on three frames (faces ordered by x).
  std::vector<std::unique_ptr<zorb::lumivex::Template>> by_face[2];
  for (std::int32_t i = 0; i < 3; ++i) {
    const imaget::ImagePtr image = frameImage(i, 5);
    const auto states = t->track(image);
    const std::vector<RawSample> samples = zorb::lumivex::samplesOfStates(states, i, image, false, false);
    ASSERT_EQ(samples.size(), 2u);
    for (std::size_t k = 0; k < samples.size(); ++k) {
      // Faces are told apart by which half of the frame they are in: box_x below 160 is face 0.
      const int face = states[k].box_x < kWidth / 2 ? 0 : 1;
      apiException* e = nullptr;
      by_face[face].emplace_back(recognizer->processing(&samples[k], &e));
      ASSERT_EQ(e, nullptr) << e->message;
    }
  }
  ASSERT_EQ(by_face[0].size(), 3u);
  ASSERT_EQ(by_face[1].size(), 3u);
  // d starts at -1, so a failed verifyMatch leaves a negative distance, which the failure check on
  // e reports.
  const auto distance = [&](const zorb::lumivex::Template* a, const zorb::lumivex::Template* b) {
    double d = -1, far = 0, frr = 0, score = 0;
    apiException* e = nullptr;
    recognizer->verifyMatch(a, b, &d, &far, &frr, &score, &e);
    EXPECT_EQ(e, nullptr);
    return d;
  };
  // `same` is the largest distance from each face's first template to its other two; `other` is
  // the smallest distance across the two faces.
  double same = 0, other = 1e9;
  for (int f = 0; f < 2; ++f)
    for (int i = 1; i < 3; ++i) same = std::max(same, distance(by_face[f][0].get(), by_face[f][i].get()));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) other = std::min(other, distance(by_face[0][i].get(), by_face[1][j].get()));
  // The cross distance must exceed four times the within-face distance: for example, same = 0.1
  // needs other above 0.4.
  EXPECT_LT(same * 4, other) << "same face " << same << ", other face " << other;
}

TEST_F(VideoWorkerDistributionTest, QualityModelLoadsAndScoresTheDrawnFaces) {
  FaceQualityModel model;
  std::ifstream file(dist->face_quality_file, std::ios::binary);
  model.load(file);
  ASSERT_FALSE(model.empty());
  for (int f = 0; f < vwdist::kFacesCount; ++f) {
    const auto keypoints =
        nyx::fitter::keyPointsFromFda21(vwdist::faceLandmarks(f, kWidth, kHeight), std::vector<float>(21, 1.f));
    const float q = model.estimate(frameImage(7), keypoints);
    // Below 0, above the not-computed mark, and frames differ within 20 %.
    EXPECT_TRUE(std::isfinite(q)) << f;
    EXPECT_LT(q, 0.f) << f;
    EXPECT_GT(q, -1e9f) << f;
    // Frame 8 checks that the score depends on the image. With q = -2, for example, `other` must
    // lie strictly between -2.4 and -1.6 and differ from -2.
    const float other = model.estimate(frameImage(8), keypoints);
    EXPECT_NE(other, q) << f;
    EXPECT_LT(std::fabs(other - q), 0.2f * std::fabs(q)) << f;
    // The eye regions pass the ini's light and blur thresholds.
    const cv::Mat crop = zorb::lumivex::korrinvideoworker::eyeRegionCrop(
        frameImage(7), nyx::fitter::keyPointsFromFda21(vwdist::faceLandmarks(f, kWidth, kHeight),
                                                       std::vector<float>(21, 1.f)));
    std::int32_t brightness = 0, range = 0;
    // Brightness and range are returned through the two out-parameters.
    zorb::lumivex::korrinvideoworker::lightMeasures(crop, brightness, range);
    EXPECT_GE(brightness, 1);
    EXPECT_GE(range, 1);
    EXPECT_LT(zorb::lumivex::korrinvideoworker::blurMeasure(crop), 0.9f) << f;
  }
}

TEST_F(VideoWorkerDistributionTest, AgeGenderAndEmotionsEstimate) {
  const vwdist::ScopedFdaFitterIdentity identity(dist->fda_mini_hash);
  const auto t = tracker();
  const imaget::ImagePtr image = frameImage(0);
  // Only the first sample of frame 0 is used by both estimators.
  const std::vector<RawSample> samples = zorb::lumivex::samplesOfStates(t->track(image), 0, image, false, false);
  ASSERT_FALSE(samples.empty());
  std::unique_ptr<zorb::lumivex::AgeGenderEstimator> age(
      zorb::lumivex::AgeGenderEstimator::create(dist->age_gender_ini.c_str()));
  const auto r = age->estimateAgeGender(samples[0]);
  // The generated age-gender estimator is expected to give exactly 30 years.
  EXPECT_EQ(r.age_years, 30.f);
  std::unique_ptr<zorb::lumivex::EmotionsEstimator> emotions(
      zorb::lumivex::EmotionsEstimator::create(dist->emotions_ini.c_str()));
  const auto e = emotions->estimateEmotions(samples[0]);
  // Four emotions are expected, and the first must have a confidence above 0.9.
  ASSERT_EQ(e.count, 4);
  EXPECT_GT(e.confidence[0], 0.9f);
}

}  // namespace
