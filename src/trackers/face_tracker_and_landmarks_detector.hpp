/*
 * Joins the face tracker with a landmark fitter. FaceTrackerAndSeparateLandmarksDetection holds
 * the tracker, the fitter and the scaling logic, and exposes tracking, fitting and feeding
 * landmarks back as separate steps. FaceTrackerAndLandmarksDetector owns one of these, keeps the
 * history of recent frames, and runs the three steps on each detect call.
 */
#pragma once
// The face tracker joined with a landmark fitter: frames scaled down for the
// tracker, tracked faces reported and fitted on the right frame, and the
// landmarks fed back into the tracker.
#include <deque>
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/face_and_landmarks_detector.hpp"
#include "fitters/i_fitter.hpp"
#include "trackers/face_tracker.hpp"

namespace nyx {

// The tracker works on frames no larger than max_image4tracker_size. Every result it returns is
// expressed in full-frame coordinates, while landmarks passed to setLandmarks are expected in
// tracker coordinates.
class FaceTrackerAndSeparateLandmarksDetection {
 public:
  FaceTrackerAndSeparateLandmarksDetection(const cv::Ptr<fitter::IFitter>& faceFitter, const FaceTrackerParams& params,
                                           cv::Size max_image4tracker_size, int lastFramesCount);

  std::vector<korrintracker::TrackedFaceEntry> track(const imaget::ImagePtr& image);
  std::vector<FaceAndLandmarksDetector::Face> fitLandmarks(const imaget::ImagePtr& image,
                                                           const std::deque<imaget::ImagePtr>& last_frames,
                                                           const std::vector<korrintracker::TrackedFaceEntry>& faces,
                                                           bool includeOccluded,
                                                           std::vector<korrintracker::LandmarkSet>& landmarks);
  void setLandmarks(const std::vector<korrintracker::LandmarkSet>& landmarks, bool motionFlag);
  void removeFace(int id);
  void reset();

  korrintracker::FaceTracker& tracker() { return *_tracker; }
  // The tracker's scale for a frame of this size (-1 when none).
  float trackerScale(cv::Size frame) const;

 private:
  FaceTrackerParams _params;
  cv::Size _max_image4tracker_size;
  // When positive, new faces are reported as well, and faces older than the frame history are
  // skipped.
  int _lastFramesCount;
  // Replaced by reset, so references from tracker() do not survive a reset.
  cv::Ptr<korrintracker::FaceTracker> _tracker;
  cv::Ptr<fitter::IFitter> _face_fitter;
  std::vector<cv::Point2f> _mean_shape_points;
  cv::Rect _mean_shape_box;
};

// A detector built on tracking. Its detect method clones each frame into a history, tracks it,
// fits landmarks and feeds them back to the tracker.
class FaceTrackerAndLandmarksDetector : public FaceAndLandmarksDetector {
 public:
  FaceTrackerAndLandmarksDetector(const cv::Ptr<fitter::IFitter>& face_fitter, const FaceTrackerParams& tracker_params,
                                  cv::Size max_image4tracker_size, int lastFramesCount);
  ~FaceTrackerAndLandmarksDetector() override;

  std::vector<Face> detect(const imaget::ImagePtr& image_in) override;
  void reset() override;
  void removeFace(int id);
  void setMinNeighbors(int value) override;
  void setMinSize(double value) override;
  void setMaxSize(int value) override;
  void setScaleFactor(double value) override;
  void setThreshold(double value) override;

  const std::deque<imaget::ImagePtr>& lastFrames() const { return last_frames; }
  FaceTrackerAndSeparateLandmarksDetection& inner() { return *_inner; }

 private:
  FaceTrackerParams _params;
  cv::Ptr<FaceTrackerAndSeparateLandmarksDetection> _inner;
  // Cloned frames with the newest at the front, at most lastFramesCount + 1 of them. The history
  // stays empty when lastFramesCount is 0 or less.
  std::deque<imaget::ImagePtr> last_frames;
  int _lastFramesCount;
};

}  // namespace nyx
