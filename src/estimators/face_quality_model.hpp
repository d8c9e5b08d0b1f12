#pragma once
// Face quality from LBP histograms of cells around the landmarks: one
// Gaussian per used cell (mean row and inverse covariance); the score is the
// sum over the used cells of minus the squared Mahalanobis distance of the
// cell's histogram (0 best, more negative worse).
#include <cstdint>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>

#include "fitters/preprocessors/preprocessor_lbph.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

class GaussianDistribution {
 public:
  GaussianDistribution() = default;
  // Fits the samples (at least 3 rows of n >= 2 values).
  explicit GaussianDistribution(const std::vector<cv::Mat>& data);

  // Minus (data - mean) inv_cov (data - mean)^T over the lower triangle.
  float score(const cv::Mat& data) const;

  cv::Mat _mean;
  cv::Mat _inv_cov;
};

class FaceQualityModel {
 public:
  void load(std::ifstream& file);
  void save(std::ofstream& file) const;
  float estimate(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints) const;
  float estimateFromDescriptors(const cv::Mat& descriptors,
                                const std::vector<nyx::preprocessors::LBPHLayoutRecord>& cells) const;
  bool empty() const;
  void train(std::int32_t scales_count, std::int32_t cell_size, std::int32_t cell_begin, std::int32_t cell_end,
             const std::vector<cv::Mat>& images, const std::vector<nyx::fitter::NyxKeyPoints>& keypoints,
             std::int32_t sparse_k, float scale_start, float scale_step);

  std::int32_t sparseK() const { return _sparse_k; }
  const std::vector<GaussianDistribution>& distributions() const { return _distributions; }
  const cv::Ptr<nyx::preprocessors::PreprocessorLBPH>& preprocessor() const { return _preprocessor; }

 private:
  cv::Ptr<nyx::preprocessors::PreprocessorLBPH> _preprocessor;
  std::vector<GaussianDistribution> _distributions;
  std::int32_t _sparse_k = 1;
};
