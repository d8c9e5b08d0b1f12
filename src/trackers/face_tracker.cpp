/*
 * Forwards each face-tracker call to the head tracker it owns. The last face id is read straight
 * from the head tracker's lastHeadId, and log lines come from facetrackerscommon::textLines rather
 * than from this object.
 */
#include "trackers/face_tracker.hpp"

#include "trackers/utility.hpp"

namespace korrintracker {

FaceTracker::FaceTracker(const nyx::FaceTrackerParams& params, int startId)
    : tracker(std::make_unique<HeadTracker>(params, startId)) {}

// The destructor is defined here, where HeadTracker is a complete type, so unique_ptr can delete
// it.
FaceTracker::~FaceTracker() = default;

void FaceTracker::update(const imaget::ImagePtr& frame, cv::Mat* debug) { tracker->update(frame, debug); }
std::vector<TrackedFaceEntry> FaceTracker::getFaces() const { return tracker->getFaces(); }
std::vector<TrackedFaceEntry> FaceTracker::getNewFaces() const { return tracker->getNewFaces(); }
void FaceTracker::removeFace(int id) { tracker->removeFace(id); }
int FaceTracker::addFace(const cv::Rect& rect) { return tracker->addFace(rect); }
void FaceTracker::setLandmarks(const std::vector<LandmarkSet>& sets, const std::vector<cv::Point2f>& meanShapePoints,
                               const cv::Rect& meanShapeBox, bool motionFlag) {
  tracker->setLandmarks(sets, meanShapePoints, meanShapeBox, motionFlag);
}
// This is the id that reset in the landmarks detector passes on as the next tracker's start id.
int FaceTracker::lastFaceId() const { return tracker->lastHeadId; }
void FaceTracker::setDetectorOption(int value) { tracker->setDetectorOption(value); }
std::vector<std::string> FaceTracker::getLogLines() const { return facetrackerscommon::textLines(); }

}  // namespace korrintracker
