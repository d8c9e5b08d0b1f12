/*
 * Tests the gesture block. For each object of class hand it cuts a square around the bbox from the
 * request image, runs the network on it and writes a gesture name chosen from the scores.
 * gestureHandSquare computes that square in pixels from a normalised bbox and the image size. The
 * other tests drive whole requests through small test networks. Refusals must throw their coded
 * message and leave the request equal to its copy.
 */
#include "modules/estimation/gesture_estimation_module.hpp"

#include <gtest/gtest.h>

#include <string>

#include "modules/estimation_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

namespace m = nyx::modules;
using estimation_test::config;
using estimation_test::face;
using estimation_test::numbers;
using estimation_test::withImage;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

Context hand(const std::vector<double>& bbox) {
  Context h = face(bbox);
  h["class"] = std::string("hand");
  return h;
}

TEST(GestureEstimationModule, HandSquare) {
  struct Case {
    std::vector<double> bbox;
    cv::Rect square;
  };
  // Box 0.5 to 0.6 on 640 x 480 covers 320 to 384 by 240 to 288, centred at (352, 264). The square
  // of side 70 keeps that centre and exceeds the box's longer side of 64. A square that would
  // cross the top left corner is moved to start at (0, 0) and keeps side 70. Against the right
  // edge the side shrinks to 42, so the square ends at column 640. Huge boxes end as the 480 x 480
  // square at the origin.
  const Case cases[] = {
      {{0.5, 0.5, 0.6, 0.6}, {317, 229, 70, 70}},
      {{0.0, 0.0, 0.1, 0.1}, {0, 0, 70, 70}},
      {{0.95, 0.5, 1.0, 0.6}, {598, 238, 42, 42}},
      // Edges held at +-2^30 pixels: sides of 2^31, past int, in 64 bits.
      {{-1e7, -1e7, 1e7, 1e7}, {0, 0, 480, 480}},
      {{0.5, -1e7, 0.6, 1e7}, {0, 0, 480, 480}},
  };
  for (const Case& c : cases) EXPECT_EQ(m::gestureHandSquare(numbers(c.bbox), 640, 480), c.square);
}

TEST(GestureEstimationModule, FirstLargestScoreNamesTheGesture) {
  m::GestureEstimationModule block(config("gesture_scores"));
  Context r = withImage(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90)));
  r["objects"].push_back(hand({0.5, 0.5, 0.6, 0.6}));
  // The hand gets its gesture, and no current-object index is left in the request.
  block.process(r);
  EXPECT_EQ(r["objects"][0]["gesture"].get<std::string>(), "one");
  EXPECT_FALSE(r.contains("objects@current_id"));

  Context huge = withImage(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90)));
  huge["objects"].push_back(hand({-1e7, -1e7, 1e7, 1e7}));
  // A hand box far larger than the image still gives a crop, the 480 x 480 square, and a gesture.
  block.process(huge);
  EXPECT_EQ(huge["objects"][0]["gesture"].get<std::string>(), "one");
  EXPECT_FALSE(r.contains("objects@input"));
}

TEST(GestureEstimationModule, EachHandFromItsOwnCrop) {
  m::GestureEstimationModule block(config("gesture_sign"));
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(10));
  // The right half is bright and the left half dark, so the network's answer shows which half each
  // crop came from.
  image(cv::Rect(320, 0, 320, 480)).setTo(cv::Scalar::all(245));
  Context r = withImage(image);
  r["objects"].push_back(hand({0.1, 0.4, 0.2, 0.5}));  // dark
  r["objects"].push_back(face({0.1, 0.1, 0.2, 0.2}));
  r["objects"].push_back(hand({0.7, 0.4, 0.8, 0.5}));  // bright
  block.process(r);
  EXPECT_EQ(r["objects"][0]["gesture"].get<std::string>(), "two");
  // The face object between the two hands is skipped and gets no gesture.
  EXPECT_FALSE(r["objects"][1].contains("gesture"));
  EXPECT_EQ(r["objects"][2]["gesture"].get<std::string>(), "one");
}

TEST(GestureEstimationModule, Refusals) {
  struct Case {
    const char* name;
    const char* model;
    std::function<Context()> request;
    std::string message;
  };
  const auto image = [](int type) { return withImage(cv::Mat(480, 640, type, cv::Scalar::all(90))); };
  // In the second case the later hand has zero width (0.5 to 0.5). The whole request is refused
  // even though the first hand is valid, and the first hand gets no gesture written either.
  const Case cases[] = {
      {"faces only", "gesture_scores",
       [&] {
         Context r = image(CV_8UC3);
         r["objects"].push_back(face({0.1, 0.1, 0.3, 0.3}));
         return r;
       },
       "Assertion failed (no hand object with bbox found), error code: 0x5a5dd233."},
      {"an empty hand after a good one", "gesture_scores",
       [&] {
         Context r = image(CV_8UC3);
         r["objects"].push_back(hand({0.1, 0.1, 0.3, 0.3}));
         r["objects"].push_back(hand({0.5, 0.1, 0.5, 0.3}));
         return r;
       },
       "Assertion failed (no hand object with bbox found), error code: 0x5a5dd233."},
      {"16-bit image", "gesture_scores",
       [&] {
         Context r = image(CV_16UC3);
         r["objects"].push_back(hand({0.1, 0.1, 0.3, 0.3}));
         return r;
       },
       "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233."},
      {"batch of two", "gesture_batch2",
       [&] {
         Context r = image(CV_8UC3);
         r["objects"].push_back(hand({0.1, 0.1, 0.3, 0.3}));
         return r;
       },
       "Assertion failed (batch output not supported yet), error code: 0x7b64809c."},
      {"twelve scores", "gesture_wide",
       [&] {
         Context r = image(CV_8UC3);
         r["objects"].push_back(hand({0.1, 0.1, 0.3, 0.3}));
         return r;
       },
       "Assertion failed (unsupported output shape), error code: 0x7b64809c."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m::GestureEstimationModule block(config(c.model));
    Context r = c.request();
    const Context before(r);
    EXPECT_EQ(messageOf([&] { block.process(r); }), c.message);
    // Every refusal leaves the request unchanged, including refusals of the network output's
    // shape.
    EXPECT_TRUE(r == before);
  }
}

}  // namespace
