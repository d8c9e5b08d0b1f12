/*
 * Turns facial landmarks into an LBP histogram descriptor. The landmark count selects a layout of
 * up to four areas. For each area and each scale, a similarity built from the area's two anchor
 * landmarks warps the image into a patch, and a square grid of cells is placed around every
 * landmark of the area. The per-cell histograms from LBPHExtractor are written in order into one
 * row, optionally with a record per cell telling where its columns sit. save and load handle the
 * settings as a labelled binary record, and load rebuilds the extractor so its bin count follows
 * the loaded flag.
 */
#include "fitters/preprocessors/preprocessor_lbph.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/similarity_transform.hpp"

namespace nyx {
namespace preprocessors {

namespace {

// a and b index the anchor landmarks, f times the scale is the distance between the anchors'
// targets, and points lists the landmarks that get cell grids.
struct Area {
  int a;
  int b;
  int f;
  std::vector<int> points;
};

struct LandmarkLayout {
  int points_count;
  int areas_count;
  Area areas[4];
};

// Layouts are matched by exact landmark count; every index in a layout must be below that count
// because points is indexed directly.
const LandmarkLayout kLayouts[] = {
    {31, 4, {{11, 14, 30, {11, 14, 12, 15, 0, 1, 2}}, {17, 20, 30, {17, 20, 19, 22, 3, 4, 5}},
             {8, 10, 25, {8, 9, 10, 7}}, {23, 25, 50, {23, 25, 24, 26}}}},
    {47, 4, {{8, 10, 30, {8, 10, 12, 13, 0, 2, 4, 5}}, {11, 9, 30, {9, 11, 14, 15, 1, 3, 6, 7}},
             {18, 19, 25, {18, 19, 20, 21}}, {22, 23, 50, {22, 23, 25, 34}}}},
    {21, 4, {{6, 8, 30, {6, 7, 8, 0, 1, 2}}, {9, 11, 30, {9, 10, 11, 3, 4, 5}}, {13, 15, 25, {13, 14, 15}},
             {17, 19, 50, {17, 18, 19}}}},
    {470, 4, {{33, 133, 30, {33, 468, 133, 70, 105, 107}}, {263, 362, 30, {263, 469, 362, 300, 334, 336}},
              {218, 294, 25, {218, 1, 294}}, {78, 308, 50, {78, 14, 308}}}},
};

// Returned for unknown counts. It has zero areas, which computeHistograms rejects with 0xcd304289
// and areaSizeFactor with 0xc4864e2d.
const LandmarkLayout kNoLayout{0, 0, {}};

const LandmarkLayout& layoutFor(int points_count) {
  for (const LandmarkLayout& ld : kLayouts)
    if (ld.points_count == points_count) return ld;
  return kNoLayout;
}

cv::Matx23f areaTransform(const LandmarkLayout& ld, int area_index, const std::vector<cv::Point2d>& points,
                          float scale) {
  NYX_ASSERT(area_index >= 0 && area_index < ld.areas_count, 0xa14983d6);
  const Area& area = ld.areas[area_index];
  const cv::Point2f a(static_cast<float>(points[area.a].x), static_cast<float>(points[area.a].y));
  const cv::Point2f b(static_cast<float>(points[area.b].x), static_cast<float>(points[area.b].y));
  // The anchors and the targets (-half, 0) and (half, 0) define the similarity; with f 30 and
  // scale 1 the targets are 30 apart.
  const float half = static_cast<float>(area.f) * scale * 0.5f;
  return similarityTransformBy2Points(a, b, cv::Point2d(-half, 0), cv::Point2d(half, 0));
}

std::vector<cv::Point2f> areaPoints(const LandmarkLayout& ld, int area_index, const std::vector<cv::Point2d>& points) {
  NYX_ASSERT(area_index >= 0 && area_index < ld.areas_count, 0x0dc061b7);
  std::vector<cv::Point2f> result;
  for (int index : ld.areas[area_index].points)
    result.emplace_back(static_cast<float>(points[index].x), static_cast<float>(points[index].y));
  return result;
}

// Mapped landmarks farther than this from the anchors' midpoint (in patch
// pixels) would ask for patches of gigabytes.
constexpr double kMaxPatchCoordinate = 32768.0;

// Patch sides beyond this are refused before any allocation.
constexpr std::int64_t kMaxPatchSide = 1 << 17;

// Record labels checked by load: the full record carries every setting, the short one only the two
// flags.
constexpr std::uint32_t kFullStartLabel = 0x16ed03e8;
constexpr std::uint32_t kFullEndLabel = 0x0e5d4c85;
constexpr std::uint32_t kShortStartLabel = 0xe8a98b87;
constexpr std::uint32_t kShortEndLabel = 0x3ff09607;

}  // namespace

PreprocessorLandmarkBased::~PreprocessorLandmarkBased() = default;

// In this form the scale and cell settings keep their declared defaults.
PreprocessorLBPH::PreprocessorLBPH(bool use_uniform_patterns, bool use_sqrt)
    : _extractor(cv::makePtr<LBPHExtractor>(use_uniform_patterns)),
      _use_sqrt(use_sqrt),
      _use_uniform_patterns(use_uniform_patterns) {}

PreprocessorLBPH::PreprocessorLBPH(bool use_uniform_patterns, bool use_sqrt, float scale_start, float scale_step,
                                   std::int32_t scales_count, std::int32_t cell_size, std::int32_t cell_begin,
                                   std::int32_t cell_end)
    : _extractor(cv::makePtr<LBPHExtractor>(use_uniform_patterns)),
      _use_sqrt(use_sqrt),
      _use_uniform_patterns(use_uniform_patterns),
      _scale_start(scale_start),
      _scale_step(scale_step),
      _scales_count(scales_count),
      _cell_size(cell_size),
      _cell_begin(cell_begin),
      _cell_end(cell_end) {}

float PreprocessorLBPH::areaSizeFactor(int points_count, int area_index) {
  const LandmarkLayout& ld = layoutFor(points_count);
  NYX_ASSERT(area_index >= 0 && area_index < ld.areas_count, 0xc4864e2d);
  return static_cast<float>(ld.areas[area_index].f);
}

cv::Mat PreprocessorLBPH::preprocess(const imaget::ImagePtr& image,
                                     const nyx::fitter::NyxKeyPoints& key_points) const {
  return computeHistograms(image, key_points, nullptr);
}

cv::Mat PreprocessorLBPH::computeHistograms(const imaget::ImagePtr& source,
                                            const nyx::fitter::NyxKeyPoints& key_points,
                                            std::vector<LBPHLayoutRecord>* layout) const {
  NYX_ASSERT(source, 0x00000000);
  const std::vector<cv::Point2d> points = key_points.getPoints2D();
  const LandmarkLayout& ld = layoutFor(static_cast<int>(points.size()));
  const int areas_count = ld.areas_count;
  NYX_ASSERT(areas_count > 0, 0xcd304289);
  if (layout) layout->clear();

  // base_points sums the landmarks over all areas and sizes the row together with bins, scales and
  // the cell grid. Example: 59 bins, the 31-point layout (7 + 7 + 4 + 4 = 22 landmarks), 2 scales
  // and cells -1 to 1 (grid 2) give 59 * 22 * 2 * 4 = 10384 columns.
  int base_points = 0;
  for (int a = 0; a < areas_count; ++a) base_points += static_cast<int>(ld.areas[a].points.size());
  const int bins = _extractor->binsCount();
  const std::int64_t grid = static_cast<std::int64_t>(_cell_end) - _cell_begin;
  // The row length comes from the loaded record: refuse what no int32 column
  // count can hold before allocating.
  const std::int64_t result_size =
      static_cast<std::int64_t>(bins) * base_points * std::max<std::int64_t>(_scales_count, 0) * grid * grid;
  // A negative scale count counts as zero in the product and is then rejected here.
  NYX_ASSERT_T(_scales_count >= 0 && grid <= 65536 && result_size <= INT_MAX,
               "result_size >= 0 && result_size <= INT_MAX", 0x5b2e91c4);
  cv::Mat result(1, static_cast<int>(result_size), _use_sqrt ? CV_32FC1 : CV_8UC1);
  std::int64_t result_idx = 0;

  // Scale j is _scale_start times _scale_step to the power j; s is updated at the end of each
  // pass.
  const std::int64_t F = _cell_size;
  for (int a = 0; a < areas_count; ++a) {
    float s = _scale_start;
    for (int j = 0; j < _scales_count; ++j) {
      cv::Matx23f m = areaTransform(ld, a, points, s);
      const std::vector<cv::Point2f> area_points = areaPoints(ld, a, points);
      const float scale30 = 30.0f * s;

      std::vector<cv::Rect> rects;
      std::vector<LBPHLayoutRecord> batch;
      std::int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
      std::vector<std::int64_t> cell_x, cell_y;
      // Each area landmark is mapped into the area frame and rounded to the nearest pixel. A
      // result beyond kMaxPatchCoordinate fails with 0x7c1d53a2 before any patch size is computed.
      for (const cv::Point2f& p : area_points) {
        const float x = m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2);
        const float y = m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2);
        const double fx = std::floor(static_cast<double>(x) + 0.5);
        const double fy = std::floor(static_cast<double>(y) + 0.5);
        NYX_ASSERT_T(std::fabs(fx) <= kMaxPatchCoordinate && std::fabs(fy) <= kMaxPatchCoordinate,
                     "std::fabs(rx) <= 32768 && std::fabs(ry) <= 32768", 0x7c1d53a2);
        const std::int64_t rx = static_cast<std::int64_t>(fx);
        const std::int64_t ry = static_cast<std::int64_t>(fy);
        for (std::int64_t k = _cell_begin; k < _cell_end; ++k) {
          for (std::int64_t c = _cell_begin; c < _cell_end; ++c) {
            // Cell (k, c) covers F x F pixels starting at (rx + c * F, ry + k * F), plus a
            // one-pixel border all round that extractHistograms drops; max_x and max_y track the
            // last border pixel. The extents start at 0, so the patch always contains the frame
            // origin.
            const std::int64_t cx = rx + c * F - 1;
            const std::int64_t cy = ry + k * F - 1;
            cell_x.push_back(cx);
            cell_y.push_back(cy);
            min_x = std::min(min_x, cx);
            min_y = std::min(min_y, cy);
            max_x = std::max(max_x, rx + (c + 1) * F);
            max_y = std::max(max_y, ry + (k + 1) * F);
            if (layout) {
              LBPHLayoutRecord record;
              record.area_index = a;
              record.scale_index = j;
              // The cell centre in area-frame coordinates, taken from the unrounded landmark
              // position and divided by 30 * s.
              record.x = static_cast<float>(((static_cast<double>(c) + 0.5) * static_cast<double>(F) + x) / scale30);
              record.y = static_cast<float>(((static_cast<double>(k) + 0.5) * static_cast<double>(F) + y) / scale30);
              batch.push_back(record);
            }
          }
        }
      }
      // The inclusive span max - min + 1 rounded up to an even size: spans of 11 and 12 pixels
      // both give 12.
      const std::int64_t width = (max_x - min_x + 2) & ~static_cast<std::int64_t>(1);
      const std::int64_t height = (max_y - min_y + 2) & ~static_cast<std::int64_t>(1);
      NYX_ASSERT_T(width <= kMaxPatchSide && height <= kMaxPatchSide && F + 2 <= kMaxPatchSide,
                   "dst_size.width <= 131072 && dst_size.height <= 131072", 0x3e86fa1b);
      // Moving the translation by the minima makes the patch start at the most negative cell
      // corner; the rectangles are shifted the same way so they stay aligned with the warped
      // pixels.
      m(0, 2) -= static_cast<float>(min_x);
      m(1, 2) -= static_cast<float>(min_y);
      rects.reserve(cell_x.size());
      for (std::size_t i = 0; i < cell_x.size(); ++i)
        rects.emplace_back(static_cast<int>(cell_x[i] - min_x), static_cast<int>(cell_y[i] - min_y),
                           static_cast<int>(F + 2), static_cast<int>(F + 2));
      const cv::Size dst_size(static_cast<int>(width), static_cast<int>(height));

      // cv::BORDER_CONSTANT with value 0 is passed as the border handling for pixels outside the
      // source.
      const imaget::ImagePtr warped = imaget::warpAffineImage(true, source, m, dst_size, false, 1 /* bilinear */,
                                                              cv::BORDER_CONSTANT, cv::Scalar::all(0));
      const cv::Mat dst = warped->getGray();
      NYX_ASSERT(!dst.empty(), 0x00000000);
      NYX_ASSERT_T(dst.type() == CV_8UC1, "dst.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0x00000000);
      NYX_ASSERT(dst.size() == dst_size, 0x00000000);

      const std::vector<std::vector<std::int32_t>> histograms = _extractor->extractHistograms(dst, rects);
      NYX_ASSERT(histograms.size() == rects.size(), 0x00000000);
      // batch was filled in the same landmark, row, column order as rects, so batch[h] describes
      // histograms[h]; its columns are the bins-wide span starting at the current row position.
      for (std::size_t h = 0; h < histograms.size(); ++h) {
        if (layout) batch[h].columns = cv::Rect(static_cast<int>(result_idx), 0, bins, 1);
        for (const std::int32_t value : histograms[h]) {
          // Each count must fit 0..255 because of the 8-bit output; in square-root mode the values
          // are written as floats instead.
          NYX_ASSERT(value >= 0 && value < 256, 0x00000000);
          NYX_ASSERT_T(result_idx < result_size, "result_size == result_idx", 0x00000000);
          if (_use_sqrt)
            result.at<float>(0, static_cast<int>(result_idx)) = std::sqrt(static_cast<float>(value));
          else
            result.at<std::uint8_t>(0, static_cast<int>(result_idx)) = static_cast<std::uint8_t>(value);
          ++result_idx;
        }
      }
      if (layout) layout->insert(layout->end(), batch.begin(), batch.end());
      s = s * _scale_step;
    }
  }
  // Every column must have been written exactly once.
  NYX_ASSERT(result_size == result_idx, 0x00000000);
  return result;
}

void PreprocessorLBPH::save(std::ofstream& file) const {
  NYX_ASSERT(file.is_open() && file.good(), 0x00000000);
  using namespace nyx::utils::binaryio;
  // The fields are written in the same order load reads them after the full label.
  saveIntBin(static_cast<std::int32_t>(kFullStartLabel), file);
  saveIntBin(_use_uniform_patterns ? 1 : 0, file);
  saveIntBin(_use_sqrt ? 1 : 0, file);
  saveFloatBin(_scale_start, file);
  saveFloatBin(_scale_step, file);
  saveIntBin(_scales_count, file);
  saveIntBin(_cell_size, file);
  saveIntBin(_cell_begin, file);
  saveIntBin(_cell_end, file);
  saveIntBin(static_cast<std::int32_t>(kFullEndLabel), file);
}

void PreprocessorLBPH::load(std::ifstream& file) {
  NYX_ASSERT(file.is_open() && file.good(), 0x00000000);
  using namespace nyx::utils::binaryio;
  // Read into a copy: the fields and the extractor change only when the
  // whole record is read.
  PreprocessorLBPH loaded(false, false);
  // A short record sets only the two flags; the scale and cell settings keep the values the
  // two-flag constructor gave the copy, and those then replace the current ones.
  const std::uint32_t start_label = static_cast<std::uint32_t>(loadIntBin(file));
  if (start_label == kFullStartLabel) {
    loaded._use_uniform_patterns = loadIntBin(file) != 0;
    loaded._use_sqrt = loadIntBin(file) != 0;
    loaded._scale_start = loadFloatBin(file);
    loaded._scale_step = loadFloatBin(file);
    loaded._scales_count = loadIntBin(file);
    loaded._cell_size = loadIntBin(file);
    loaded._cell_begin = loadIntBin(file);
    loaded._cell_end = loadIntBin(file);
    NYX_ASSERT_T(static_cast<std::uint32_t>(loadIntBin(file)) == kFullEndLabel,
                 "nyx::utils::binaryio::loadIntBin(file) == 0x0e5d4c85", 0x00000000);
  } else if (start_label == kShortStartLabel) {
    loaded._use_uniform_patterns = loadIntBin(file) != 0;
    loaded._use_sqrt = loadIntBin(file) != 0;
    NYX_ASSERT_T(static_cast<std::uint32_t>(loadIntBin(file)) == kShortEndLabel,
                 "nyx::utils::binaryio::loadIntBin(file) == 0x3ff09607", 0x00000000);
  } else {
    // Any other label fails before *this changes.
    NYX_ASSERT_T(false, "start_label == 0x16ed03e8", 0x00000000);
  }
  // The extractor is rebuilt because its bin count and lookup depend on the loaded pattern flag.
  loaded._extractor = cv::makePtr<LBPHExtractor>(loaded._use_uniform_patterns);
  _extractor = loaded._extractor;
  _use_sqrt = loaded._use_sqrt;
  _use_uniform_patterns = loaded._use_uniform_patterns;
  _scale_start = loaded._scale_start;
  _scale_step = loaded._scale_step;
  _scales_count = loaded._scales_count;
  _cell_size = loaded._cell_size;
  _cell_begin = loaded._cell_begin;
  _cell_end = loaded._cell_end;
}

}  // namespace preprocessors
}  // namespace nyx
