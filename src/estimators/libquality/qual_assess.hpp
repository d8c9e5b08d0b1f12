#pragma once
// The random-tree quality assessor: six image measures of a face and of a
// context region around it, lighting classified by random trees trained at
// construction from the model folder's "Train.txt", and fixed thresholds for
// the noise, blur and flare grades. Grades run from 1 (good) to 5 (bad); 0
// marks a measure that is not a number.
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

namespace nyx {

struct QualAssessResult {
  std::int32_t total;
  std::int32_t lighting;
  std::int32_t noise;
  std::int32_t blur;
  std::int32_t flare;
  double mirrorSymmetry;
  double histogramMean;
  double histogramStd;
  double noiseSigma;
  double focusScore;
  double bandSimilarity;
};

class QualAssess {
 public:
  // Trains the trees from folder + "/Train.txt"; std::logic_error on failure.
  explicit QualAssess(const std::string& folder);
  ~QualAssess();
  QualAssess(const QualAssess&) = delete;
  QualAssess& operator=(const QualAssess&) = delete;

  bool empty() const { return notTrained; }

  // Grades the face of box (wholly inside the image) in an 8-bit grey or BGR
  // image, the face resized to size when it has an area. False (record
  // zeroed) for unusable input or a total grade of 0.
  bool assess(const cv::Mat& image, const cv::Rect& box, const cv::Size& size, QualAssessResult* result) const;
  // The total grade of a face and its context image (0 when not trained).
  std::int32_t assess(const cv::Mat& context, const cv::Mat& face) const;

  // features: 1 x 6 floats (mirror symmetry, histogram mean, histogram std,
  // noise sigma, focus score, band similarity). Returns the total grade.
  std::int32_t grade(const cv::Mat& features, QualAssessResult* result) const;

  // The values of a text file of space-separated rows, one row per newline
  // (a last line without one is dropped); empty when the file does not open
  // or cannot hold the matrix its line and column counts announce.
  static cv::Mat readTextMatrix(const std::string& file);

 private:
  bool train(const std::string& folder);

  cv::Ptr<cv::ml::RTrees> trees;
  bool notTrained = true;
};

}  // namespace nyx
