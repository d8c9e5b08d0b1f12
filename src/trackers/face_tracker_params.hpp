#pragma once
// Parameters of the face tracker. The tracker copies the whole record when it
// is built.
#include <cstdint>
#include <opencv2/core.hpp>

#include "detectors/face_detector.hpp"
#include "detectors/lbf_detector_params.hpp"

namespace nyx {

struct FaceTrackerParams {
  // 1 colour pattern, 2 hybrid, 3 hybrid Kalman, any other value optical flow.
  int trackingMethod = 0;
  // 0 histogram, 1 face comparator, 2 none.
  int lostCheckMethod = 0;
  bool lockOnFaces = false;
  bool syncDetection = false;
  bool drawDetections = false;
  bool drawLandmarkFit = false;
  int historyFrameStep = 1;
  int historyExtraFrames = 10;
  cv::Ptr<detector::FaceDetector> faceDetector;
  LbfDetectorParams lbfDetectorParams;
  float minDetectionPeriod = 0.0f;
  bool useMoveDetection = true;
  int moveDetectionThreshold = 8;
  int maxDetectionPeriod = 0;
  int minFaceSize = 25;
  float maxHistogramMismatchTime = 1.0f;
  int maxComparatorMismatchCount = 2;
  float maxOcclusionTimeWait = 2.0f;
  bool offlineWork = false;
  int maxHistogramMismatchCount = 10;
  int maxOcclusionCountWait = 10;
  float flowRoiMarginRatio = 0.09375f;
  float patternMarginScale = 1.0f;
};

}  // namespace nyx
