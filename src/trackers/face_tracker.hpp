/*
 * Wraps a head tracker behind the face-tracker interface. Every method forwards to the single
 * HeadTracker it owns, which is created in the constructor with the given parameters and start id.
 */
#pragma once
// The face tracker object: a thin owner of its head tracker.
#include <memory>
#include <string>
#include <vector>

#include "trackers/face_tracker_params.hpp"
#include "trackers/head_tracker.hpp"

namespace korrintracker {

class FaceTracker {
 public:
  FaceTracker(const nyx::FaceTrackerParams& params, int startId);
  ~FaceTracker();

  void update(const imaget::ImagePtr& frame, cv::Mat* debug = nullptr);
  std::vector<TrackedFaceEntry> getFaces() const;
  std::vector<TrackedFaceEntry> getNewFaces() const;
  void removeFace(int id);
  int addFace(const cv::Rect& rect);
  void setLandmarks(const std::vector<LandmarkSet>& sets, const std::vector<cv::Point2f>& meanShapePoints,
                    const cv::Rect& meanShapeBox, bool motionFlag);
  int lastFaceId() const;
  void setDetectorOption(int value);
  std::vector<std::string> getLogLines() const;

  // Gives direct access to the owned head tracker. The reference is valid only as long as this
  // object lives.
  HeadTracker& headTracker() { return *tracker; }

 private:
  // Created in the constructor and never replaced, so every forwarded call can dereference it.
  std::unique_ptr<HeadTracker> tracker;
};

}  // namespace korrintracker
