/*
 * Checks the detection-based tracker and the face detector built on it. A scripted Scene replaces
 * the cascade searches, so each frame's findings are set by the test and not by the image. The
 * TrackerRules fixture calls track() one frame at a time and reads getObjects() to find when a
 * track is first shown, how long it outlives its face and when it is dropped. Later tests check
 * the argument checks of the tracker and of CvContribFaceDetector, its edge filtering and id
 * orders, and the whole threaded detector on scripted faces and on a real photo.
 */
#include "detectors/detection_based_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "detectors/cv_contrib_face_detector.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::CvContribFaceDetector;
using nyx::NyxFaceDetector;
using Tracker = cv2::DetectionBasedTracker;

// Every tracker here loads this cascade when it is built, so the tests need it at this path even
// where the searches are then replaced by scripted ones.
const std::string kHaarDefault = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

// OpenCV's own worker threads synchronise through TBB, which ThreadSanitizer
// does not see; searching on the calling thread keeps the thread checks of
// the tracker about the tracker.
class SerialOpenCv : public ::testing::Environment {
 public:
  void SetUp() override { cv::setNumThreads(0); }
};
// Registered during static initialisation, so the thread count is set before any test runs;
// googletest takes ownership of the environment object.
const ::testing::Environment* const kSerialOpenCv = ::testing::AddGlobalTestEnvironment(new SerialOpenCv);

// Faces at fixed places of the frame. As a cascade search, it reports the
// faces lying wholly in the searched image (a view of the frame), in the
// view's coordinates.
struct Scene {
  // Frame coordinates; tests may change them between frames, since the search reads the list on
  // each call.
  std::vector<cv::Rect> faces;

  cv2::CascadeSearch search() const {
    // The lambda captures this, so the Scene must outlive every tracker holding the search; the
    // scale, neighbour, flag and size arguments are ignored.
    return [this](const cv::Mat& image, std::vector<cv::Rect>& found, double, int, int, cv::Size, cv::Size) {
      cv::Size whole;
      cv::Point offset;
      // locateROI gives the view's offset inside its parent frame; for a whole frame the offset is
      // (0, 0).
      image.locateROI(whole, offset);
      const cv::Rect area(offset, image.size());
      found.clear();
      // Example: a view at (190, 140) of size 100x100 holds the face (200, 150, 80, 80), which is
      // reported as (10, 10, 80, 80); a face that pokes out of the view by one pixel is not
      // reported at all.
      for (const cv::Rect& face : faces)
        if ((face & area) == face) found.push_back(face - offset);
    };
  }
};

// Uses the getObjects overload that returns each shown box with its track id; tracks not yet
// shown, or hidden again, are left out.
std::vector<std::pair<cv::Rect, int>> shown(const Tracker& tracker) {
  std::vector<std::pair<cv::Rect, int>> objects;
  tracker.getObjects(objects);
  return objects;
}

class TrackerRules : public ::testing::Test {
 protected:
  // Only the second search is scripted and the first stays null, so these tests start tracks
  // through the boxes given to track() and keep them alive with the scripted search alone.
  TrackerRules() : frame(480, 640, CV_8UC1, cv::Scalar(0)), tracker(kHaarDefault, Tracker::Parameters()) {
    tracker.setSearches(nullptr, scene.search());
  }

  cv::Mat frame;
  // Declared before tracker, so it is destroyed after it and the captured this stays valid for the
  // tracker's whole life.
  Scene scene;
  Tracker tracker;
};

TEST_F(TrackerRules, ShownFromTheSeventhFrameAndKeptThreeFramesAfterItVanishes) {
  const cv::Rect face(200, 150, 80, 80);
  scene.faces = {face};
  // The first frame passes true with the face box; later frames pass false and no boxes, so the
  // track lives only on what the scripted search finds.
  tracker.track(frame, true, {face});
  ASSERT_EQ(tracker.trackedObjects().size(), 1u);
  const int id = tracker.trackedObjects()[0].id;
  // Frames 2 to 6: the face is found on every frame, yet nothing is shown.
  for (int f = 2; f <= 6; ++f) {
    tracker.track(frame, false, {});
    EXPECT_TRUE(shown(tracker).empty()) << "frame " << f;
  }
  // The seventh frame is the first in which the track is reported, with its box and the id it got
  // on the first frame.
  tracker.track(frame, false, {});
  auto objects = shown(tracker);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].first, face);
  EXPECT_EQ(objects[0].second, id);
  std::vector<cv::Rect> boxes;
  tracker.getObjects(boxes);
  EXPECT_EQ(boxes, std::vector<cv::Rect>{face});

  // From here the scripted search finds nothing, so each following frame counts as a miss.
  scene.faces.clear();
  for (int miss = 1; miss <= 3; ++miss) {
    tracker.track(frame, false, {});
    objects = shown(tracker);
    ASSERT_EQ(objects.size(), 1u) << "miss " << miss;
    EXPECT_EQ(objects[0].second, id);
  }
  // The fourth miss hides the track, the fifth still keeps it in trackedObjects and the sixth
  // drops it; compare the never-shown track of the next test, dropped on its fourth miss.
  tracker.track(frame, false, {});
  EXPECT_TRUE(shown(tracker).empty());
  tracker.track(frame, false, {});
  EXPECT_EQ(tracker.trackedObjects().size(), 1u);
  tracker.track(frame, false, {});
  EXPECT_TRUE(tracker.trackedObjects().empty());
}

TEST_F(TrackerRules, UnshownFaceDroppedAfterFourMisses) {
  const cv::Rect face(100, 100, 60, 60);
  scene.faces = {face};
  // Tracked for only two frames, so it is never shown before it vanishes.
  tracker.track(frame, true, {face});
  tracker.track(frame, false, {});
  scene.faces.clear();
  for (int miss = 1; miss <= 3; ++miss) tracker.track(frame, false, {});
  EXPECT_EQ(tracker.trackedObjects().size(), 1u);
  tracker.track(frame, false, {});
  EXPECT_TRUE(tracker.trackedObjects().empty());
}

TEST_F(TrackerRules, FollowsAMovingFaceAndResets) {
  scene.faces = {cv::Rect(100, 100, 60, 60)};
  tracker.track(frame, true, scene.faces);
  // The face moves 10 pixels a frame; the window around the predicted place
  // still holds it.
  for (int f = 1; f < 10; ++f) {
    // After nine moves the face is at x = 190, and the shown box must equal it exactly.
    scene.faces[0].x += 10;
    tracker.track(frame, false, {});
  }
  ASSERT_EQ(tracker.trackedObjects().size(), 1u);
  const auto objects = shown(tracker);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].first, scene.faces[0]);
  tracker.resetTracking();
  EXPECT_TRUE(tracker.trackedObjects().empty());
}

TEST_F(TrackerRules, IdentitiesDifferAcrossTrackers) {
  Tracker other(kHaarDefault, Tracker::Parameters());
  other.setSearches(nullptr, scene.search());
  scene.faces = {cv::Rect(100, 100, 60, 60)};
  tracker.track(frame, true, scene.faces);
  other.track(frame, true, scene.faces);
  ASSERT_EQ(tracker.trackedObjects().size(), 1u);
  ASSERT_EQ(other.trackedObjects().size(), 1u);
  // Both trackers see the same face on the same frame, so equal ids would mean each tracker
  // numbers from the same start.
  EXPECT_NE(tracker.trackedObjects()[0].id, other.trackedObjects()[0].id);
}

TEST(DetectionBasedTrackerTest, ParameterAndFrameChecks) {
  Tracker::Parameters params;
  // A scale factor of exactly 1 fails the constructor's check; the expected text lists all four
  // conditions of that check.
  params.scaleFactor = 1.0;
  try {
    Tracker tracker(kHaarDefault, params);
    FAIL() << "no throw";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, -215);
    EXPECT_EQ(e.err,
              "( params.minObjectSize > 0 ) && ( params.maxObjectSize >= 0 ) && ( params.scaleFactor > 1.0 ) && "
              "( params.maxTrackLifetime >= 0 )");
    EXPECT_EQ(e.func, "DetectionBasedTracker");
  }
  // The directory exists but the file does not, so loading the cascade fails and the message
  // quotes the path.
  const std::string missing = lumivex_test::makeTempDir() + "/missing.xml";
  try {
    Tracker tracker(missing, Tracker::Parameters());
    FAIL() << "no throw";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, -5);
    EXPECT_EQ(e.err, "DetectionBasedTracker::DetectionBasedTracker: Cannot load a cascade from the file '" +
                         missing + "'");
  }

  Tracker tracker(kHaarDefault, Tracker::Parameters());
  struct Case {
    int minObjectSize, maxObjectSize;
    double scaleFactor;
    int maxTrackLifetime;
    bool valid;
  };
  // Each case sets one field of the current parameters out of range, except the last, which sets
  // the smallest accepted values: minObjectSize 1, maxObjectSize 0, scaleFactor 1.01 and
  // maxTrackLifetime 0.
  for (const Case& c : {Case{0, 10, 1.2, 5, false}, Case{10, -1, 1.2, 5, false}, Case{10, 10, 1.0, 5, false},
                        Case{10, 10, 1.2, -1, false}, Case{1, 0, 1.01, 0, true}}) {
    Tracker::Parameters p = tracker.getParameters();
    p.minObjectSize = c.minObjectSize;
    p.maxObjectSize = c.maxObjectSize;
    p.scaleFactor = c.scaleFactor;
    p.maxTrackLifetime = c.maxTrackLifetime;
    const Tracker::Parameters before = tracker.getParameters();
    // A refused set returns false and keeps the earlier parameters; an accepted one takes effect
    // at once.
    EXPECT_EQ(tracker.setParameters(p), c.valid);
    EXPECT_EQ(tracker.getParameters().minObjectSize, c.valid ? c.minObjectSize : before.minObjectSize);
    EXPECT_EQ(tracker.getParameters().scaleFactor, c.valid ? c.scaleFactor : before.scaleFactor);
  }

  try {
    // process takes only single-channel 8-bit frames; a three-channel frame is refused with the
    // assertion text.
    tracker.process(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
    FAIL() << "no throw";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(e.code, -215);
    EXPECT_EQ(e.err, "imageGray.type()==CV_8UC1");
  }
}

TEST(CvContribFaceDetectorTest, ConstructionAndSetters) {
  EXPECT_EQ(messageOf([] { CvContribFaceDetector d(nullptr, 40, 400, 0, 0); }),
            "CvContribFaceDetector: null INI pointer");
  for (int flag : {3, -1}) {
    try {
      CvContribFaceDetector d(kHaarDefault.c_str(), 40, 400, 0, flag);
      FAIL() << "no throw for flag " << flag;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "CvContribFaceDetector: invalid flag");
    }
  }
  // A minimum size of 0 is refused with a cv::Exception, the tracker's error type, not with a
  // logic_error.
  EXPECT_THROW(CvContribFaceDetector(kHaarDefault.c_str(), 0, 400, 0, 0), cv::Exception);

  // The constructor's arguments fill minObjectSize, maxObjectSize and minDetectionPeriod;
  // scaleFactor 1.2, minNeighbors 3 and maxTrackLifetime 5 are fixed.
  CvContribFaceDetector detector(kHaarDefault.c_str(), 40, 400, 1000, 0);
  EXPECT_FALSE(detector.empty());
  const Tracker::Parameters& params = detector.tracker().getParameters();
  EXPECT_EQ(params.minObjectSize, 40);
  EXPECT_EQ(params.maxObjectSize, 400);
  EXPECT_EQ(params.scaleFactor, 1.2);
  EXPECT_EQ(params.minNeighbors, 3);
  EXPECT_EQ(params.minDetectionPeriod, 1000);
  EXPECT_EQ(params.maxTrackLifetime, 5);

  // A setter value the tracker would refuse leaves the parameter unchanged (size 0 keeps 40, scale
  // 1.0 keeps 1.2), and a fractional size is truncated, so 47.9 gives 47.
  detector.setMinSize(0);
  EXPECT_EQ(detector.tracker().getParameters().minObjectSize, 40);
  detector.setMinSize(47.9);
  EXPECT_EQ(detector.tracker().getParameters().minObjectSize, 47);
  detector.setScaleFactor(1.0);
  EXPECT_EQ(detector.tracker().getParameters().scaleFactor, 1.2);
  detector.setScaleFactor(1.3);
  detector.setMaxSize(350);
  detector.setMinNeighbors(5);
  EXPECT_EQ(detector.tracker().getParameters().scaleFactor, 1.3);
  EXPECT_EQ(detector.tracker().getParameters().maxObjectSize, 350);
  EXPECT_EQ(detector.tracker().getParameters().minNeighbors, 5);
  EXPECT_EQ(messageOf([&] { detector.setThreshold(0.5); }),
            "Error 'threshold changing is not supported for this capturer', error code: 0x22bf1d7f.");
}

TEST(CvContribFaceDetectorTest, EdgeFilterAndOrders) {
  const std::vector<std::pair<cv::Rect, int>> objects = {
      {cv::Rect(10, 10, 30, 30), 7},  {cv::Rect(100, 10, 50, 50), 3}, {cv::Rect(0, 10, 80, 80), 1},
      {cv::Rect(10, 0, 80, 80), 2},   {cv::Rect(200, 10, 40, 40), 9}, {cv::Rect(560, 10, 40, 40), 4},
      {cv::Rect(300, 440, 40, 40), 5}, {cv::Rect(570, 449, 29, 30), 6}};
  struct Case {
    int flag;
    std::vector<int> ids;
  };
  // In the 600x480 frame, boxes touching an edge are dropped: id 1 (x = 0), id 2 (y = 0), id 4
  // (560 + 40 = 600) and id 5 (440 + 40 = 480), while id 6 ends at 599, 479 and stays. Flag 0
  // orders the rest by area, largest first (2500, 1600, 900, 870), flag 1 by rising id and flag 2
  // by falling id.
  for (const Case& c : {Case{0, {3, 9, 7, 6}}, Case{1, {3, 6, 7, 9}}, Case{2, {9, 7, 6, 3}}}) {
    // Two stale entries show that the output is replaced, not appended to.
    std::vector<NyxFaceDetector::Face> faces(2);
    CvContribFaceDetector::facesFromObjects(objects, 600, 480, c.flag, faces);
    std::vector<int> ids;
    for (const auto& face : faces) ids.push_back(face.id);
    EXPECT_EQ(ids, c.ids) << "flag " << c.flag;
  }
}

// The whole detector with its detection thread: faces appear once the thread
// has delivered a whole-frame result and the tracker has followed them for
// seven frames.
std::vector<NyxFaceDetector::Face> detectUntilFound(CvContribFaceDetector& detector, const imaget::ImagePtr& image,
                                                    size_t count) {
  std::vector<NyxFaceDetector::Face> faces;
  // Up to 3000 rounds 2 ms apart give the detection thread several seconds; every call must
  // succeed even before faces appear.
  for (int round = 0; round < 3000; ++round) {
    EXPECT_TRUE(detector.detect(image, faces));
    if (faces.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return faces;
}

TEST(CvContribFaceDetectorTest, ThreadedTrackingWithFedDetections) {
  Scene scene;
  // The face at x = 0 touches the left edge and must be left out, so three of the four faces are
  // expected.
  scene.faces = {cv::Rect(50, 60, 60, 60), cv::Rect(300, 200, 80, 80), cv::Rect(0, 300, 70, 70),
                 cv::Rect(450, 50, 90, 90)};
  const auto image = imaget::makeImageFromMat(cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)), false, false);
  for (int flag : {1, 2}) {
    CvContribFaceDetector detector(kHaarDefault.c_str(), 40, 400, 0, flag);
    // Both searches are scripted, so the detector finds the scene's faces without any real cascade
    // work.
    detector.tracker().setSearches(scene.search(), scene.search());
    const auto faces = detectUntilFound(detector, image, 3);
    ASSERT_EQ(faces.size(), 3u) << "flag " << flag;
    for (size_t i = 1; i < faces.size(); ++i) {
      if (flag == 1) {
        EXPECT_LT(faces[i - 1].id, faces[i].id);
      }
      if (flag == 2) {
        EXPECT_GT(faces[i - 1].id, faces[i].id);
      }
    }
    for (const auto& face : faces) EXPECT_GT(face.rect.x, 0) << "a face touching the edge was reported";
  }
}

TEST(CvContribFaceDetectorTest, TracksTheFaceOfThePhoto) {
  const std::string path = lumivex_test::dataDir() + "/face_photo/astronaut.png";
  const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty()) << path << " is missing: run scripts/setup-deps.sh and build again";
  CvContribFaceDetector detector(kHaarDefault.c_str(), 40, 400, 0, 0);
  std::vector<NyxFaceDetector::Face> none(1);
  // A null image makes detect return false and empties the output.
  EXPECT_FALSE(detector.detect(nullptr, none));
  EXPECT_TRUE(none.empty());
  const auto faces = detectUntilFound(detector, imaget::makeImageFromMat(photo, false, false), 1);
  ASSERT_EQ(faces.size(), 1u);
  // The real cascade searches this photo; the box must cover this point and carry a non-negative
  // id.
  EXPECT_TRUE(faces[0].rect.contains(cv::Point(225, 128))) << faces[0].rect;
  EXPECT_GE(faces[0].id, 0);
}

}  // namespace
