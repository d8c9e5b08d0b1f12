#pragma once
// The LBPH descriptor of a face: for the two eyes, the nose and the mouth,
// aligned gray patches at several scales, and LBP histograms of a grid of
// cells around every landmark of the area, concatenated in one row.
#include <cstdint>
#include <vector>

#include "fitters/preprocessors/i_preprocessor.hpp"
#include "fitters/preprocessors/lbph_extractor.hpp"

namespace nyx {
namespace preprocessors {

class PreprocessorLandmarkBased {
 public:
  virtual ~PreprocessorLandmarkBased();
};

// Where one cell's histogram lies in the descriptor.
struct LBPHLayoutRecord {
  cv::Rect columns;  // (offset, 0, bins, 1)
  std::int32_t area_index = 0;
  std::int32_t scale_index = 0;
  float x = 0;  // cell centre in the area frame / (30 * scale)
  float y = 0;
};

class PreprocessorLBPH : public IPreprocessor, public PreprocessorLandmarkBased {
 public:
  PreprocessorLBPH(bool use_uniform_patterns, bool use_sqrt);
  PreprocessorLBPH(bool use_uniform_patterns, bool use_sqrt, float scale_start, float scale_step,
                   std::int32_t scales_count, std::int32_t cell_size, std::int32_t cell_begin,
                   std::int32_t cell_end);

  using IPreprocessor::preprocess;
  cv::Mat preprocess(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& key_points) const override;

  // One row: float square roots of the counts with use_sqrt, else 8-bit
  // counts. The layout, when given, is cleared and gets one record per cell.
  cv::Mat computeHistograms(const imaget::ImagePtr& source, const nyx::fitter::NyxKeyPoints& key_points,
                            std::vector<LBPHLayoutRecord>* layout = nullptr) const;

  void save(std::ofstream& file) const override;
  // Reads the full record or the short form; on any failure the preprocessor
  // stays as it was.
  void load(std::ifstream& file) override;

  // The size factor f of an area of the layout for points_count points.
  static float areaSizeFactor(int points_count, int area_index);

  bool useUniformPatterns() const { return _use_uniform_patterns; }
  bool useSqrt() const { return _use_sqrt; }
  float scaleStart() const { return _scale_start; }
  float scaleStep() const { return _scale_step; }
  std::int32_t scalesCount() const { return _scales_count; }
  std::int32_t cellSize() const { return _cell_size; }
  std::int32_t cellBegin() const { return _cell_begin; }
  std::int32_t cellEnd() const { return _cell_end; }
  const cv::Ptr<LBPHExtractor>& extractor() const { return _extractor; }

 private:
  cv::Ptr<LBPHExtractor> _extractor;
  bool _use_sqrt;
  bool _use_uniform_patterns;
  float _scale_start = 1.0f;
  float _scale_step = 0.8f;
  std::int32_t _scales_count = 5;
  std::int32_t _cell_size = 10;
  std::int32_t _cell_begin = -2;
  std::int32_t _cell_end = 2;
};

}  // namespace preprocessors
}  // namespace nyx
