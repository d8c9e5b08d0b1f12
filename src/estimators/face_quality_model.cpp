/*
 * Scores face quality from LBP histograms. A preprocessor cuts the face into cells around the
 * landmarks and gives one histogram per cell; every _sparse_k-th cell is scored against its own
 * Gaussian, and the scores are summed. load and save move the preprocessor and the Gaussians
 * through a binary stream framed by start and end labels, and train builds both from images with
 * landmarks. estimate runs the preprocessor and then estimateFromDescriptors, which requires the
 * number of used cells to match the number of stored Gaussians.
 */
#include "estimators/face_quality_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/binary_io.hpp"
#include "utils/error.hpp"

using nyx::preprocessors::LBPHLayoutRecord;
using nyx::preprocessors::PreprocessorLBPH;
using nyx::utils::binaryio::loadIntBin;
using nyx::utils::binaryio::loadMatBin;
using nyx::utils::binaryio::saveIntBin;
using nyx::utils::binaryio::saveMatBin;

namespace {

// Start and end labels of the two stream formats. The short format implies a sparse_k of 1 and
// does not store it; the full format stores it right after the start label. Each end label must
// match its start label.
constexpr std::uint32_t kShortStart = 0x8e6ad96a, kFullStart = 0x14e2e7dd;
constexpr std::uint32_t kShortEnd = 0x25c82f78, kFullEnd = 0xd4c14b24;
// The most base points of a landmark set the preprocessor accepts.
constexpr std::int64_t kMostBasePoints = 24;

// Reads one matrix record that must be empty or of `rows` x `cols`; the
// shape is checked before anything is allocated. 64-bit elements become
// 32-bit floats.
void loadShapedMat(std::ifstream& file, cv::Mat& matrix, int rows, int cols) {
  const std::streampos start = file.tellg();
  const std::int32_t r = loadIntBin(file);
  const std::int32_t c = loadIntBin(file);
  if (r == 0 && c == 0) {
    matrix.release();
    return;
  }
  if (!(r == rows && c == cols))
    throw NYX_FAIL_D(0x6f49b2d3, "face quality model: matrix of " << r << " x " << c << " where " << rows << " x "
                                                                    << cols << " is expected");
  // Rewound to the record's start, so loadMatBin reads the counts again along with the data.
  file.seekg(start);
  loadMatBin(matrix, file);
  if (matrix.type() != CV_32FC1) matrix.convertTo(matrix, CV_32F);
}

}  // namespace

GaussianDistribution::GaussianDistribution(const std::vector<cv::Mat>& data) {
  // At least 3 samples of at least 2 values each are needed, and every row must have the first
  // row's width.
  NYX_ASSERT(data.size() > 2, 0x00000000);
  const int n = data[0].cols;
  NYX_ASSERT(n > 1, 0x00000000);
  cv::Mat sum = cv::Mat::zeros(1, n, CV_32F);
  std::vector<cv::Mat> rows;
  for (std::size_t i = 0; i < data.size(); ++i) {
    NYX_ASSERT(data[i].rows == 1 && data[i].cols == n, 0x00000000);
    cv::Mat row;
    data[i].convertTo(row, CV_32F);
    sum += row;
    rows.push_back(row);
  }
  // The mean is the sum times 1 / count, taken in double before it is narrowed to float.
  const double inv_count = 1.0 / static_cast<double>(data.size());
  _mean.create(1, n, CV_32F);
  for (int c = 0; c < n; ++c)
    _mean.at<float>(0, c) = static_cast<float>(static_cast<double>(sum.at<float>(0, c)) * inv_count);
  cv::Mat cov = cv::Mat::zeros(n, n, CV_32F);
  const float* m = _mean.ptr<float>(0);
  for (const cv::Mat& x : rows) {
    const float* v = x.ptr<float>(0);
    for (int r = 0; r < n; ++r) {
      float* out = cov.ptr<float>(r);
      // Only the lower triangle (c <= r) is accumulated; the upper half is copied from it after
      // scaling.
      for (int c = 0; c <= r; ++c) out[c] = std::fma(v[r] - m[r], v[c] - m[c], out[c]);
    }
  }
  // Scaled by the descriptor length (stored models depend on it).
  cov *= 1.0 / static_cast<double>(n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < r; ++c) cov.at<float>(c, r) = cov.at<float>(r, c);
  // LU inversion; the result is forced to float so that score can read it as float rows.
  cv::invert(cov, _inv_cov, cv::DECOMP_LU);
  _inv_cov.convertTo(_inv_cov, CV_32F);
  NYX_ASSERT(_inv_cov.rows == n, 0x00000000);
  NYX_ASSERT(_inv_cov.cols == n, 0x00000000);
}

float GaussianDistribution::score(const cv::Mat& data) const {
  const int n = _mean.cols;
  NYX_ASSERT(data.rows == 1 && data.cols == n, 0x00000000);
  NYX_ASSERT(_mean.rows == 1 && _mean.cols == n, 0x00000000);
  NYX_ASSERT(_inv_cov.rows == n && _inv_cov.cols == n, 0x00000000);
  NYX_ASSERT_T(data.type() == CV_32FC1 && _mean.type() == CV_32FC1 && _inv_cov.type() == CV_32FC1,
               "data.type() == CV_32FC1 && _mean.type() == CV_32FC1 && _inv_cov.type() == CV_32FC1", 0x00000000);
  std::vector<float> d(static_cast<std::size_t>(n));
  const float* x = data.ptr<float>(0);
  const float* m = _mean.ptr<float>(0);
  for (int i = 0; i < n; ++i) d[i] = x[i] - m[i];
  float s = 0.f;
  // Reads only the lower triangle of _inv_cov and counts each off-diagonal term twice. For n = 2
  // it gives s = -(a00 d0^2 + 2 a10 d0 d1 + a11 d1^2): 0 at the mean and more negative farther
  // from it.
  for (int j = 0; j < n; ++j) {
    const float* row = _inv_cov.ptr<float>(j);
    for (int k = 0; k < j; ++k) s = std::fma(-row[k], (d[j] + d[j]) * d[k], s);
    s = std::fma(-row[j], d[j] * d[j], s);
  }
  return s;
}

// Scoring and saving both require a model that is not empty.
bool FaceQualityModel::empty() const { return !_preprocessor || _distributions.empty(); }

void FaceQualityModel::load(std::ifstream& file) {
  NYX_ASSERT(file.is_open() && file.good(), 0x00000000);
  const std::uint32_t start_label = static_cast<std::uint32_t>(loadIntBin(file));
  NYX_ASSERT(start_label == 0x8e6ad96a || start_label == 0x14e2e7dd, 0x00000000);
  _sparse_k = start_label == kShortStart ? 1 : loadIntBin(file);
  _preprocessor = cv::makePtr<PreprocessorLBPH>(true, true);
  _preprocessor->load(file);
  const std::int32_t n = loadIntBin(file);
  const std::int64_t grid = static_cast<std::int64_t>(_preprocessor->cellEnd()) - _preprocessor->cellBegin();
  // The cell count a preprocessor of any grid can give, saturated at the
  // int64 maximum (a grid read from the file may span the whole int32 range).
  std::int64_t most_cells = 0;
  // The bound is 24 * scales * grid * grid, with each product checked for overflow; 3 scales and a
  // grid of 8 give 4608. A negative count, or one above the bound, fails before any distribution
  // is read.
  if (__builtin_mul_overflow(kMostBasePoints, static_cast<std::int64_t>(_preprocessor->scalesCount()), &most_cells) ||
      __builtin_mul_overflow(most_cells, grid, &most_cells) || __builtin_mul_overflow(most_cells, grid, &most_cells))
    most_cells = std::numeric_limits<std::int64_t>::max();
  if (!(n >= 0 && n <= most_cells))
    throw NYX_FAIL_D(0x2c7e58a1, "face quality model: " << n << " distributions where at most " << most_cells
                                                        << " cells exist");
  // Each mean must be 1 x bins and each inverse covariance bins x bins.
  const int bins = _preprocessor->useUniformPatterns() ? 59 : 256;
  // Read one distribution at a time: a count the file does not hold ends at
  // its end instead of sizing the table first.
  _distributions.clear();
  _distributions.reserve(static_cast<std::size_t>(std::min<std::int32_t>(n, 4096)));
  for (std::int32_t i = 0; i < n; ++i) {
    GaussianDistribution d;
    loadShapedMat(file, d._mean, 1, bins);
    loadShapedMat(file, d._inv_cov, bins, bins);
    _distributions.push_back(std::move(d));
  }
  // The end label is read after the last distribution and must belong to the same format as the
  // start label.
  if (start_label == kShortStart)
    NYX_ASSERT_T(static_cast<std::uint32_t>(loadIntBin(file)) == kShortEnd,
                 "nyx::utils::binaryio::loadIntBin(file) == 0x25c82f78", 0x00000000);
  else
    NYX_ASSERT_T(static_cast<std::uint32_t>(loadIntBin(file)) == kFullEnd,
                 "nyx::utils::binaryio::loadIntBin(file) == 0xd4c14b24", 0x00000000);
}

void FaceQualityModel::save(std::ofstream& file) const {
  NYX_ASSERT(!empty(), 0x00000000);
  NYX_ASSERT(file.is_open() && file.good(), 0x00000000);
  // Always writes the full format, so a model loaded from a short stream is saved with its
  // sparse_k written out.
  saveIntBin(static_cast<std::int32_t>(kFullStart), file);
  saveIntBin(_sparse_k, file);
  _preprocessor->save(file);
  saveIntBin(static_cast<std::int32_t>(_distributions.size()), file);
  for (const GaussianDistribution& d : _distributions) {
    saveMatBin(d._mean, file);
    saveMatBin(d._inv_cov, file);
  }
  saveIntBin(static_cast<std::int32_t>(kFullEnd), file);
}

float FaceQualityModel::estimateFromDescriptors(const cv::Mat& descriptors,
                                                const std::vector<LBPHLayoutRecord>& cells) const {
  NYX_ASSERT(!empty(), 0x00000000);
  const std::vector<LBPHLayoutRecord>& descs = cells;
  // Every _sparse_k-th cell is used: with 12 cells and _sparse_k 3, k is 4, and cells 0, 3, 6 and
  // 9 are scored by distributions 0 to 3. A _sparse_k of 0 or below gives k = 0.
  const std::size_t k = _sparse_k > 0 ? descs.size() / static_cast<std::size_t>(_sparse_k) : 0;
  NYX_ASSERT_T(k == _distributions.size(), "descs.size() / _sparse_k == _distributions.size()", 0x00000000);
  const cv::Rect whole(0, 0, descriptors.cols, descriptors.rows);
  float sum = 0.f;
  for (std::size_t i = 0; i < k; ++i) {
    const cv::Rect span = descs[i * static_cast<std::size_t>(_sparse_k)].columns;
    // A cell's columns must lie inside the descriptor matrix before the view is taken.
    NYX_ASSERT_T((span & whole) == span, "cell span inside the descriptor row", 0x00000000);
    cv::Mat view = descriptors(span);
    // A view that is not float is converted into a new matrix; a float view stays a window into
    // the descriptors.
    if (view.type() != CV_32FC1) view.convertTo(view, CV_32F);
    sum += _distributions[i].score(view);
  }
  return sum;
}

float FaceQualityModel::estimate(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints) const {
  NYX_ASSERT(!empty(), 0x00000000);
  std::vector<LBPHLayoutRecord> cells;
  // The preprocessor fills cells with one layout record per cell, each giving that cell's column
  // span in the descriptor row.
  const cv::Mat descriptors = _preprocessor->computeHistograms(image, keypoints, &cells);
  return estimateFromDescriptors(descriptors, cells);
}

void FaceQualityModel::train(std::int32_t scales_count, std::int32_t cell_size, std::int32_t cell_begin,
                             std::int32_t cell_end, const std::vector<cv::Mat>& images,
                             const std::vector<nyx::fitter::NyxKeyPoints>& keypoints, std::int32_t sparse_k,
                             float scale_start, float scale_step) {
  NYX_ASSERT(images.size() > 2, 0x00000000);
  NYX_ASSERT(keypoints.size() == images.size(), 0x00000000);
  _sparse_k = sparse_k;
  // Replaces any earlier preprocessor and Gaussians.
  _preprocessor = cv::makePtr<PreprocessorLBPH>(true, true, scale_start, scale_step, scales_count, cell_size,
                                                cell_begin, cell_end);
  std::vector<std::vector<cv::Mat>> data;
  int desc_size = -1;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const imaget::ImagePtr image = imaget::makeImageFromMat(images[i], false, false);
    std::vector<LBPHLayoutRecord> descs;
    const cv::Mat raw = _preprocessor->computeHistograms(image, keypoints[i], &descs);
    // The first image fixes the cell count; every later image must give the same count.
    if (data.empty()) data.resize(descs.size());
    NYX_ASSERT(descs.size() == data.size(), 0x00000000);
    NYX_ASSERT_T(!raw.empty() && raw.type() == CV_32FC1,
                 "!raw.empty() && raw.type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0x00000000);
    for (std::size_t c = 0; c < descs.size(); ++c) {
      // A view into raw, kept alive by data; every cell must be one row with the first cell's
      // width.
      cv::Mat m = raw(descs[c].columns);
      if (desc_size < 0) desc_size = m.cols;
      NYX_ASSERT(m.rows == 1 && m.cols == desc_size, 0x00000000);
      data[c].push_back(m);
    }
  }
  // Only the samples of every _sparse_k-th cell are fitted, matching the cells that
  // estimateFromDescriptors scores.
  const std::size_t k = _sparse_k > 0 ? data.size() / static_cast<std::size_t>(_sparse_k) : 0;
  _distributions.resize(k);
  for (std::size_t i = 0; i < k; ++i)
    _distributions[i] = GaussianDistribution(data[i * static_cast<std::size_t>(_sparse_k)]);
}
