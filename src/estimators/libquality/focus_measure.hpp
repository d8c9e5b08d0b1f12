#pragma once
// Image measures that judge noise, sharpness, contrast, brightness and the
// similarity of face halves or bands. All are stateless free functions except
// FocusMeasure, which owns the kernel of the sharpness score.
#include <vector>

#include <opencv2/core.hpp>

namespace nyx {

// Distinct values of a one-channel 32-bit float matrix in row-major order of
// first appearance (NaN never compares equal, so each one is kept).
std::vector<float> UniqueValues(const cv::Mat& input, bool sort);

float MeanBrightness(const cv::Mat& image);

// 8-bit three-channel image only.
float RmsContrast(const cv::Mat& image, float level);

double IntensityRange(const cv::Mat& image);

void HistogramMeanStd(const cv::Mat& image, double& mean, double& std);

double HistogramContrast(const cv::Mat& image);

double BlockLuminanceSimilarity(const cv::Mat& a, const cv::Mat& b, double& stdA, double& stdB);

double MirrorSymmetry(const cv::Mat& image);

double BandSimilarity(const cv::Mat& image);

double NoiseSigma(const cv::Mat& image);

double NoiseSigmaSobelMasked(const cv::Mat& image);

double NoiseSigmaCannyMasked(const cv::Mat& image);

double BoxBlurDifference(const cv::Mat& image);

class FocusMeasure {
 public:
  FocusMeasure();
  ~FocusMeasure();
  FocusMeasure(const FocusMeasure&) = delete;
  FocusMeasure& operator=(const FocusMeasure&) = delete;

  double score(const cv::Mat& image) const;

  static void BrightnessAndContrastAuto(const cv::Mat& src, cv::Mat& dst, float clipHistPercent);

  const cv::Mat& getKernel() const { return kernel; }

 private:
  cv::Mat kernel;
};

}  // namespace nyx
