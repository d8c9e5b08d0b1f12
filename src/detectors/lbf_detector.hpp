#pragma once
// The LBF face detector: a cascade of random trees over normalised pixel
// differences, searched over scales and in-plane angles, whose grouped
// windows a small network confirms and fits with eye points. One loaded
// detector serves concurrent callers: detect and checkFace keep all working
// state per call.
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/face_check_net.hpp"
#include "detectors/face_detector.hpp"
#include "fitters/lbf_params.hpp"
#include "utils/cached_loader.hpp"

namespace nyx {
namespace detector {

struct RTreeNode {
  float x1 = 0.f, y1 = 0.f;
  float x2 = 0.f, y2 = 0.f;
  std::int32_t landmark1 = 0, landmark2 = 0;
  std::int32_t unused = 0;
  float threshold = 0.f;
};

struct RTree {
  std::vector<RTreeNode> nodes;  // node_count + 1; entry 0 unused
  std::vector<float> leaves;
  float stage_threshold = 0.f;
  std::int32_t depth = 0;
  std::int32_t node_count = 0;
  std::int32_t leaf_count = 0;
};

// The search angles around a base angle (radians): first to last degrees in
// steps, with their sines and cosines.
struct SearchAngles {
  SearchAngles(float base, float first, float last, float step);
  float base;
  std::vector<float> angles;
  std::vector<float> sines;
  std::vector<float> cosines;
};

// Raw windows of one scan, per search angle, and the best rejected window.
struct WindowScan {
  std::vector<std::vector<cv::Rect>> windows;
  bool rejected = false;
  cv::Rect best_rejected;
  float best_rejected_angle = 0.f;
  int best_rejected_trees = -1;
  float best_rejected_sum = 0.f;
};

class LBFDetector : public FaceDetector {
 public:
  LBFDetector();

  std::vector<DetectedFace> detect(const imaget::ImagePtr& image, const LbfDetectorParams& params,
                                   const cv::Mat& mask) override;
  bool checkFace(const imaget::ImagePtr& image, const cv::Point2f& first_eye, const cv::Point2f& second_eye,
                 const LbfDetectorParams& params) override;
  float checkByEyes(const imaget::ImagePtr& image, const cv::Point2f& first_eye,
                    const cv::Point2f& second_eye) const;

  void load(std::string path);
  void loadRtrees(std::istream& stream);

  // The window scan of detect over a continuous grey image; mask as in
  // detect (empty or 8-bit single channel).
  WindowScan scan(const cv::Mat& grey, const LbfDetectorParams& params, const SearchAngles& angles,
                  const cv::Mat& mask) const;

  bool loaded = false;
  fitter::LbfParams params;
  std::vector<RTree> rtrees;
  std::unique_ptr<float[]> npd;  // 256 x 256, npd[i * 256 + j]
  FaceCheckNet checker;
};

// A kept face's box: the merged box grown by 1.45 about its centre.
cv::Rect grownFaceBox(const cv::Rect& box);

// Bounds of a detector file that the reader accepts.
constexpr std::int32_t kMaxLbfTrees = 100000;
constexpr std::int32_t kMaxLbfDepth = 16;

}  // namespace detector

namespace lbf_detector_loader {
// A new detector read from the file at path.
cv::Ptr<detector::FaceDetector> load_lbf_detector(const std::string& path);
}  // namespace lbf_detector_loader

namespace utils {
using LbfDetectorLoader = CachedLoader<detector::FaceDetector, std::string, &lbf_detector_loader::load_lbf_detector>;
}  // namespace utils

}  // namespace nyx
