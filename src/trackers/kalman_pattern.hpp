#pragma once
// The appearance model of one tracked head: a floating-point image of the
// head in its normalised pose, refined frame by frame with a per-pixel scalar
// Kalman filter sharing one variance. Pixels far from the pattern, or marked
// occluded from outside, are left out for a limited number of frames; the
// noise levels follow a short history of the innovation energy, and an update
// is refused when too few pixels agree.
#include <cstdint>
#include <deque>
#include <opencv2/core.hpp>

namespace facetrackerscommon {

class KalmanPattern {
 public:
  KalmanPattern(const cv::Mat& headPatch, const cv::Mat& headMask, int historyLength,
                std::uint8_t maxOccludedFrames, float measurementNoise, float maxProcessNoise, float minThreshold,
                float thresholdFactor, float historyScale, float minInlierFraction);

  // I: the new 8-bit patch (pattern size and channels); externalOcclusionMap:
  // empty or 8-bit one-channel of the pattern size (non-zero = occluded).
  // Every failure is reported as "Error 'bj<message>', error code: 0x00000000.".
  void update(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat* occlusionMap = nullptr,
              bool* tooFewInliers = nullptr);

  const cv::Mat& patternImage();
  cv::Size patternSize() const { return pattern.size(); }
  // sqrt of the mean history entry (NaN with no history).
  float errorLevel() const;
  float errorLevelOr255() const;

  std::int32_t channels = 0;
  cv::Mat pattern;
  cv::Mat_<std::uint8_t> headMask;
  cv::Mat occlusionCounters;
  float measurementNoise = 0;
  float variance = 0;
  float processNoise = 0;
  float maxProcessNoise = 0;
  float minThreshold = 0;
  std::int32_t historyLength = 0;
  std::deque<float> history;
  std::uint8_t maxOccludedFrames = 0;
  float thresholdFactor = 0;
  float historyScale = 0;
  float minInlierFraction = 0;
  cv::Mat imageCache;
  std::int32_t cachedVersion = 0;
  std::int32_t updateCount = 0;

 private:
  void updateImpl(const cv::Mat& I, const cv::Mat& externalOcclusionMap, cv::Mat* occlusionMap,
                  bool* tooFewInliers);
};

}  // namespace facetrackerscommon
