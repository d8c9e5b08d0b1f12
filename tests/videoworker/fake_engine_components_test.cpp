/*
 * Checks the behaviour that engine tests rely on from the fake components. The recognizer makes a
 * template of a sample's colour, scores two templates by how far their colours are apart, and
 * ranks an index by that score. The FDA tracker reports one face near the centre of a frame. The
 * component set counts what it created by name and makes a named creation throw the code stored in
 * `fail`.
 */
#include "fake_engine_components.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "trackers/fda_tracker_with_state.hpp"
#include "utils/image_t.hpp"

namespace lumivex_test {
namespace {

using zorb::lumivex::RawSample;

// Fills an 8x8 three-channel image with one colour, taken in B, G, R order as cv::Scalar is for
// CV_8UC3.
RawSample sampleOfColour(unsigned char b, unsigned char g, unsigned char r) {
  RawSample s;
  s._image = imaget::makeImageFromMat(cv::Mat(8, 8, CV_8UC3, cv::Scalar(b, g, r)), false, false);
  return s;
}

// Engine tests rely on these: templates of one colour match, of another do
// not, and a search ranks the database by colour distance.
TEST(FakeEngineComponents, RecognizerTemplatesAreTheSampleColour) {
  FakeEngineComponents components;
  auto recognizer = components.createRecognizer("rec.xml", {0, nullptr, nullptr}, false);
  std::unique_ptr<zorb::lumivex::Template> red(recognizer->processingImpl(sampleOfColour(0, 0, 200)));
  std::unique_ptr<zorb::lumivex::Template> red2(recognizer->processingImpl(sampleOfColour(0, 0, 200)));
  std::unique_ptr<zorb::lumivex::Template> blue(recognizer->processingImpl(sampleOfColour(200, 0, 0)));
  EXPECT_EQ(recognizer->verifyMatchImpl(red.get(), red2.get()).distance, 0.0);
  // Red and blue differ by 200 in each of two channels, so only a distance that combines both
  // channels exceeds 250.
  EXPECT_GT(recognizer->getDistanceFunction()(red.get(), blue.get()), 250.0);

  const zorb::lumivex::Template* database[] = {blue.get(), red.get()};
  std::unique_ptr<zorb::lumivex::TemplatesIndex> index(recognizer->createIndexImpl(1, 2, database));
  std::int64_t indices[3];
  float distances[3], far[3], frr[3];
  const zorb::lumivex::Template* query[] = {red2.get()};
  // Three results are asked of a two-entry index: red2 equals red (database slot 1, distance 0),
  // then comes blue (slot 0), and the third slot is left at -1.
  recognizer->searchImpl(false, 1, query, *index, 3, {indices, distances, far, frr, nullptr});
  EXPECT_EQ(indices[0], 1);
  EXPECT_EQ(indices[1], 0);
  EXPECT_EQ(indices[2], -1);
  EXPECT_EQ(distances[0], 0.f);
}

TEST(FakeEngineComponents, FdaTrackersFindTheScriptedFaceAndFailuresAreCoded) {
  FakeEngineComponents components;
  // Every later creation of korrin_tracker must throw rassert::Error with code 0x1234.
  components.fail["korrin_tracker"] = 0x1234u;
  auto tracker = components.createFDATracker(nyx::utils::OverridableConfig(nullptr), "/sdk");
  cv::Mat frame(240, 320, CV_8UC3);
  cv::randu(frame, 0, 255);
  // Random noise, blurred; the fake tracker is expected to put its single box at x 160 of 320,
  // give or take 2.
  cv::GaussianBlur(frame, frame, cv::Size(0, 0), 2.0);
  const std::vector<nyx::fdatracker::TrackState> tracks = tracker->track(imaget::makeImageFromMat(frame, false, false));
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_NEAR(tracks[0].box_x, 160.f, 2.f);
  EXPECT_EQ(components.count("fda_tracker"), 1);
  try {
    components.createKorrinTracker(components.createFitter({}), {}, {0, 0}, 1);
    ADD_FAILURE();
  } catch (const nyx::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x1234u);
  }
}

}  // namespace
}  // namespace lumivex_test
