/*
 * Tests the cascade-based face detectors and the static detector: exact construction error
 * messages, detection on a sample photo, ordering by size, setters, confirmation by a second
 * cascade, memory across video frames, and a fixed box reported for a fixed image size. The photo,
 * imageOf and notCascadeFile helpers supply the inputs, and messageOf and codeOf turn thrown
 * errors into comparable text or codes. Several tests depend on cascade files from the system
 * OpenCV install and on a photo from the test data directory.
 */
#include "detectors/cascade_classifier_face_detector.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detectors/static_face_detector.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::NyxFaceDetector;

const std::string kHaarDefault = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
const std::string kHaarAlt2 = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml";
const std::string kLbpImproved = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml";

// Loads the test photo as a 3-channel BGR image. EXPECT rather than ASSERT lets it return an empty
// Mat, so a missing file shows up here and again in the caller's detection checks.
cv::Mat photo() {
  const std::string path = lumivex_test::dataDir() + "/face_photo/astronaut.png";
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << path << " is missing: run scripts/setup-deps.sh and build again";
  return image;
}

imaget::ImagePtr imageOf(const cv::Mat& mat) { return imaget::makeImageFromMat(mat, false, false); }

// Writes a well-formed OpenCV storage file with no cascade in it. The file exists but cannot be
// loaded, which reaches the "error loading" message rather than "not exists".
std::string notCascadeFile() {
  const std::string path = lumivex_test::makeTempDir() + "/not_a_cascade.xml";
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<x>1</x>\n</opencv_storage>\n";
  return path;
}

TEST(CascadeClassifierFaceDetectorTest, ConstructionErrors) {
  const std::string missing = lumivex_test::makeTempDir() + "/missing.xml";
  const std::string bad = notCascadeFile();
  // The checks run in a fixed order: null pointer, then existence, then loading. Each case here
  // fails at a different step.
  EXPECT_EQ(messageOf([] { nyx::CascadeClassifierFaceDetector d(nullptr, 40, 400); }),
            "CascadeClassifierFaceDetector: null INI pointer");
  EXPECT_EQ(messageOf([&] { nyx::CascadeClassifierFaceDetector d(missing.c_str(), 40, 400); }),
            "CascadeClassifierFaceDetector: '" + missing + "' not exists");
  EXPECT_EQ(messageOf([&] { nyx::CascadeClassifierFaceDetector d(bad.c_str(), 40, 400); }),
            "CascadeClassifierFaceDetector: error loading '" + bad + "'");
  // The video detector reports errors under the single detector's prefix, so it goes through the
  // same construction checks.
  EXPECT_EQ(messageOf([&] { nyx::VideoCascadeDetector d(missing.c_str(), 40, 400); }),
            "CascadeClassifierFaceDetector: '" + missing + "' not exists");
  // Besides the message text, the failure is catchable as std::logic_error.
  EXPECT_THROW(nyx::CascadeClassifierFaceDetector(bad.c_str(), 40, 400), std::logic_error);
  const std::string text = lumivex_test::makeTempDir() + "/plain.txt";
  std::ofstream(text) << "not a cascade\n";
  EXPECT_EQ(messageOf([&] { nyx::CascadeClassifierFaceDetector d(text.c_str(), 40, 400); }),
            "CascadeClassifierFaceDetector: error loading '" + text + "'");

  // Only the second path is null, and that alone is enough to reject construction.
  EXPECT_EQ(messageOf([&] { nyx::CascadeClassifierFaceDetector2 d(kHaarAlt2.c_str(), nullptr, 40, 400); }),
            "CascadeClassifierFaceDetector2: null INI pointer");
  // Both paths are checked before either is loaded.
  EXPECT_EQ(messageOf([&] { nyx::CascadeClassifierFaceDetector2 d(bad.c_str(), missing.c_str(), 40, 400); }),
            "CascadeClassifierFaceDetector2: '" + missing + "' not exists");
  // Both files exist here, so the error names whichever one fails to load: first the first path,
  // then the second on the next call.
  EXPECT_EQ(messageOf([&] { nyx::CascadeClassifierFaceDetector2 d(bad.c_str(), kLbpImproved.c_str(), 40, 400); }),
            "CascadeClassifierFaceDetector2: error loading '" + bad + "'");
  EXPECT_EQ(messageOf([&] { nyx::CascadeClassifierFaceDetector2 d(kHaarAlt2.c_str(), bad.c_str(), 40, 400); }),
            "CascadeClassifierFaceDetector2: error loading '" + bad + "'");
}

// The single-cascade detector defaults to minNeighbors 7 and scaleFactor 1.1. Point (225, 128)
// lies inside the astronaut's face.
TEST(CascadeClassifierFaceDetectorTest, FindsTheFaceOfThePhoto) {
  nyx::CascadeClassifierFaceDetector detector(kHaarDefault.c_str(), 40, 400);
  EXPECT_FALSE(detector.empty());
  EXPECT_EQ(detector.minNeighbors(), 7);
  EXPECT_FLOAT_EQ(detector.scaleFactor(), 1.1f);

  // The list starts with three default faces, so the checks on faces[0] would fail if detect left
  // old entries in place.
  std::vector<NyxFaceDetector::Face> faces(3);
  ASSERT_TRUE(detector.detect(imageOf(photo()), faces));
  ASSERT_FALSE(faces.empty());
  EXPECT_TRUE(faces[0].rect.contains(cv::Point(225, 128))) << faces[0].rect;
  EXPECT_EQ(faces[0].id, -1);
  EXPECT_FLOAT_EQ(faces[0].score, 1.0f);
  EXPECT_FALSE(faces[0].eyes_flag);

  // The rect is pre-set to non-zero values to show that a failed detectOne on a plain grey frame
  // resets it to an empty rect.
  cv::Rect rect(1, 1, 1, 1);
  EXPECT_FALSE(detector.detectOne(imageOf(cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 90, 90))), rect));
  EXPECT_EQ(rect, cv::Rect(0, 0, 0, 0));
}

// The same face is pasted at 100 and 200 pixels, and the minimum size of 30 lets both be found.
// The larger one at x 300 must come first.
TEST(CascadeClassifierFaceDetectorTest, LargestFaceFirst) {
  const cv::Mat source = photo();
  const cv::Mat face = source(cv::Rect(150, 50, 150, 150));
  cv::Mat canvas(400, 600, CV_8UC3, cv::Scalar(200, 200, 200));
  cv::Mat small, large;
  cv::resize(face, small, cv::Size(100, 100), 0, 0, cv::INTER_AREA);
  cv::resize(face, large, cv::Size(200, 200), 0, 0, cv::INTER_AREA);
  small.copyTo(canvas(cv::Rect(50, 150, 100, 100)));
  large.copyTo(canvas(cv::Rect(300, 100, 200, 200)));

  nyx::CascadeClassifierFaceDetector detector(kHaarDefault.c_str(), 30, 400);
  std::vector<cv::Rect> rects;
  ASSERT_TRUE(detector.detectRects(imageOf(canvas), rects));
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_GT(rects[0].area(), rects[1].area());
  EXPECT_GE(rects[0].x, 300);
  EXPECT_LT(rects[1].x, 150);
}

TEST(CascadeClassifierFaceDetectorTest, Setters) {
  nyx::CascadeClassifierFaceDetector detector(kHaarDefault.c_str(), 40, 400);
  // The fractional size is truncated, so 47.9 becomes 47.
  detector.setMinSize(47.9);
  EXPECT_EQ(detector.minSize(), 47);
  detector.setMaxSize(300);
  detector.setMinNeighbors(4);
  detector.setScaleFactor(1.25);
  // setThreshold throws; the checks below show the other setters' values survive that throw.
  const auto call = [&] { detector.setThreshold(0.5); };
  EXPECT_EQ(messageOf(call),
            "Error 'threshold changing is not supported for this capturer', error code: 0x68514ee2.");
  EXPECT_EQ(detector.minSize(), 47);
  EXPECT_EQ(detector.maxSize(), 300);
  EXPECT_EQ(detector.minNeighbors(), 4);
  EXPECT_FLOAT_EQ(detector.scaleFactor(), 1.25f);
}

// The two-cascade detector defaults to minNeighbors 3 and reports only faces the second cascade
// confirms.
TEST(CascadeClassifierFaceDetector2Test, ConfirmsOnlyBoxesWithMatchingCorners) {
  nyx::CascadeClassifierFaceDetector2 detector(kHaarAlt2.c_str(), kHaarDefault.c_str(), 40, 400);
  EXPECT_FALSE(detector.empty());
  EXPECT_EQ(detector.minNeighbors(), 3);
  std::vector<NyxFaceDetector::Face> faces;
  ASSERT_TRUE(detector.detect(imageOf(photo()), faces));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(faces[0].rect.contains(cv::Point(225, 128))) << faces[0].rect;

  // The LBP cascade finds the face of the photo too, but its box's top-left
  // corner lies about 14.6 pixels from the first box's, beyond 97 / 8.
  nyx::CascadeClassifierFaceDetector2 strict(kHaarAlt2.c_str(), kLbpImproved.c_str(), 40, 400);
  ASSERT_TRUE(strict.detect(imageOf(photo()), faces));
  EXPECT_TRUE(faces.empty());

  // The photo turned upside down: the first cascade finds nothing to confirm.
  cv::Mat turned;
  cv::flip(photo(), turned, 0);
  // Two stale entries are left in the list so the empty result proves detect clears it when
  // nothing is confirmed.
  faces.resize(2);
  ASSERT_TRUE(detector.detect(imageOf(turned), faces));
  EXPECT_TRUE(faces.empty());
}

// One detection is remembered through 21 frames with no face. The 22nd blank frame reports
// nothing.
TEST(VideoCascadeDetectorTest, RemembersFacesFor21FruitlessFrames) {
  nyx::VideoCascadeDetector detector(kHaarDefault.c_str(), 40, 400);
  const cv::Mat face_frame = photo();
  const cv::Mat blank(face_frame.size(), CV_8UC3, cv::Scalar(90, 90, 90));
  std::vector<NyxFaceDetector::Face> faces;
  ASSERT_TRUE(detector.detectFrame(face_frame, faces));
  ASSERT_EQ(faces.size(), 1u);
  const cv::Rect remembered = faces[0].rect;
  EXPECT_TRUE(remembered.contains(cv::Point(225, 128))) << remembered;
  for (int frame = 1; frame <= 21; ++frame) {
    ASSERT_TRUE(detector.detectFrame(blank, faces));
    ASSERT_EQ(faces.size(), 1u) << "frame " << frame;
    EXPECT_EQ(faces[0].rect, remembered);
  }
  ASSERT_TRUE(detector.detectFrame(blank, faces));
  EXPECT_TRUE(faces.empty());

  // A grey frame is searched as it is; reset forgets the memory.
  cv::Mat grey;
  // A single-channel frame is accepted and searched directly.
  cv::cvtColor(face_frame, grey, cv::COLOR_BGR2GRAY);
  ASSERT_TRUE(detector.detectFrame(grey, faces));
  EXPECT_EQ(faces.size(), 1u);
  // The memory from the grey frame is dropped, so the following blank frame returns nothing.
  detector.reset();
  ASSERT_TRUE(detector.detectFrame(blank, faces));
  EXPECT_TRUE(faces.empty());

  // A 16-bit frame is refused: detectFrame returns false and leaves the list empty.
  EXPECT_FALSE(detector.detectFrame(cv::Mat(48, 64, CV_16UC1, cv::Scalar(0)), faces));
  EXPECT_TRUE(faces.empty());
}

TEST(StaticFaceDetectorTest, ReportsTheConfiguredBox) {
  // Built for 64 x 48 images, it returns the configured rect whatever the pixels are.
  nyx::StaticFaceDetector detector(cv::Size(64, 48), cv::Rect(10, 5, 20, 30));
  EXPECT_FALSE(detector.empty());
  for (int round = 0; round < 2; ++round) {
    // Round 0 starts empty and round 1 starts with four entries; both must end with exactly one
    // face.
    std::vector<NyxFaceDetector::Face> faces(round == 0 ? 0 : 4);
    ASSERT_TRUE(detector.detect(imageOf(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0))), faces));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].rect, cv::Rect(10, 5, 20, 30));
    EXPECT_EQ(faces[0].id, -1);
    EXPECT_FALSE(faces[0].eyes_flag);
    EXPECT_FALSE(faces[0].points_flag);
  }

  std::vector<NyxFaceDetector::Face> faces(2);
  // A width that does not match the configured size throws an assertion, and faces keeps its two
  // earlier entries.
  const auto wider = [&] { detector.detect(imageOf(cv::Mat(48, 65, CV_8UC1, cv::Scalar(0))), faces); };
  EXPECT_EQ(messageOf(wider), "Assertion 'image->cols == _image_size.width' failed, error code: 0xf7514dfd.");
  EXPECT_EQ(faces.size(), 2u);
  // A height mismatch throws with a code different from the width's.
  EXPECT_EQ(codeOf([&] { detector.detect(imageOf(cv::Mat(49, 64, CV_8UC1, cv::Scalar(0))), faces); }),
            0xaf6638fcu);

  // Every runtime setter, including setThreshold, is refused with the same message.
  const std::string refused = "Error 'static capturer has no parameters to set in runtime', error code: 0x063749b4.";
  EXPECT_EQ(messageOf([&] { detector.setMinNeighbors(3); }), refused);
  EXPECT_EQ(messageOf([&] { detector.setMinSize(3); }), refused);
  EXPECT_EQ(messageOf([&] { detector.setMaxSize(3); }), refused);
  EXPECT_EQ(messageOf([&] { detector.setScaleFactor(1.5); }), refused);
  EXPECT_EQ(messageOf([&] { detector.setThreshold(0.5); }), refused);
}

}  // namespace
