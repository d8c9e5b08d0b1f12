#pragma once
// nyx::faceattributes::BackgroundUniform ("background_uniformity"): whether
// the background around a face is plain. The head region is cropped and
// scaled, the person separated from the background by a graph cut seeded by
// drawn cues, and the edge structure left in the background measured: score
// = mean / deviation of the background gradients (at most 1), verdict
// (uniform) threshold > score. No model.
#include <vector>

#include <opencv2/core.hpp>

#include "estimators/face_attribute.hpp"

namespace nyx {
namespace faceattributes {

class BackgroundUniform : public FaceAttribute {
 public:
  BackgroundUniform(int foregroundCue, int backgroundCue, float boxExtension, float cropSize, float foregroundRadius,
                    int foregroundLift, int gradientThreshold, int margin, float minBackgroundShare);

  // image CV_8UC3 (0xe83b0012); an empty landmark set fails with 0x5e2b7f10.
  // Early stops (an input of 11 rows or fewer, no cues, a gradient map
  // under 6 pixels) give (false, 1).
  void estimate(const cv::Mat& image, const nyx::fitter::NyxKeyPoints& keypoints, bool& verdict, float& score,
                float threshold) override;

  // The integer box of the points: smallest values start at 100000, largest
  // at 0.
  static cv::Rect landmarkBox(const std::vector<cv::Point2d>& points);
  // The head region grown by boxExtension / 2 of the box on every side,
  // scaled so that its longer side is about cropSize; the points follow.
  cv::Mat cropAroundLandmarks(const cv::Mat& image, std::vector<cv::Point2d>& points) const;
  // Cuts the crop below the face and draws the cue and dark-region maps.
  void buildCueMaps(cv::Mat& crop, const std::vector<cv::Point2d>& points, cv::Mat& cuemap, cv::Mat& fprob) const;
  static cv::Mat darkRegionMap(const cv::Mat& crop);
  // image CV_8UC3 (0xc1f040ce).
  static cv::Mat gradientMagnitude(const cv::Mat& image, int threshold);
  // grad_xy and the mask CV_8UC1 of one size (0xdf19549a..0xdf19549d).
  static void suppressNearObject(cv::Mat& grad_xy, const cv::Mat& blured_object_mask);

 private:
  int foregroundCue;
  int backgroundCue;
  float boxExtension;
  float cropSize;
  float foregroundRadius;
  int foregroundLift;
  int gradientThreshold;
  int margin;
  float minBackgroundShare;
};

}  // namespace faceattributes
}  // namespace nyx
