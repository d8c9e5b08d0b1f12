#pragma once
// nyx::modules::PatternDetectionModule: the PATTERN_DETECTOR block, the
// colour-pattern liveness check. From a series of frames of one face
// ("video_frames", each {"image", "objects"}), a reference signal
// ("pattern"), colour weights ("color_value", at most three) and time stamps
// ("pts") it follows the face, aligns every frame to a 224 x 224 layout,
// builds a face mask from the median face image with the mesh fitter, and
// correlates the magnitude spectrum of the masked face colour over time with
// that of the pattern. Written: "pattern_result" {"confidence", "value"} and
// "info" ("" or "FEW_FRAMES_WITH_FACE", "MANY_EMPTY_FRAMES",
// "STRONG_FACE_MOVEMENT").
//
// Configuration: "model_path" (string, required: the mesh fitter's model),
// "confidence_threshold" (0.285), "max_allowed_empty_frames" (0.5),
// "move_threshold" (0.01), "min_frames_count" (64-bit integer, 20),
// "is_copy_frame" (false). Frames must be 8-bit three-channel images
// (0x4e71a0c2); more than three colour weights fail (0x4e71a0c1). A failed
// call leaves the caller's Context as it was.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "modules/fitting/fitter_module.hpp"
#include "modules/processing_block.hpp"

namespace nyx {
namespace modules {

namespace pattern_signal {

// Means over the window [t - a, t + a] cut at both ends.
std::vector<double> movingAverage(const std::vector<double>& v, int a);
std::vector<cv::Point2f> movingAverage(const std::vector<cv::Point2f>& v, int a);

// The samples at the evenly spaced times step, 2 step, ... (step = last
// stamp / n), each interpolated between the nearest stamps before and after.
// Unchanged when either list is empty, their lengths differ, the last stamp
// is not positive or a stamp is negative.
std::vector<double> resampleByTimestamps(const std::vector<double>& s, const std::vector<std::int64_t>& p);

// Direct transform in extended precision.
std::vector<std::complex<long double>> discreteFourierTransform(const std::vector<double>& x);

// Correlation of the magnitude spectra (bin 0 zeroed) of the two lists, both
// cut to the shorter length; 0 for an empty list or no spectral variance.
double spectralCorrelation(std::vector<double>& a, std::vector<double>& b);

// The index of the object whose "bbox" centre is nearest `reference`, which
// becomes that centre.
std::int64_t selectNearestFace(const nyx::data::context::v2::Context& objects, cv::Point2d& reference);

// Per pixel and channel, the value at zero-based position K of the sorted
// values over the frames (8-bit three-channel frames of one size), K = 0.5 n
// rounded half away from zero for channel 0 and truncated for 1 and 2.
cv::Mat medianImage(const std::vector<cv::Mat>& frames);

// The mean weighted colour of the masked pixels of each frame (0 without
// masked pixels).
std::vector<double> colourSamples(const std::vector<cv::Mat>& frames, const cv::Mat& mask, const double (&weights)[3]);

class FaceMovementMeter {
 public:
  FaceMovementMeter(int window, double threshold) : window(window), threshold(threshold) {}
  void update(const std::vector<cv::Point2f>& points);
  bool isStrongMovement();
  double largest() const { return largestMovement; }

 private:
  int window;
  int hasPrevious = 0;
  double threshold;
  double largestMovement = 0;
  std::vector<cv::Point2f> previous;
  std::vector<cv::Point2f> movements;
};

}  // namespace pattern_signal

class PatternDetectionModule : public ProcessingBlock {
 public:
  explicit PatternDetectionModule(const nyx::data::context::v2::Context& config);

  void process(nyx::data::context::v2::Context& ctx) override;

 private:
  void run(nyx::data::context::v2::Context& ctx);

  FitterModule fitter;
  double confidenceThreshold;
  double maxAllowedEmptyFrames;
  double moveThreshold;
  std::int32_t minFramesCount;
  bool isCopyFrame;
};

}  // namespace modules
}  // namespace nyx
