#pragma once
// A patch described by colour clusters, each with the rectangle it occupies
// around a reference point, and the vote maps that count each cluster's
// colour inside its rectangle for every candidate reference point.
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

#include "trackers/color_segmentation.hpp"

namespace facetrackerscommon {

class colorPattern {
 public:
  // Learns the clusters of `image` (8-bit, three channels) under `mask`
  // (8-bit, one channel, consumed). The `keepLargest` largest clusters (all
  // of them when negative) and those tied with the smallest of them vote,
  // never a cluster of fewer than 3 pixels. With no cluster or keepLargest 0
  // no cluster votes.
  colorPattern(const cv::Mat& image, cv::Mat& mask, cv::Point centre, int tolerance,
               int keepLargest, int maxSegmentSize, bool connectedOnly, float maxDiameter,
               bool quantised);

  // Recomputes every cluster's box of offsets from the centre for the
  // pattern turned by `angle` radians.
  void updateClusterBoxes(double angle);

  // votes(Y, X) = the number of mask-allowed pixels of the cluster's colour in
  // the cluster's rectangle around (X + origin.x, Y + origin.y). Returns false
  // and leaves votes alone for an unknown cluster or one too small to vote.
  // A mask of another size than the image is ignored.
  bool computeClusterVotes(int cluster, const cv::Mat& image, const cv::Mat& mask,
                           cv::Mat& votes, cv::Size size, cv::Point origin) const;

  // One vote map per cluster; a slot of a cluster that does not vote keeps
  // its matrix.
  void computeVotes(const cv::Mat& image, const cv::Mat& mask, std::vector<cv::Mat>& voteMaps,
                    cv::Size size, cv::Point origin) const;

  bool quantisedColors = false;
  int clustersCount = 0;
  int minClusterPixels = 3;
  cv::Mat clusterMap;
  cv::Point centre;
  std::vector<ClusterColor> clusterColors;
  std::vector<int> clusterPixels;
  std::vector<cv::Point> boxMin;
  std::vector<cv::Point> boxMax;
};

}  // namespace facetrackerscommon
