/*
 * Tests nyx::FaceTrackerAndLandmarksDetector using a stub detector that returns fixed faces and a
 * stub fitter that places five points on whatever rectangle it receives. Frames larger than the
 * size limit are scaled down before they reach the detector. Fitting runs on the full frame, and
 * reported rectangles and key points come back in full-frame coordinates. The constructor asserts
 * its arguments, and the two setters shown raise. The history of recent frames is bounded, and
 * face ids keep increasing across reset.
 */
#include "trackers/face_tracker_and_landmarks_detector.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;

namespace {

class FixedDetector : public nyx::detector::FaceDetector {
 public:
  // Records the size of each frame it is asked to search, so the test can see the scale applied.
  std::vector<nyx::detector::DetectedFace> detect(const imaget::ImagePtr& image, const nyx::LbfDetectorParams&,
                                                  const cv::Mat&) override {
    seen.push_back(cv::Size(image->cols, image->rows));
    return faces;
  }
  std::vector<nyx::detector::DetectedFace> faces;
  std::vector<cv::Size> seen;
};

// Five points on the face rectangle it is given; roll, yaw, pitch 0.1..0.3.
class RectShape : public nyx::fitter::IShape {
 public:
  explicit RectShape(cv::RotatedRect r) : rect(r) {}
  nyx::fitter::NyxKeyPoints getKeyPoints() const override {
    cv::Point2f left, right;
    getEyes(left, right);
    return nyx::fitter::keyPointsFromTwoPoints(left, right);
  }
  std::vector<cv::Point3f> getPoints3D() const override { return {}; }
  std::vector<cv::Point2f> getPoints() const override {
    const cv::Point2f c = rect.center;
    const float w = rect.size.width, h = rect.size.height;
    // The first two points sit 0.2 of the width either side of centre and 0.1 of the height above
    // it, and getEyes returns them. The third point lies just below centre and the last two lower
    // still.
    return {{c.x - 0.2f * w, c.y - 0.1f * h}, {c.x + 0.2f * w, c.y - 0.1f * h}, {c.x, c.y + 0.1f * h},
            {c.x - 0.15f * w, c.y + 0.3f * h}, {c.x + 0.15f * w, c.y + 0.3f * h}};
  }
  void getEyes(cv::Point2f& first, cv::Point2f& second) const override {
    const std::vector<cv::Point2f> p = getPoints();
    first = p[0];
    second = p[1];
  }
  // Roll and pitch come out in the reported face as 0.1 and 0.3.
  nyx::fitter::Pose getPose() const override { return {0, 0, 0, 0.1f, 0.2f, 0.3f}; }
  cv::RotatedRect getRect() const override { return rect; }
  cv::RotatedRect rect;
};

class RectFitter : public nyx::fitter::IFitter {
 public:
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr image, cv::RotatedRect rect, float) override {
    frames.push_back(image);
    return cv::makePtr<RectShape>(rect);
  }
  // Returns an empty pointer; only fit is used here.
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override {
    return cv::makePtr<RectShape>(cv::RotatedRect({50, 50}, {100, 100}, 0));
  }
  std::int32_t fitterId() const override { return 0; }
  std::vector<imaget::ImagePtr> frames;
};

cv::Mat texture(int rows, int cols) {
  cv::Mat noise(rows, cols, CV_8UC1);
  cv::RNG rng(9);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  cv::Mat colour;
  cv::cvtColor(noise, colour, cv::COLOR_GRAY2BGR);
  return colour;
}

// A detector and syncDetection true are the only parameters these tests set.
nyx::FaceTrackerParams syncParams(const cv::Ptr<FixedDetector>& detector) {
  nyx::FaceTrackerParams p;
  p.faceDetector = detector;
  p.syncDetection = true;
  return p;
}

}  // namespace

TEST(FaceTrackerAndLandmarksTest, ScaledFramesReportFullFrameRectanglesAndKeyPoints) {
  auto detector = cv::makePtr<FixedDetector>();
  nyx::detector::DetectedFace face(cv::Rect(100, 80, 120, 140));
  face.eyes_flag = true;
  face.eyes[0] = {140, 130};
  face.eyes[1] = {180, 130};
  detector->faces = {face};
  auto fitter = cv::makePtr<RectFitter>();
  // With the 640 x 480 limit, a 1280 x 720 frame gets scale 0.5 (see trackerScale below), so the
  // detector sees 640 x 360.
  nyx::FaceTrackerAndLandmarksDetector tracker(fitter, syncParams(detector), cv::Size(640, 480), 0);
  const imaget::ImagePtr frame = imaget::makeImageFromMat(texture(720, 1280), false, false);
  // The first call returns no faces and the second returns the face, while the detector runs only
  // once across both calls.
  EXPECT_TRUE(tracker.detect(frame).empty());
  const std::vector<nyx::FaceAndLandmarksDetector::Face> faces = tracker.detect(frame);
  ASSERT_EQ(detector->seen.size(), 1u);
  EXPECT_EQ(detector->seen[0], cv::Size(640, 360));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].id, 0);
  // The detector rectangle (100, 80, 120, 140) has centre (160, 150) in the half-size frame, which
  // is (320, 300) at full size.
  EXPECT_NEAR(faces[0].rect.center.x, 320.0f, 0.05f);
  EXPECT_NEAR(faces[0].rect.center.y, 300.0f, 0.05f);
  // The expected width is 0.76 of the full-frame detector width, 120 * 2 = 240.
  EXPECT_NEAR(faces[0].rect.size.width, 0.76f * 240, 0.05f);
  EXPECT_FLOAT_EQ(faces[0].roll, 0.1f);
  EXPECT_FLOAT_EQ(faces[0].pitch, 0.3f);
  EXPECT_EQ(faces[0].score, 1.0f);
  // The fitter got the full frame and the key points in its coordinates.
  ASSERT_EQ(fitter->frames.size(), 1u);
  // The fitter receives the full 1280-column frame, not the scaled one.
  EXPECT_EQ(fitter->frames[0]->cols, 1280);

  nyx::FaceTrackerAndSeparateLandmarksDetection inner(fitter, syncParams(detector), cv::Size(640, 480), 0);
  EXPECT_FLOAT_EQ(inner.trackerScale({1280, 720}), 0.5f);
  // trackerScale returns -1 for a frame already within the limit and also, below, when the limit
  // width is 0.
  EXPECT_EQ(inner.trackerScale({640, 360}), -1.0f);
  nyx::FaceTrackerAndSeparateLandmarksDetection unlimited(fitter, syncParams(detector), cv::Size(0, 480), 0);
  EXPECT_EQ(unlimited.trackerScale({1280, 720}), -1.0f);
  inner.track(frame);
  const std::vector<korrintracker::TrackedFaceEntry> tracked = inner.track(frame);
  ASSERT_EQ(tracked.size(), 1u);
  const cv::Point2d left = tracked[0].keyPoints.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE);
  // The detector's left eye (140, 130) is doubled to (280, 260) in full-frame coordinates.
  EXPECT_NEAR(left.x, 280.0, 1e-3);
  EXPECT_NEAR(left.y, 260.0, 1e-3);
}

TEST(FaceTrackerAndLandmarksTest, ChecksSettersResetAndFrameHistory) {
  auto detector = cv::makePtr<FixedDetector>();
  auto fitter = cv::makePtr<RectFitter>();
  struct Case {
    cv::Ptr<nyx::fitter::IFitter> fitter;
    cv::Ptr<nyx::detector::FaceDetector> detector;
    cv::Size limit;
    const char* message;
  };
  // Each case breaks one constructor precondition: a null fitter, a null detector, or a negative
  // limit dimension.
  const Case cases[] = {
      {nullptr, detector, {0, 0}, "Assertion 'face_fitter' failed, error code: 0x00000000."},
      {fitter, nullptr, {0, 0}, "Assertion 'tracker_params.faceDetector' failed, error code: 0x00000000."},
      {fitter, detector, {-1, 0}, "Assertion 'max_image4tracker_size.width >= 0' failed, error code: 0x00000000."},
      {fitter, detector, {0, -1}, "Assertion 'max_image4tracker_size.height >= 0' failed, error code: 0x00000000."},
  };
  for (const Case& c : cases) {
    nyx::FaceTrackerParams p;
    p.faceDetector = c.detector;
    EXPECT_EQ(messageOf([&] { nyx::FaceTrackerAndLandmarksDetector(c.fitter, p, c.limit, 0); }), c.message);
  }

  // With 5 as the last argument, ten detect calls leave six frames in lastFrames, so the history
  // is bounded.
  nyx::FaceTrackerAndLandmarksDetector tracker(fitter, syncParams(detector), cv::Size(0, 0), 5);
  // Both setters raise the same error code.
  EXPECT_EQ(messageOf([&] { tracker.setThreshold(0.5); }),
            "Error 'runtime parameters changing is not supported for tracker', error code: 0x8afb9bd0.");
  EXPECT_EQ(codeOf([&] { tracker.setMinSize(10); }), 0x8afb9bd0u);

  const imaget::ImagePtr frame = imaget::makeImageFromMat(texture(120, 160), false, false);
  for (int i = 0; i < 10; ++i) tracker.detect(frame);
  EXPECT_EQ(tracker.lastFrames().size(), 6u);
  const imaget::ImagePtr grey = imaget::makeImageFromMat(cv::Mat(20, 20, CV_8UC1, cv::Scalar(1)), false, false);
  // A single-channel frame and a null frame are rejected with different codes.
  EXPECT_EQ(codeOf([&] { tracker.detect(grey); }), 0x2c044f93u);
  EXPECT_EQ(codeOf([&] { tracker.detect(nullptr); }), 0xef76fa33u);

  // Ids continue across a reset.
  korrintracker::FaceTracker& inner = tracker.inner().tracker();
  // The inner tracker hands out ids 0..4 in order, and after reset the next id is 5, not 0.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(inner.addFace({10, 10, 50, 50}), i);
  tracker.reset();
  EXPECT_EQ(tracker.inner().tracker().addFace({10, 10, 50, 50}), 5);
}
