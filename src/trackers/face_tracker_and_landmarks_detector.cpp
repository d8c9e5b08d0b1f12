/*
 * Joins the face tracker with a landmark fitter. Each frame is scaled down to fit a maximum size
 * before tracking. The faces found are mapped back to frame coordinates, and each face is fitted
 * on the frame it was found on, taken from a short history of cloned frames. Landmarks from the
 * current frame are scaled back to tracker coordinates and passed to the tracker, to be used on
 * the next update. detect runs these steps in order: track, fitLandmarks, setLandmarks.
 */
#include "trackers/face_tracker_and_landmarks_detector.hpp"

#include <algorithm>

#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace nyx {

namespace {

[[noreturn]] void runtimeParametersUnsupported() {
  throw utils::rassert::Error(0x8afb9bd0,
                              "Error 'runtime parameters changing is not supported for tracker', error code: "
                              "0x8afb9bd0.");
}

// Dividing by the tracker scale maps points from the scaled tracker image back to the full frame.
void scaleKeyPoints(fitter::NyxKeyPoints& key_points, float scale) {
  for (fitter::NyxKeyPoints::Point& p : key_points.points) {
    p.x /= scale;
    p.y /= scale;
  }
}

}  // namespace

FaceTrackerAndSeparateLandmarksDetection::FaceTrackerAndSeparateLandmarksDetection(
    const cv::Ptr<fitter::IFitter>& _face_fitter_in, const FaceTrackerParams& params, cv::Size max_image4tracker_size,
    int lastFramesCount)
    : _params(params), _max_image4tracker_size(max_image4tracker_size), _lastFramesCount(lastFramesCount) {
  // The mean shape's points and bounding box are read once here and passed to the tracker whenever
  // landmarks are set.
  NYX_ASSERT_T(_face_fitter_in, "_face_fitter", 0x00000000);
  _face_fitter = _face_fitter_in;
  const cv::Ptr<fitter::IShape> mean = _face_fitter->meanShape();
  NYX_ASSERT_T(mean, "_face_fitter->meanShape()", 0x00000000);
  _mean_shape_points = mean->getPoints();
  _mean_shape_box = mean->getRect().boundingRect();
  // The new tracker is given a start id of -1.
  _tracker = cv::makePtr<korrintracker::FaceTracker>(_params, -1);
}

float FaceTrackerAndSeparateLandmarksDetection::trackerScale(cv::Size frame) const {
  const int W = _max_image4tracker_size.width, H = _max_image4tracker_size.height;
  // -1 means the frame is used as it is, either because no maximum is set (a side below 1) or
  // because the frame already fits. For a 640 x 480 limit and a 1920 x 1080 frame, the ratios are
  // 0.333 and 0.444, so the scale is 0.333 and the tracker sees a 640 x 360 image.
  if (W < 1 || H < 1) return -1.0f;
  if (frame.width <= W && frame.height <= H) return -1.0f;
  return std::min(static_cast<float>(W) / static_cast<float>(frame.width),
                  static_cast<float>(H) / static_cast<float>(frame.height));
}

std::vector<korrintracker::TrackedFaceEntry> FaceTrackerAndSeparateLandmarksDetection::track(
    const imaget::ImagePtr& image) {
  NYX_ASSERT(image, 0xc13f9991);
  NYX_ASSERT(image->colored, 0x116944f3);
  NYX_ASSERT(!image->temporary, 0x81d1f62e);
  const float scale = trackerScale(cv::Size(image->cols, image->rows));
  _tracker->update(scale > 0 ? imaget::scaleImage(image, scale) : image, nullptr);
  std::vector<korrintracker::TrackedFaceEntry> faces = _tracker->getFaces();
  if (_lastFramesCount > 0) {
    // With a frame history, faces the tracker reports as new are placed before the currently
    // tracked ones.
    std::vector<korrintracker::TrackedFaceEntry> all = _tracker->getNewFaces();
    all.insert(all.end(), faces.begin(), faces.end());
    faces.swap(all);
  }
  // The rectangle centre and size, and the key points, are divided by the scale to bring them back
  // to frame coordinates.
  if (scale > 0) {
    for (korrintracker::TrackedFaceEntry& f : faces) {
      f.rect.center.x /= scale;
      f.rect.center.y /= scale;
      f.rect.size.width /= scale;
      f.rect.size.height /= scale;
      // Key points in frame coordinates too, like the rectangle.
      scaleKeyPoints(f.keyPoints, scale);
    }
  }
  return faces;
}

std::vector<FaceAndLandmarksDetector::Face> FaceTrackerAndSeparateLandmarksDetection::fitLandmarks(
    const imaget::ImagePtr& image, const std::deque<imaget::ImagePtr>& last_frames,
    const std::vector<korrintracker::TrackedFaceEntry>& faces, bool includeOccluded,
    std::vector<korrintracker::LandmarkSet>& landmarks) {
  NYX_ASSERT(image, 0x54a5ea6b);
  NYX_ASSERT(image->colored, 0x86c945e2);
  // Frames in the history must be colour images and not temporary, like the current one.
  for (std::size_t i = 0; i < last_frames.size(); ++i) {
    NYX_ASSERT_T(last_frames[i], "last_frames[i]", 0xba0329ce);
    NYX_ASSERT_T(last_frames[i]->colored, "last_frames[i]->colored", 0xc5fa5d18);
    NYX_ASSERT_T(!last_frames[i]->temporary, "!last_frames[i]->temporary", 0x345e42f7);
  }
  std::vector<FaceAndLandmarksDetector::Face> result;
  for (const korrintracker::TrackedFaceEntry& t : faces) {
    const int a = t.age;
    const bool o = t.occluded;
    // A face is skipped when it is occluded and found on an earlier frame, when occluded faces are
    // excluded, or when its age points beyond the stored history.
    if (a > 0 && o) continue;
    if (_lastFramesCount > 0 && a >= static_cast<int>(last_frames.size())) continue;
    if (o && !includeOccluded) continue;
    // A face found on an earlier frame needs that frame.
    if (a > 0 && a >= static_cast<int>(last_frames.size())) continue;
    FaceAndLandmarksDetector::Face R;
    R.id = t.id;
    R.rect = t.rect;
    R.score = 1.0f;
    R.age = a;
    if (!o) {
      // Age indexes the history from its front, and the newest frame sits at index 0, so age 2
      // means the frame two updates back.
      const imaget::ImagePtr G = a > 0 ? last_frames[static_cast<std::size_t>(a)] : image;
      // The scale is worked out for the frame the fit actually used.
      const float g = trackerScale(cv::Size(G->cols, G->rows));
      const cv::Ptr<fitter::IShape> shape = _face_fitter->fitWithParams(
          G, t.rect, t.keyPoints, static_cast<float>(std::max(G->cols, G->rows)));
      NYX_ASSERT(shape, 0x00000000);
      // Only faces found on the current frame give landmarks for the tracker. Their points are
      // scaled into tracker coordinates, and each gets a third value of 1.
      if (a == 0) {
        korrintracker::LandmarkSet set;
        set.id = t.id;
        for (const cv::Point2f& p : shape->getPoints())
          set.points.emplace_back(g > 0 ? p.x * g : p.x, g > 0 ? p.y * g : p.y, 1.0f);
        landmarks.push_back(set);
      }
      R.keypoints = shape->getKeyPoints();
      // Elements 3, 4 and 5 of the pose are reported as roll, yaw and pitch. Occluded faces are
      // reported without a fit, so their key points and angles keep their default values.
      const fitter::Pose pose = shape->getPose();
      R.roll = pose[3];
      R.yaw = pose[4];
      R.pitch = pose[5];
    }
    result.push_back(R);
  }
  return result;
}

void FaceTrackerAndSeparateLandmarksDetection::setLandmarks(const std::vector<korrintracker::LandmarkSet>& landmarks,
                                                            bool motionFlag) {
  _tracker->setLandmarks(landmarks, _mean_shape_points, _mean_shape_box, motionFlag);
}

void FaceTrackerAndSeparateLandmarksDetection::removeFace(int id) { _tracker->removeFace(id); }

// Creating the new tracker from the last id the old one gave out keeps the ids of the two trackers
// from starting at the same point.
void FaceTrackerAndSeparateLandmarksDetection::reset() {
  const int last = _tracker->lastFaceId();
  _tracker.release();
  _tracker = cv::makePtr<korrintracker::FaceTracker>(_params, last);
}

FaceTrackerAndLandmarksDetector::FaceTrackerAndLandmarksDetector(const cv::Ptr<fitter::IFitter>& face_fitter,
                                                                 const FaceTrackerParams& tracker_params,
                                                                 cv::Size max_image4tracker_size, int lastFramesCount)
    : _params(tracker_params), _lastFramesCount(lastFramesCount) {
  NYX_ASSERT(face_fitter, 0x00000000);
  NYX_ASSERT(tracker_params.faceDetector, 0x00000000);
  // A size of 0 is allowed and means no limit, because trackerScale then returns -1.
  NYX_ASSERT(max_image4tracker_size.width >= 0, 0x00000000);
  NYX_ASSERT(max_image4tracker_size.height >= 0, 0x00000000);
  _inner = cv::makePtr<FaceTrackerAndSeparateLandmarksDetection>(face_fitter, tracker_params, max_image4tracker_size,
                                                                 lastFramesCount);
}

FaceTrackerAndLandmarksDetector::~FaceTrackerAndLandmarksDetector() = default;

std::vector<FaceAndLandmarksDetector::Face> FaceTrackerAndLandmarksDetector::detect(const imaget::ImagePtr& image_in) {
  NYX_ASSERT(image_in, 0xef76fa33);
  NYX_ASSERT(image_in->colored, 0x2c044f93);
  const imaget::ImagePtr image = imaget::cloneImage(image_in);
  NYX_ASSERT(!image->temporary, 0x12c61fad);
  if (_lastFramesCount > 0) {
    // The history holds the current frame plus up to lastFramesCount earlier ones. With
    // lastFramesCount 2, three frames are kept, covering ages 0 to 2.
    last_frames.push_front(image);
    while (last_frames.size() > static_cast<std::size_t>(_lastFramesCount) + 1) last_frames.pop_back();
  }
  const std::vector<korrintracker::TrackedFaceEntry> faces = _inner->track(image);
  std::vector<korrintracker::LandmarkSet> landmarks;
  // Occluded faces are left out here, and the landmarks gathered are passed back to the tracker
  // with motionFlag false.
  std::vector<Face> result = _inner->fitLandmarks(image, last_frames, faces, false, landmarks);
  _inner->setLandmarks(landmarks, false);
  return result;
}

void FaceTrackerAndLandmarksDetector::reset() { _inner->reset(); }
void FaceTrackerAndLandmarksDetector::removeFace(int id) { _inner->removeFace(id); }
// The detector settings are fixed when it is built, so each of these setters throws.
void FaceTrackerAndLandmarksDetector::setMinNeighbors(int) { runtimeParametersUnsupported(); }
void FaceTrackerAndLandmarksDetector::setMinSize(double) { runtimeParametersUnsupported(); }
void FaceTrackerAndLandmarksDetector::setMaxSize(int) { runtimeParametersUnsupported(); }
void FaceTrackerAndLandmarksDetector::setScaleFactor(double) { runtimeParametersUnsupported(); }
void FaceTrackerAndLandmarksDetector::setThreshold(double) { runtimeParametersUnsupported(); }

}  // namespace nyx
