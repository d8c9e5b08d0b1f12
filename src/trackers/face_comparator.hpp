#pragma once
// Decides whether a tracked head still shows the face it showed when it was
// learned: colour patterns of the two upper quadrants of an upright head crop
// and the dominant colours of the face ellipse.
#include <opencv2/core.hpp>

#include <vector>

#include "trackers/color_pattern.hpp"
#include "trackers/color_segmentation.hpp"

namespace facetrackerscommon {

// The head warped upright, its ellipse mask, and the two upper quadrants with
// their centres.
struct FaceCrop {
  cv::Mat crop;
  cv::Mat mask;
  cv::Rect regions[2];
  cv::Point centres[2];
};

// Crop of the head with `longSide` pixels on its long side plus `margin`
// pixels around, border reflected.
FaceCrop cropFace(const cv::Mat& frame, const cv::Mat& headTransform, int longSide, int margin);

class FaceComparator {
 public:
  static constexpr std::size_t patternsCnt = 2;

  bool isLearned() const;
  void learn(const cv::Mat& frame, const cv::Mat& headTransform);
  bool check(const cv::Mat& frame, const cv::Mat& headTransform) const;

  std::vector<cv::Ptr<colorPattern>> patterns;
  std::vector<std::vector<int>> originalVotes;
  std::vector<ClusterColor> colorBoxes;
  std::vector<int> colorBoxCounts;
};

}  // namespace facetrackerscommon
