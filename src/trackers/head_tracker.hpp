#pragma once
// The head tracker: moves tracked heads from frame to frame, merges them with
// the faces a detector finds on a second thread (replaying the tracking over a
// thinned history of the frames since the detection frame), merges
// overlapping heads and drops lost ones.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/detected_face.hpp"
#include "trackers/face_head.hpp"
#include "trackers/face_tracker_params.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace korrintracker {

using facetrackerscommon::FaceHead;

// One face as the tracker reports it.
struct TrackedFaceEntry {
  cv::RotatedRect rect;
  int id = -1;
  bool occluded = false;
  int age = 0;
  nyx::fitter::NyxKeyPoints keyPoints;
};

// Fitted landmarks of one tracked face, in the tracker's image scale.
struct LandmarkSet {
  int id = -1;
  std::vector<cv::Point3f> points;
};

// The integer rectangle of a head, optionally united with where its last
// motion would take it, reduced to centres, widened by margin.
cv::Rect headRect(const FaceHead& head, int margin, bool withMotion, bool centresOnly);
// Keeps head i when flags[i] equals keepFlagged; order kept.
void eraseFlaggedHeads(std::vector<FaceHead>& heads, const std::vector<bool>& flags, bool keepFlagged);
// The order of optical-flow points: horizontal bands of 16 pixels, then x.
bool bandedPointLess(const cv::Point2f& a, const cv::Point2f& b);

// One head's frame-to-frame transform (3x3 CV_32F, inputFirst to inputSecond
// coordinates) by colour-pattern matching: the head at `position` in the
// first crop (or the whole first image, with the pattern pre-rotated by
// angle) searched for in the second crop around `search`. The pattern region
// is drawn into the top-left part of mask, cleared first.
cv::Mat estimateColorPatternMotion(const cv::Mat& position, const cv::Mat& inputFirst, bool wholeFirst,
                                   const cv::Mat& inputSecond, cv::Mat& mask, const cv::Rect& cropFirst,
                                   const cv::Rect& cropSecond, const cv::Rect& search, double angle, float scale,
                                   int p1, int p2, int p3, int p4, bool s1, bool s2, bool s3, bool s4, float* score);

// A feature point on a head's pattern and whether the flow kept it.
struct OcclusionRecord {
  cv::Point2f point;
  std::uint8_t visible = 1;
};
// 255 where neither of the two nearest records is visible, else 0.
cv::Mat occlusionMapFromPoints(const std::vector<OcclusionRecord>& points, cv::Size size);

class HeadTracker {
 public:
  using TrackRoutine = void (HeadTracker::*)(const cv::Mat& previous, const cv::Mat& current,
                                             std::vector<FaceHead>& heads, cv::Mat* debug);

  HeadTracker(const nyx::FaceTrackerParams& params, int startId);
  ~HeadTracker();
  HeadTracker(const HeadTracker&) = delete;
  HeadTracker& operator=(const HeadTracker&) = delete;

  void update(const imaget::ImagePtr& frame, cv::Mat* debug);
  std::vector<TrackedFaceEntry> getFaces() const;
  std::vector<TrackedFaceEntry> getNewFaces() const;
  void removeFace(int id);
  int addFace(const cv::Rect& rect);
  void setLandmarks(const std::vector<LandmarkSet>& sets, const std::vector<cv::Point2f>& meanShapePoints,
                    const cv::Rect& meanShapeBox, bool motionFlag);
  void setDetectorOption(int value) { lbfDetectorParams.base_angle = value; }
  std::vector<cv::Mat> headPositions() const;
  void drawHeads(cv::Mat& image, const cv::Scalar& colour, int thickness, bool outlines) const;
  cv::Mat scratchImage(int index, cv::Size size);

  bool checkDetectionFaces(const imaget::ImagePtr& frame);
  void detectionThreadLoop();
  void detectFaces();
  void applyDetectionFaces(const std::vector<cv::Mat>& positions, const std::vector<nyx::detector::DetectedFace>& faces);
  std::vector<std::pair<int, int>> checkAllHeads();
  void checkLostFaces(const imaget::ImagePtr& frame);
  void trackHeads_LK(const cv::Mat& previous, const cv::Mat& current, std::vector<FaceHead>& heads, cv::Mat* debug);
  void trackHeads_colorPattern(const cv::Mat& previous, const cv::Mat& current, std::vector<FaceHead>& heads,
                               cv::Mat* debug);
  void trackHeads_hybrid(const cv::Mat& previous, const cv::Mat& current, std::vector<FaceHead>& heads,
                         cv::Mat* debug);
  void trackHeads_hybridKalman(const cv::Mat& previous, const cv::Mat& current, std::vector<FaceHead>& heads,
                               cv::Mat* debug);

  // Detection thread states.
  enum : int { kConstructed = 0, kStarted = 1, kFinished = 2, kDetecting = 3, kWaiting = 4, kRequested = 5 };

  int lastHeadId;
  float minDetectionPeriod;
  std::int64_t lastDetectionTick = 0;
  int maxDetectionPeriod;
  int minFaceSize;
  bool lockOnFaces, syncDetection, drawDetections, drawLandmarkFit;
  std::vector<int> newHeadAges;
  std::vector<FaceHead> newHeads;
  std::vector<FaceHead> heads;
  imaget::ImagePtr currentFrame, previousFrame;
  std::vector<FaceHead> headsAtDetection;
  std::vector<imaget::ImagePtr> framesSinceLastDetectionRun;
  std::vector<int> framesSinceLastDetectionRunIds;
  int framesSinceDetection = 0;
  int historyFrameStep;
  int detectionHistoryMaxSize;
  std::atomic<int> detectionState{kConstructed};
  std::condition_variable detectionCondition;
  std::mutex detectionMutex;
  std::atomic<bool> stopFlag{false};
  cv::Ptr<nyx::detector::FaceDetector> faceDetector;
  nyx::LbfDetectorParams lbfDetectorParams;
  // The owner's copy of lbfDetectorParams taken at the request: the run reads
  // it while the owner may change its own.
  nyx::LbfDetectorParams requestParams;
  imaget::ImagePtr detectionFrame;
  std::vector<cv::Mat> detectedPositions;
  std::vector<nyx::detector::DetectedFace> detectedFaces;
  bool useMoveDetection;
  int moveDetectionThreshold;
  cv::Mat moveDetectionFrame;
  std::vector<cv::Rect> debugDetectionRects;
  std::mutex debugDetectionRectsMutex;
  std::vector<cv::Mat> scratchImages;
  TrackRoutine trackRoutine = &HeadTracker::trackHeads_LK;
  float maxHistogramMismatchTime;
  int maxComparatorMismatchCount;
  float maxOcclusionTimeWait;
  bool offlineWork;
  int maxHistogramMismatchCount;
  int maxOcclusionCountWait;
  float flowRoiMarginRatio;
  float patternMarginScale;
  int lostCheckMethod;

 private:
  void updateImpl(const imaget::ImagePtr& frame, cv::Mat* debug);
  // A frame of another size than the previous one: drops the heads, the frame
  // history and any pending detection results, as a new tracker would (head
  // ids go on), and keeps the frame as the previous frame.
  void restartFrom(const imaget::ImagePtr& frame);
  void runDetector(const nyx::LbfDetectorParams& params);

  std::mutex finishedMutex;
  std::condition_variable finishedCondition;
  std::thread detectionThread;
};

}  // namespace korrintracker
