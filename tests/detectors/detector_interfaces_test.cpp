#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/cascade_classifier_face_detectors_based.hpp"
#include "detectors/detected_face.hpp"
#include "detectors/face_and_landmarks_detector.hpp"
#include "detectors/face_detector.hpp"
#include "detectors/lbf_detector_params.hpp"
#include "detectors/nyx_face_detector.hpp"
#include "support/error_capture.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::NyxFaceDetector;

imaget::ImagePtr greyImage(int width, int height) {
  return imaget::makeImageFromMat(cv::Mat(height, width, CV_8UC1, cv::Scalar(128)), false, false);
}

// Reports the boxes it is given, or fails.
class ScriptedDetector : public NyxFaceDetector {
 public:
  // Returned by detect after the boxes are copied, so a false result can come with boxes.
  bool result = true;
  std::vector<cv::Rect> boxes;
  bool throws = false;

  bool detect(const imaget::ImagePtr&, std::vector<Face>& faces) override {
    // Thrown before the output is touched, so the tests can check that the helpers let detect's
    // errors through unchanged.
    if (throws) throw NYX_ERROR("scripted failure", 0x12345678);
    faces.clear();
    for (const cv::Rect& r : boxes) {
      Face face;
      face.rect = r;
      faces.push_back(face);
    }
    return result;
  }
  bool empty() const override { return false; }
  void setMinNeighbors(int) override {}
  void setMinSize(double) override {}
  void setMaxSize(int) override {}
  void setScaleFactor(double) override {}
  void setThreshold(double) override {}
};

TEST(DetectorRecords, Defaults) {
  const NyxFaceDetector::Face face;
  EXPECT_EQ(face.id, -1);
  EXPECT_EQ(face.rect, cv::Rect(0, 0, 0, 0));
  EXPECT_FLOAT_EQ(face.score, 1.0f);
  EXPECT_FALSE(face.eyes_flag);
  EXPECT_FALSE(face.points_flag);
  EXPECT_FALSE(face.angle_flag);
  EXPECT_EQ(face.angle, 0.f);
  // Every landmark point starts at the origin.
  for (const cv::Point2f& p : face.points) EXPECT_EQ(p, cv::Point2f(0.f, 0.f));

  const nyx::FaceAndLandmarksDetector::Face landmarks_face;
  EXPECT_EQ(landmarks_face.id, -1);
  EXPECT_FLOAT_EQ(landmarks_face.score, 1.0f);
  EXPECT_EQ(landmarks_face.rect.size, cv::Size2f(0.f, 0.f));
  EXPECT_EQ(landmarks_face.roll + landmarks_face.yaw + landmarks_face.pitch, 0.f);
  EXPECT_EQ(landmarks_face.age, 0);

  const nyx::detector::DetectedFace detected;
  EXPECT_EQ(detected.rect, cv::Rect(0, 0, 0, 0));
  EXPECT_FLOAT_EQ(detected.score, 1.0f);
  EXPECT_FALSE(detected.score_flag);
  // (0, -1) points up in image coordinates, where y grows downwards.
  EXPECT_EQ(detected.top_direction, cv::Point2f(0.f, -1.f));
  EXPECT_FALSE(detected.top_direction_flag);
  EXPECT_FALSE(detected.rotated_rect_flag);
  EXPECT_FALSE(detected.eyes_flag);
  EXPECT_EQ(detected.roll, 0.f);

  const nyx::detector::DetectedFace from_box(cv::Rect(10, 20, 30, 40));
  EXPECT_EQ(from_box.rect, cv::Rect(10, 20, 30, 40));
  EXPECT_FLOAT_EQ(from_box.score, 1.0f);
  EXPECT_EQ(from_box.top_direction, cv::Point2f(0.f, -1.f));
  EXPECT_FALSE(from_box.score_flag);

  const nyx::LbfDetectorParams params;
  EXPECT_EQ(params.min_size, cv::Size(48, 48));
  EXPECT_EQ(params.max_size, cv::Size(1000000, 1000000));
  EXPECT_EQ(params.min_neighbors, 3);
  EXPECT_FLOAT_EQ(params.scale_factor, 1.2f);
  EXPECT_FLOAT_EQ(params.lbf_threshold, 0.995f);
  EXPECT_EQ(params.lbf_original_size, cv::Size(22, 22));
  EXPECT_FALSE(params.one_face);
  EXPECT_FALSE(params.with_angles);
  EXPECT_EQ(params.base_angle, 0);
}

TEST(NyxFaceDetectorTest, DetectOneAndRects) {
  const auto image = greyImage(64, 48);
  ScriptedDetector detector;
  detector.boxes = {cv::Rect(1, 2, 3, 4), cv::Rect(5, 6, 7, 8), cv::Rect(9, 10, 11, 12)};

  cv::Rect rect(7, 7, 7, 7);
  // detectOne takes the first of the three boxes; detectRects takes all of them in order,
  // replacing the box already in the list.
  EXPECT_TRUE(detector.detectOne(image, rect));
  EXPECT_EQ(rect, cv::Rect(1, 2, 3, 4));
  std::vector<cv::Rect> rects{cv::Rect(1, 1, 1, 1)};
  EXPECT_TRUE(detector.detectRects(image, rects));
  EXPECT_EQ(rects, detector.boxes);

  // Nothing found, and detect unable to run: false, outputs cleared.
  for (bool result : {true, false}) {
    SCOPED_TRACE(result);
    detector.result = result;
    // With result true the list is empty, so nothing was found; with result false a box exists but
    // the call failed. Either way both helpers return false, zero the rect and empty the list.
    detector.boxes = result ? std::vector<cv::Rect>{} : std::vector<cv::Rect>{cv::Rect(1, 1, 1, 1)};
    rect = cv::Rect(7, 7, 7, 7);
    rects.assign(1, cv::Rect(1, 1, 1, 1));
    EXPECT_FALSE(detector.detectOne(image, rect));
    EXPECT_EQ(rect, cv::Rect(0, 0, 0, 0));
    EXPECT_FALSE(detector.detectRects(image, rects));
    EXPECT_TRUE(rects.empty());
  }

  // Errors of detect pass through.
  detector.throws = true;
  // The code of the scripted failure reaches the caller through both helpers.
  EXPECT_EQ(codeOf([&] { detector.detectOne(image, rect); }), 0x12345678u);
  EXPECT_EQ(codeOf([&] { detector.detectRects(image, rects); }), 0x12345678u);
}

class PlainFaceDetector : public nyx::detector::FaceDetector {
 public:
  std::vector<nyx::detector::DetectedFace> found;
  nyx::LbfDetectorParams seen;
  std::vector<nyx::detector::DetectedFace> detect(const imaget::ImagePtr&, const nyx::LbfDetectorParams& params,
                                                  const cv::Mat& mask) override {
    // The callers tested here pass no mask; params is kept so the test can check what was passed
    // on.
    EXPECT_TRUE(mask.empty());
    seen = params;
    return found;
  }
};

TEST(FaceDetectorTest, CheckFaceIsNotImplementedByDefault) {
  PlainFaceDetector detector;
  const auto image = greyImage(8, 8);
  const auto call = [&] { detector.checkFace(image, cv::Point2f(1, 1), cv::Point2f(3, 1), {}); };
  // The default body throws with code 0 instead of giving a result.
  EXPECT_EQ(messageOf(call), "Error 'FaceDetector::checkFace not implemented', error code: 0x00000000.");
  EXPECT_EQ(codeOf(call), 0u);
}

class BasedDetector : public nyx::CascadeClassifierFaceDetectorsBased {
 public:
  std::shared_ptr<PlainFaceDetector> inner = std::make_shared<PlainFaceDetector>();
  std::shared_ptr<nyx::detector::FaceDetector> getDetector() override { return inner; }
  bool empty() const override { return false; }
  // Writes the inherited params, which detect hands to the inner detector; the test reads it back
  // through seen.
  void setMinNeighbors(int value) override { params.min_neighbors = value; }
  void setMinSize(double) override {}
  void setMaxSize(int) override {}
  void setScaleFactor(double) override {}
  void setThreshold(double) override {}
};

TEST(CascadeClassifierFaceDetectorsBasedTest, CopiesBoxesAndEyes) {
  BasedDetector detector;
  detector.setMinNeighbors(9);
  nyx::detector::DetectedFace with_eyes(cv::Rect(10, 20, 30, 40));
  with_eyes.eyes_flag = true;
  with_eyes.eyes[0] = cv::Point2f(15, 30);
  with_eyes.eyes[1] = cv::Point2f(32, 31);
  with_eyes.score = 0.25f;
  with_eyes.score_flag = true;
  detector.inner->found = {with_eyes, nyx::detector::DetectedFace(cv::Rect(1, 2, 3, 4))};

  // Five stale entries; the output ends with one face for each record of the inner detector.
  std::vector<NyxFaceDetector::Face> faces(5);
  ASSERT_TRUE(detector.detect(greyImage(64, 64), faces));
  EXPECT_EQ(detector.inner->seen.min_neighbors, 9);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].rect, cv::Rect(10, 20, 30, 40));
  EXPECT_TRUE(faces[0].eyes_flag);
  // The two eyes land in the first two points and set eyes_flag; the record's score of 0.25 is not
  // copied, so the face keeps the default score 1 and id -1.
  EXPECT_EQ(faces[0].points[0], cv::Point2f(15, 30));
  EXPECT_EQ(faces[0].points[1], cv::Point2f(32, 31));
  EXPECT_FLOAT_EQ(faces[0].score, 1.0f);
  EXPECT_EQ(faces[0].id, -1);
  EXPECT_FALSE(faces[1].eyes_flag);
  EXPECT_EQ(faces[1].rect, cv::Rect(1, 2, 3, 4));
}

}  // namespace
