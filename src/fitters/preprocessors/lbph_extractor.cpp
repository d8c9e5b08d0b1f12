/*
 * Computes 8-neighbour local binary pattern codes for a gray image and counts them into
 * histograms, either over the whole interior or per rectangle. The constructor fixes the bin
 * mapping once: raw codes use 256 bins, and uniform mode uses 59 through a lookup table.
 * computeLbpMap writes the bin number directly, so the histogram loops only index by the map's
 * bytes.
 */
#include "fitters/preprocessors/lbph_extractor.hpp"

#include <cstdint>

#include "utils/error.hpp"

namespace nyx {
namespace preprocessors {

LBPHExtractor::LBPHExtractor(bool uniform) : _uniform(uniform), _bins(uniform ? 59 : 256) {
  if (!uniform) return;
  // Codes with at most two circular bit changes get bins 1 to 58 in ascending code order, and all
  // other codes share bin 0, so next_bin ends at 59, matching _bins. Codes 0 and 255 have no
  // changes and get bins 1 and 58.
  std::int32_t next_bin = 1;
  for (int code = 0; code < 256; ++code) {
    int transitions = 0;
    for (int j = 0; j < 8; ++j) {
      // (j + 1) % 8 wraps bit 7 back to bit 0, so the count is circular.
      if (((code >> j) & 1) != ((code >> ((j + 1) % 8)) & 1)) ++transitions;
    }
    _lookup[code] = transitions > 2 ? 0 : next_bin++;
  }
}

void LBPHExtractor::checkImage(const cv::Mat& image) const {
  NYX_ASSERT_T(!image.empty(), "!image.empty()", 0x00000000);
  NYX_ASSERT_T(image.type() == CV_8UC1, "image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0x00000000);
  // Needs at least 3 x 3 so the map has one entry.
  NYX_ASSERT(image.rows >= 3, 0x00000000);
  NYX_ASSERT(image.cols >= 3, 0x00000000);
}

cv::Mat LBPHExtractor::computeLbpMap(const cv::Mat& image) const {
  checkImage(image);
  cv::Mat lbp_map(image.rows - 2, image.cols - 2, CV_8UC1);
  for (int r = 1; r < image.rows - 1; ++r) {
    const std::uint8_t* up = image.ptr<std::uint8_t>(r - 1);
    const std::uint8_t* mid = image.ptr<std::uint8_t>(r);
    const std::uint8_t* down = image.ptr<std::uint8_t>(r + 1);
    std::uint8_t* out = lbp_map.ptr<std::uint8_t>(r - 1);
    for (int x = 1; x < image.cols - 1; ++x) {
      const std::uint8_t v = mid[x];
      // A neighbour strictly brighter than the centre sets its bit, going clockwise from top-left
      // (1) through top, top-right, right, bottom-right, bottom and bottom-left to left (128); a
      // flat patch gives code 0.
      const int code = (up[x - 1] > v ? 1 : 0) | (up[x] > v ? 2 : 0) | (up[x + 1] > v ? 4 : 0) |
                       (mid[x + 1] > v ? 8 : 0) | (down[x + 1] > v ? 16 : 0) | (down[x] > v ? 32 : 0) |
                       (down[x - 1] > v ? 64 : 0) | (mid[x - 1] > v ? 128 : 0);
      out[x - 1] = static_cast<std::uint8_t>(_uniform ? _lookup[code] : code);
    }
  }
  return lbp_map;
}

cv::Mat LBPHExtractor::checkedLbpMap(const cv::Mat& image) const {
  checkImage(image);
  cv::Mat lbp_map = computeLbpMap(image);
  NYX_ASSERT(!lbp_map.empty(), 0x00000000);
  NYX_ASSERT(lbp_map.rows == image.rows - 2, 0x00000000);
  NYX_ASSERT(lbp_map.cols == image.cols - 2, 0x00000000);
  return lbp_map;
}

std::vector<std::vector<std::int32_t>> LBPHExtractor::extractHistograms(const cv::Mat& image,
                                                                        const std::vector<cv::Rect>& rects) const {
  const cv::Mat lbp_map = checkedLbpMap(image);
  std::vector<std::vector<std::int32_t>> histograms;
  histograms.reserve(rects.size());
  for (const cv::Rect& rect : rects) {
    NYX_ASSERT(rect.x >= 0, 0x00000000);
    NYX_ASSERT(rect.y >= 0, 0x00000000);
    // Sums in 64 bits: a width near the int32 limit must not wrap past the check.
    NYX_ASSERT_T(static_cast<std::int64_t>(rect.x) + rect.width <= image.cols, "rect.x + rect.width <= image.cols",
                 0x00000000);
    NYX_ASSERT_T(static_cast<std::int64_t>(rect.y) + rect.height <= image.rows,
                 "rect.y + rect.height <= image.rows", 0x00000000);
    std::vector<std::int32_t> histogram(static_cast<std::size_t>(_bins), 0);
    // Map entry (i, j) belongs to image pixel (i + 1, j + 1), so rows rect.y to rect.y + height -
    // 3 cover the rectangle minus its one-pixel border: a rectangle F + 2 wide contributes F
    // columns. The bounds checks above keep these indices inside the map, and a rectangle under 3
    // pixels wide or high yields an all-zero histogram.
    const std::int64_t last_row = static_cast<std::int64_t>(rect.y) + rect.height - 3;
    const std::int64_t last_col = static_cast<std::int64_t>(rect.x) + rect.width - 3;
    for (std::int64_t i = rect.y; i <= last_row; ++i) {
      const std::uint8_t* row = lbp_map.ptr<std::uint8_t>(static_cast<int>(i));
      for (std::int64_t j = rect.x; j <= last_col; ++j) ++histogram[row[j]];
    }
    histograms.push_back(std::move(histogram));
  }
  return histograms;
}

cv::Mat LBPHExtractor::extract(const cv::Mat& image) const {
  const cv::Mat lbp_map = checkedLbpMap(image);
  cv::Mat histogram = cv::Mat::zeros(1, _bins, CV_32SC1);
  std::int32_t* bins = histogram.ptr<std::int32_t>(0);
  for (int i = 0; i < lbp_map.rows; ++i) {
    const std::uint8_t* row = lbp_map.ptr<std::uint8_t>(i);
    for (int j = 0; j < lbp_map.cols; ++j) ++bins[row[j]];
  }
  return histogram;
}

}  // namespace preprocessors
}  // namespace nyx
