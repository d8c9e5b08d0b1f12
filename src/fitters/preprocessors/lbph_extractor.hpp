#pragma once
// Local-binary-pattern codes of an 8-bit gray image and their histograms,
// optionally folded onto the 58 uniform patterns plus one bin for the rest.
#include <array>
#include <cstdint>
#include <vector>

#include "fitters/preprocessors/features_extractor.hpp"

namespace nyx {
namespace preprocessors {

class LBPHExtractor : public FeaturesExtractor {
 public:
  explicit LBPHExtractor(bool uniform);

  int binsCount() const { return _bins; }
  // (rows - 2) x (cols - 2) 8-bit map: entry (i, j) is the bin of pixel
  // (i + 1, j + 1).
  cv::Mat computeLbpMap(const cv::Mat& image) const;
  // One histogram per rectangle of the bins of its interior pixels.
  std::vector<std::vector<std::int32_t>> extractHistograms(const cv::Mat& image,
                                                           const std::vector<cv::Rect>& rects) const;
  // 1 x bins int32 histogram of all interior pixels.
  cv::Mat extract(const cv::Mat& image) const override;

 private:
  void checkImage(const cv::Mat& image) const;
  cv::Mat checkedLbpMap(const cv::Mat& image) const;

  bool _uniform;
  std::int32_t _bins;
  std::array<std::int32_t, 256> _lookup{};
};

}  // namespace preprocessors
}  // namespace nyx
