/*
 * Runs the LBF cascade regressor. At each stage, one forest per landmark turns pixel-pair
 * comparisons around that landmark into leaf indices, and a linear weight set maps those indices
 * to landmark offsets. predict runs every stage with a similarity transform recomputed from the
 * current shape against the mean shape placed in the box. predictAxisAligned and applyStage scale
 * offsets by the box size instead, optionally using copies of the forests and weights that
 * buildRotatedModels has rotated. load and save read and write params, params29, forests, weights
 * and up to eight 3D model points in one binary stream, checking counts against params and against
 * the bytes left before anything is allocated. fillNpdTable must run before prediction, because
 * checkFittingModel asserts the table size.
 */
#include "fitters/lbf_regressor.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "fitters/lbf_shape_fitting.hpp"
#include "utils/coded_assertion.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace fitter {

namespace bio = nyx::utils::binaryio;

namespace {

// Depth cap; with D up to 30, 1 << D stays within int.
constexpr int kMaxDepth = 30;

// a * b, saturated at the int64 maximum (both non-negative).
std::int64_t mulSat(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Saturating makes an oversized product fail the later byte checks instead of wrapping to a
  // small value.
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// Refuses a record of `bytes` bytes that the stream cannot still hold, as a
// read past the end would.
void checkBytesLeft(bio::bifstream& in, std::int64_t bytes) {
  const std::int64_t remaining = in.remaining();
  NYX_ASSERT_T(remaining < 0 || bytes <= remaining, "file.good()", 0x00000000);
}

std::int32_t loadCount(bio::bifstream& in) {
  const std::int32_t count = bio::loadIntBin(in);
  NYX_ASSERT_T(count >= 0, "count >= 0", 0x00000000);
  return count;
}

// Truncated toward zero and clamped to [lo, hi] (NaN gives lo).
inline int truncClamp(float v, int lo, int hi) {
  // Written as !(v >= lo) so that NaN, which fails every comparison, lands on lo.
  if (!(v >= static_cast<float>(lo))) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<int>(v);
}

// Grey value of one pixel. For three channels it is a weighted sum shifted right by 7 (divided by
// 128), with the first and third weights swapped between BGR and RGB so each colour gets the same
// weight; white 255, 255, 255 gives 32385 >> 7 = 253.
inline int pixelValue(const cv::Mat& image, int x, int y, bool bgr, bool rgb) {
  const std::uint8_t* row = image.ptr<std::uint8_t>(y);
  if (bgr) {
    const std::uint8_t* p = row + 3 * x;
    return (14 * p[0] + 75 * p[1] + 38 * p[2]) >> 7;
  }
  if (rgb) {
    const std::uint8_t* p = row + 3 * x;
    return (38 * p[0] + 75 * p[1] + 14 * p[2]) >> 7;
  }
  return row[x];
}

// Colour images must have 3 channels and grey ones 1, both 8-bit.
void checkImage(const cv::Mat& image, bool colour) {
  NYX_ASSERT_T(!image.empty() && image.depth() == CV_8U && image.channels() == (colour ? 3 : 1),
               "!image.empty() && image.depth() == CV_8U && image.channels() == (bgr || rgb ? 3 : 1)",
               0xc4a3e5fd);
}

// Forest and weights of one stage against the counts of params.
void checkStageModel(const LbfParams& params, const LbfForest& forest, const LbfStageWeights* weights) {
  NYX_ASSERT_T(forest.num_landmarks == params.num_points, "num_landmarks == params.num_points",
               0x1f6b3a42);
  NYX_ASSERT_T(forest.num_trees == params.max_numtrees, "num_trees == params.max_numtrees", 0x2e7c4b53);
  NYX_ASSERT_T(forest.depth == params.max_depth, "depth == params.max_depth", 0x3d8a5c64);
  NYX_ASSERT_T(forest.depth >= 1 && forest.depth <= kMaxDepth, "depth >= 1 && depth <= 30", 0x4c9b6d75);
  // Each landmark list holds T * num_nodes + 1 entries: entry 0 is unused, and tree t occupies
  // entries from t * num_nodes + 1 onward.
  const std::int64_t entries = mulSat(forest.num_trees, forest.num_nodes) + 1;
  // For depth D the full tree has 2^D - 1 nodes and 2^(D-1) leaves, so D = 5 gives 31 and 16.
  bool lists = forest.num_nodes == (1 << forest.depth) - 1 &&
               forest.num_leaves == (1 << (forest.depth - 1)) &&
               forest.nodes.size() == static_cast<std::size_t>(forest.num_landmarks) &&
               forest.thresholds.size() == static_cast<std::size_t>(forest.num_landmarks);
  for (std::size_t l = 0; lists && l < forest.nodes.size(); ++l)
    lists = static_cast<std::int64_t>(forest.nodes[l].size()) == entries &&
            static_cast<std::int64_t>(forest.thresholds[l].size()) == entries;
  NYX_ASSERT_T(lists, "forest lists hold T * E + 1 entries per landmark", 0xa6f1c3db);
  if (!weights) return;
  NYX_ASSERT_T(weights->data.size() == static_cast<std::size_t>(params.num_points),
               "num_points == dim_y", 0x00000000);
  // Each landmark row needs two columns, x and y, for every leaf of every tree of every landmark;
  // for example 68 landmarks, 10 trees and 16 leaves need 21760.
  const std::int64_t needed =
      mulSat(mulSat(2 * static_cast<std::int64_t>(forest.num_landmarks), forest.num_trees),
             forest.num_leaves);
  for (const std::vector<float>& row : weights->data)
    NYX_ASSERT_T(static_cast<std::int64_t>(row.size()) >= needed,
                 "num_cols >= 2 * num_points * num_trees * num_leaves", 0x79ce90a8);
}

void readForests(bio::bifstream& in, std::vector<LbfForest>& out, const LbfParams* params) {
  // L, T and S must be non-negative; D is range-checked just below.
  const std::int32_t L = loadCount(in);
  const std::int32_t T = loadCount(in);
  const std::int32_t D = bio::loadIntBin(in);
  const std::int32_t S = loadCount(in);
  NYX_ASSERT_T(D >= 1 && D <= kMaxDepth, "depth >= 1 && depth <= 30", 0x4c9b6d75);
  // Done only when params is given; loadForestsAndWeights reads without it.
  if (params) {
    NYX_ASSERT_T(L == params->num_points, "num_landmarks == params.num_points", 0x1f6b3a42);
    NYX_ASSERT_T(T == params->max_numtrees, "num_trees == params.max_numtrees", 0x2e7c4b53);
    NYX_ASSERT_T(D == params->max_depth, "depth == params.max_depth", 0x3d8a5c64);
    NYX_ASSERT_T(S >= params->max_numstage, "num_forests >= params.max_numstage", 0x5bac7e86);
  }
  const std::int32_t E = (1 << D) - 1;
  // Each node takes four doubles (32 bytes) and one float threshold (4 bytes), 36 bytes per node
  // in all, so this part of the stream needs S * L * T * 36E bytes.
  const std::int64_t per_tree = mulSat(E, 36);
  checkBytesLeft(in, mulSat(mulSat(mulSat(S, L), T), per_tree));

  std::vector<LbfForest> forests(static_cast<std::size_t>(S));
  // Scratch space for one tree's 4E doubles, reused for every tree.
  std::vector<double> values(static_cast<std::size_t>(E) * 4);
  for (LbfForest& forest : forests) {
    forest.num_landmarks = L;
    forest.num_trees = T;
    forest.depth = D;
    forest.num_nodes = E;
    forest.num_leaves = 1 << (D - 1);
    const std::size_t entries = static_cast<std::size_t>(T) * static_cast<std::size_t>(E) + 1;
    // Slot 0 of each list is not filled from the file.
    forest.nodes.assign(static_cast<std::size_t>(L), std::vector<LbfNode>(entries));
    forest.thresholds.assign(static_cast<std::size_t>(L), std::vector<float>(entries, 0.f));
    // For each landmark, all trees' nodes come first; the thresholds follow later, landmark by
    // landmark. save writes the same order.
    for (std::vector<LbfNode>& nodes : forest.nodes) {
      for (std::int32_t t = 0; t < T; ++t) {
        bio::loadDoubleArrayBin(values.data(), 4 * E, in);
        // Tree t's nodes go to entry t * E + 1 onward, so node j of the tree is entry t * E + j.
        LbfNode* node = &nodes[static_cast<std::size_t>(t) * static_cast<std::size_t>(E) + 1];
        for (std::int32_t j = 0; j < E; ++j) {
          node[j].x1 = static_cast<float>(values[4 * static_cast<std::size_t>(j)]);
          node[j].y1 = static_cast<float>(values[4 * static_cast<std::size_t>(j) + 1]);
          node[j].x2 = static_cast<float>(values[4 * static_cast<std::size_t>(j) + 2]);
          node[j].y2 = static_cast<float>(values[4 * static_cast<std::size_t>(j) + 3]);
        }
      }
    }
    for (std::vector<float>& thresholds : forest.thresholds)
      for (std::int32_t t = 0; t < T; ++t)
        bio::loadFloatArrayBin(&thresholds[static_cast<std::size_t>(t) * static_cast<std::size_t>(E) + 1],
                               E, in);
  }
  // out is replaced only at the end.
  out = std::move(forests);
}

// Weight header and sets. R must equal num_points (checked before any
// weight is read) unless `only_when_sets` and there are none.
void readWeights(bio::bifstream& in, std::vector<LbfStageWeights>& out, const LbfParams& params,
                 bool only_when_sets, const std::vector<LbfForest>* forests) {
  // Header order is rows, columns, sets.
  const std::int32_t dim_y = loadCount(in);
  const std::int32_t C = loadCount(in);
  const std::int32_t W = loadCount(in);
  const std::int32_t num_points = params.num_points;
  // With only_when_sets, a file holding no weight sets skips the row-count check.
  if (!only_when_sets || W > 0) NYX_ASSERT(num_points == dim_y, 0x00000000);
  if (forests) {
    NYX_ASSERT_T(W >= params.max_numstage, "num_weight_sets >= params.max_numstage", 0x6abd8f97);
    if (!forests->empty()) {
      const LbfForest& f = forests->front();
      const std::int64_t needed =
          mulSat(mulSat(2 * static_cast<std::int64_t>(f.num_landmarks), f.num_trees), f.num_leaves);
      NYX_ASSERT_T(C >= needed, "num_cols >= 2 * num_points * num_trees * num_leaves", 0x79ce90a8);
    }
  }
  // 4 bytes per weight, for W * dim_y * C floats.
  checkBytesLeft(in, mulSat(mulSat(mulSat(W, dim_y), C), 4));
  std::vector<LbfStageWeights> sets(static_cast<std::size_t>(W));
  for (LbfStageWeights& set : sets) {
    set.data.assign(static_cast<std::size_t>(dim_y), std::vector<float>(static_cast<std::size_t>(C)));
    for (std::vector<float>& row : set.data) bio::loadFloatArrayBin(row.data(), C, in);
  }
  out = std::move(sets);
}

void checkOut(const std::ostream& out) {
  const auto* file = dynamic_cast<const std::ofstream*>(&out);
  const bool open = file == nullptr || file->is_open();
  NYX_ASSERT_T(open && out.good(), "out.is_open() && out.good()", 0x00000000);
}

// The similarity from S0 onto S of predict (its second result).
cv::Mat stageTransform(const LbfShape& shape, const LbfShape& reference) {
  cv::Mat transform;
  detector::lbfSimilarityTransform(shape, reference, nullptr, &transform);
  return transform;
}

// Rotates every point about (cx, cy) by the matrix [c s; -s c]; with angle π/2, the point (cx + 1,
// cy) goes to (cx, cy - 1).
void turnShape(LbfShape& shape, float cx, float cy, float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  for (cv::Point2f& p : shape) {
    const float dx = p.x - cx;
    const float dy = p.y - cy;
    p = cv::Point2f(cx + c * dx + s * dy, cy - s * dx + c * dy);
  }
}

// Per landmark row: the summed x and y weights of the features.
inline void regressionDelta(const std::vector<float>& row, const std::vector<std::int32_t>& features,
                            float& dx, float& dy) {
  dx = 0.f;
  dy = 0.f;
  // Each feature v is the x column of a leaf, and v + 1 is its y column.
  for (std::int32_t v : features) {
    dx += row[static_cast<std::size_t>(v)];
    dy += row[static_cast<std::size_t>(v) + 1];
  }
}

}  // namespace

LbfRegressor::LbfRegressor() = default;

void LbfRegressor::fillNpdTable() {
  // npd[i * 256 + j] = (i - j) / (i + j), a value in [-1, 1]. The diagonal stays 0, which also
  // keeps 0 / 0 out for i = j = 0. Example: i = 200 and j = 100 give 1/3.
  npd.assign(256 * 256, 0.f);
  for (int i = 0; i < 256; ++i)
    for (int j = 0; j < 256; ++j)
      if (i != j)
        npd[static_cast<std::size_t>(i * 256 + j)] = static_cast<float>(i - j) / static_cast<float>(i + j);
}

// Model-wide checks run on every predict: the mean shape size, enough forests and weight sets for
// max_numstage, a filled NPD table, and each stage's forest and weights.
void LbfRegressor::checkFittingModel() const {
  NYX_ASSERT_T(params.meanshape.size() == static_cast<std::size_t>(params.num_points),
               "(int) meanshape.size() == num_points", 0x97e0b2ca);
  NYX_ASSERT_T(randfs.size() >= static_cast<std::size_t>(std::max(params.max_numstage, 0)),
               "num_forests >= params.max_numstage", 0x5bac7e86);
  NYX_ASSERT_T(ws.size() >= static_cast<std::size_t>(std::max(params.max_numstage, 0)),
               "num_weight_sets >= params.max_numstage", 0x6abd8f97);
  NYX_ASSERT_T(npd.size() == 256 * 256, "npd.size() == 256 * 256", 0xf0d6a83b);
  for (std::int32_t s = 0; s < params.max_numstage; ++s)
    checkStageModel(params, randfs[static_cast<std::size_t>(s)], &ws[static_cast<std::size_t>(s)]);
}

LbfShape LbfRegressor::predict(const cv::Mat& image, const cv::Rect2f& box, const cv::Point2f& centre,
                               bool bgr, bool rgb, float angle) const {
  checkFittingModel();
  checkImage(image, bgr || rgb);
  // The starting shape is the selected mean shape placed in the box, and it stays the reference
  // for every stage's transform.
  const LbfShape reference = placeShapeInBox(params.meanshape, box);
  std::vector<std::int32_t> features(static_cast<std::size_t>(params.max_numtrees) *
                                         static_cast<std::size_t>(params.num_points),
                                     0);
  LbfShape shape = reference;
  // A rotation below 1e-6 radians is treated as none.
  if (std::fabs(angle) > 1e-6f) turnShape(shape, centre.x, centre.y, angle);
  cv::Mat transform = stageTransform(shape, reference);
  NYX_ASSERT(transform.empty() == false, 0x00000000);
  for (std::int32_t s = 0; s < params.max_numstage; ++s) {
    extractFeatures(s, image, shape, box, transform, bgr, rgb, features);
    applyGlobalRegression(s, features, shape, box, transform);
    // Recomputed after each stage, so the next stage's offsets follow the updated shape.
    transform = stageTransform(shape, reference);
  }
  return shape;
}

void LbfRegressor::extractFeatures(int stage, const cv::Mat& image, const LbfShape& shape,
                                   const cv::Rect2f& box, const cv::Mat& transform, bool bgr, bool rgb,
                                   std::vector<std::int32_t>& features) const {
  NYX_ASSERT_T(stage >= 0 && static_cast<std::size_t>(stage) < randfs.size(),
               "stage >= 0 && stage < (int) randfs.size()", 0x0b8e2f7a);
  const LbfForest& forest = randfs[static_cast<std::size_t>(stage)];
  checkStageModel(params, forest, nullptr);
  checkImage(image, bgr || rgb);
  NYX_ASSERT_T(shape.size() >= static_cast<std::size_t>(forest.num_landmarks),
               "shape.size() >= num_landmarks", 0x1a9f3e8b);
  NYX_ASSERT_T(transform.type() == CV_64F && transform.rows == 2 && transform.cols == 3,
               "transform is a 2 x 3 double matrix", 0x29a04f9c);
  const int T = params.max_numtrees;
  const int D = params.max_depth;
  const int E = forest.num_nodes;
  const int leaves = forest.num_leaves;
  // Overwritten in full on each call, with one entry per landmark and tree at l * T + t.
  features.assign(static_cast<std::size_t>(T) * static_cast<std::size_t>(params.num_points), 0);

  const double w = box.width;
  const double h = box.height;
  // The transform's 2 by 2 part, scaled by box size, maps a node's unit offsets into image pixels;
  // for example, an identity part and a 100-pixel box turn an offset of 0.1 into 10 pixels.
  const float f00 = static_cast<float>(w * transform.at<double>(0, 0));
  const float f01 = static_cast<float>(w * transform.at<double>(0, 1));
  const float f10 = static_cast<float>(h * transform.at<double>(1, 0));
  const float f11 = static_cast<float>(h * transform.at<double>(1, 1));
  const int max_x = image.cols - 1;
  const int max_y = image.rows - 1;
  const float* table = npd.data();

  for (int l = 0; l < forest.num_landmarks; ++l) {
    const float x = shape[static_cast<std::size_t>(l)].x;
    const float y = shape[static_cast<std::size_t>(l)].y;
    const LbfNode* nodes = forest.nodes[static_cast<std::size_t>(l)].data();
    const float* thresholds = forest.thresholds[static_cast<std::size_t>(l)].data();
    for (int t = 0; t < T; ++t) {
      int j = 1;
      for (int level = 1; level < D; ++level) {
        const std::size_t at = static_cast<std::size_t>(t) * static_cast<std::size_t>(E) +
                               static_cast<std::size_t>(j);
        const LbfNode& n = nodes[at];
        // Adding 0.5 before truncation rounds non-negative positions to the nearest pixel, and
        // truncClamp keeps them inside the image.
        const float x1 = x + (n.y1 * f01 + n.x1 * f00) + 0.5f;
        const float y1 = y + (n.y1 * f11 + n.x1 * f10) + 0.5f;
        const float x2 = x + (n.y2 * f01 + n.x2 * f00) + 0.5f;
        const float y2 = y + (n.y2 * f11 + n.x2 * f10) + 0.5f;
        const int p1 = pixelValue(image, truncClamp(x1, 0, max_x), truncClamp(y1, 0, max_y), bgr, rgb);
        const int p2 = pixelValue(image, truncClamp(x2, 0, max_x), truncClamp(y2, 0, max_y), bgr, rgb);
        // The walk starts at the root, j = 1, and goes to child 2j when the NPD is below the
        // threshold or to 2j + 1 when it is at or above; after D - 1 steps j lies in [leaves, 2 *
        // leaves).
        j = table[p1 * 256 + p2] >= thresholds[at] ? 2 * j + 1 : 2 * j;
      }
      const int g = l * T + t;
      // The feature is the even column of this tree's leaf: with T = 10, leaves = 16, l = 2, t = 3
      // and j = 20, g = 23 and the value is 2 * (23 * 16 + 4) = 744.
      features[static_cast<std::size_t>(g)] = 2 * (g * leaves + (j - leaves));
    }
  }
}

void LbfRegressor::applyGlobalRegression(int stage, const std::vector<std::int32_t>& features,
                                         LbfShape& shape, const cv::Rect2f& box,
                                         const cv::Mat& transform) const {
  NYX_ASSERT_T(stage >= 0 && static_cast<std::size_t>(stage) < ws.size() &&
                   static_cast<std::size_t>(stage) < randfs.size(),
               "stage >= 0 && stage < (int) ws.size()", 0x0b8e2f7a);
  const LbfStageWeights& weights = ws[static_cast<std::size_t>(stage)];
  checkStageModel(params, randfs[static_cast<std::size_t>(stage)], &weights);
  NYX_ASSERT_T(features.size() == static_cast<std::size_t>(params.max_numtrees) *
                                      static_cast<std::size_t>(params.num_points),
               "features.size() == max_numtrees * num_points", 0x38b1500d);
  NYX_ASSERT_T(shape.size() <= weights.data.size(), "shape.size() <= dim_y", 0x1a9f3e8b);
  NYX_ASSERT_T(transform.type() == CV_64F && transform.rows == 2 && transform.cols == 3,
               "transform is a 2 x 3 double matrix", 0x29a04f9c);
  // Features come from extractFeatures: each below 2 * L * T * leaves, which
  // every row covers (checkStageModel).
  std::int64_t width = std::numeric_limits<std::int64_t>::max();
  // The narrowest row among those the shape uses bounds every feature index.
  for (std::size_t r = 0; r < shape.size(); ++r)
    width = std::min(width, static_cast<std::int64_t>(weights.data[r].size()));
  for (std::int32_t v : features)
    NYX_ASSERT_T(v >= 0 && static_cast<std::int64_t>(v) + 1 < width, "feature < num_cols", 0x47c2611e);

  const double w = box.width;
  const double h = box.height;
  const float f00 = static_cast<float>(w * transform.at<double>(0, 0));
  const float f01 = static_cast<float>(w * transform.at<double>(0, 1));
  const float f10 = static_cast<float>(h * transform.at<double>(1, 0));
  const float f11 = static_cast<float>(h * transform.at<double>(1, 1));
  for (std::size_t r = 0; r < shape.size(); ++r) {
    float dx, dy;
    regressionDelta(weights.data[r], features, dx, dy);
    // The delta is in normalised units and goes through the same scaled 2 by 2 part as the
    // features: x += dx * f00 + dy * f01 and y += dx * f10 + dy * f11.
    shape[r].x += std::fmaf(dx, f00, dy * f01);
    shape[r].y += std::fmaf(dx, f10, dy * f11);
  }
}

void LbfRegressor::extractFeaturesAxisAligned(const std::vector<LbfForest>& forests, int stage,
                                              const cv::Mat& image, const LbfShape& shape,
                                              const cv::Rect2f& box,
                                              std::vector<std::int32_t>& features) const {
  NYX_ASSERT_T(stage >= 0 && static_cast<std::size_t>(stage) < forests.size(),
               "stage >= 0 && stage < (int) randfs.size()", 0x0b8e2f7a);
  const LbfForest& forest = forests[static_cast<std::size_t>(stage)];
  checkStageModel(params, forest, nullptr);
  checkImage(image, false);
  NYX_ASSERT_T(shape.size() >= static_cast<std::size_t>(forest.num_landmarks),
               "shape.size() >= num_landmarks", 0x1a9f3e8b);
  const int T = params.max_numtrees;
  const int D = params.max_depth;
  const int E = forest.num_nodes;
  const int leaves = forest.num_leaves;
  features.assign(static_cast<std::size_t>(T) * static_cast<std::size_t>(params.num_points), 0);
  // Offsets here are scaled by box width and height only, with no similarity transform, and images
  // must be single-channel.
  const float w = box.width;
  const float h = box.height;
  const float* table = npd.data();
  for (int l = 0; l < forest.num_landmarks; ++l) {
    const float x = shape[static_cast<std::size_t>(l)].x;
    const float y = shape[static_cast<std::size_t>(l)].y;
    const LbfNode* nodes = forest.nodes[static_cast<std::size_t>(l)].data();
    const float* thresholds = forest.thresholds[static_cast<std::size_t>(l)].data();
    for (int t = 0; t < T; ++t) {
      int j = 1;
      for (int level = 1; level < D; ++level) {
        const std::size_t at = static_cast<std::size_t>(t) * static_cast<std::size_t>(E) +
                               static_cast<std::size_t>(j);
        const LbfNode& n = nodes[at];
        // The position is rounded, truncated, clamped to [1, cols] and then lowered by one: x =
        // 10.2 gives 10.7, then 10, then pixel column 9.
        const int px1 = truncClamp(x + n.x1 * w + 0.5f, 1, image.cols) - 1;
        const int py1 = truncClamp(y + n.y1 * h + 0.5f, 1, image.rows) - 1;
        const int px2 = truncClamp(x + n.x2 * w + 0.5f, 1, image.cols) - 1;
        const int py2 = truncClamp(y + n.y2 * h + 0.5f, 1, image.rows) - 1;
        const int p1 = image.ptr<std::uint8_t>(py1)[px1];
        const int p2 = image.ptr<std::uint8_t>(py2)[px2];
        j = table[p1 * 256 + p2] >= thresholds[at] ? 2 * j + 1 : 2 * j;
      }
      const int g = l * T + t;
      features[static_cast<std::size_t>(g)] = 2 * (g * leaves + (j - leaves));
    }
  }
}

void LbfRegressor::applyGlobalRegressionAxisAligned(const std::vector<LbfStageWeights>& weights,
                                                    int stage, const std::vector<std::int32_t>& features,
                                                    LbfShape& shape, const cv::Rect2f& box) const {
  NYX_ASSERT_T(stage >= 0 && static_cast<std::size_t>(stage) < weights.size(),
               "stage >= 0 && stage < (int) ws.size()", 0x0b8e2f7a);
  const LbfStageWeights& set = weights[static_cast<std::size_t>(stage)];
  NYX_ASSERT_T(set.data.size() == static_cast<std::size_t>(params.num_points), "num_points == dim_y",
               0x00000000);
  NYX_ASSERT_T(shape.size() <= set.data.size(), "shape.size() <= dim_y", 0x1a9f3e8b);
  // Every row, not only the ones the shape uses, must hold both columns of each feature.
  for (const std::vector<float>& row : set.data)
    for (std::int32_t v : features)
      NYX_ASSERT_T(v >= 0 && static_cast<std::size_t>(v) + 1 < row.size(), "feature < num_cols",
                   0x47c2611e);
  for (std::size_t r = 0; r < shape.size(); ++r) {
    float dx, dy;
    regressionDelta(set.data[r], features, dx, dy);
    // The delta is scaled straight by box size: dx = 0.02 in a 100-pixel-wide box moves x by 2
    // pixels.
    shape[r].x += box.width * dx;
    shape[r].y += box.height * dy;
  }
}

// Runs one axis-aligned stage of the base forests and weights on a shape the caller owns.
void LbfRegressor::applyStage(const cv::Mat& image, LbfShape& shape, int stage, const cv::Rect2f& box) const {
  std::vector<std::int32_t> features;
  extractFeaturesAxisAligned(randfs, stage, image, shape, box, features);
  applyGlobalRegressionAxisAligned(ws, stage, features, shape, box);
}

void LbfRegressor::predictAxisAligned(const cv::Mat& image, LbfShape& shape, int setIndex,
                                      const cv::Rect2f& box, float angle) const {
  // A rotated model set is used only for a non-zero angle and a setIndex valid for both rotated
  // lists; otherwise the base models are used.
  const bool rotated = std::fabs(angle) > 0.f && setIndex >= 0 &&
                       static_cast<std::size_t>(setIndex) < rotatedRandfs.size() &&
                       static_cast<std::size_t>(setIndex) < rotatedWs.size();
  const std::vector<LbfForest>& forests = rotated ? rotatedRandfs[static_cast<std::size_t>(setIndex)] : randfs;
  const std::vector<LbfStageWeights>& weights = rotated ? rotatedWs[static_cast<std::size_t>(setIndex)] : ws;
  LbfShape current = placeShapeInBox(params.meanshape, box);
  // Turned about the box centre, not about a point the caller gives.
  if (std::fabs(angle) > 1e-6f) turnShape(current, box.x + box.width / 2, box.y + box.height / 2, angle);
  std::vector<std::int32_t> features;
  for (std::int32_t s = 0; s < params.max_numstage; ++s) {
    extractFeaturesAxisAligned(forests, s, image, current, box, features);
    applyGlobalRegressionAxisAligned(weights, s, features, current, box);
  }
  // shape is replaced only after every stage has run.
  shape = std::move(current);
}

void LbfRegressor::buildRotatedModels(float firstAngle, float lastAngle, float step) {
  NYX_ASSERT_T(step > 0.f && std::isfinite(firstAngle) && std::isfinite(lastAngle),
               "step > 0", 0xd3b4f60e);
  if (params.max_numstage > 0) checkFittingModel();
  // Builds one model set per angle, from firstAngle in steps of step up to lastAngle plus 0.5. For
  // example, -30 to 30 in steps of 15 gives 5 sets, indexed in that order by predictAxisAligned's
  // setIndex.
  for (float phi = firstAngle; phi < lastAngle + 0.5f; phi += step) {
    rotatedRandfs.push_back(randfs);
    rotatedWs.push_back(ws);
    // Zero-angle sets stay plain copies, and so does every set when there are no stages.
    if (!(std::fabs(phi) > 0.f) || params.max_numstage <= 0) continue;
    // phi is in degrees here.
    const double radians = phi * 3.14159265358979323846 / 180.0;
    const float c = static_cast<float>(std::cos(radians));
    const float s = static_cast<float>(std::sin(radians));
    std::vector<LbfForest>& forests = rotatedRandfs.back();
    std::vector<LbfStageWeights>& weights = rotatedWs.back();
    for (std::int32_t k = 0; k < params.max_numstage; ++k) {
      LbfForest& forest = forests[static_cast<std::size_t>(k)];
      for (std::vector<LbfNode>& nodes : forest.nodes) {
        for (int t = 0; t < params.max_numtrees; ++t) {
          // Only the internal nodes 1 to num_leaves - 1, the ones the traversal reads, are turned.
          for (int j = 1; j < forest.num_leaves; ++j) {
            LbfNode& n = nodes[static_cast<std::size_t>(t) * static_cast<std::size_t>(forest.num_nodes) +
                               static_cast<std::size_t>(j)];
            const LbfNode o = n;
            // Each offset pair goes through [c s; -s c], the same form that turnShape uses.
            n.x1 = c * o.x1 + s * o.y1;
            n.y1 = -s * o.x1 + c * o.y1;
            n.x2 = c * o.x2 + s * o.y2;
            n.y2 = -s * o.x2 + c * o.y2;
          }
        }
      }
      for (int r = 0; r < params.num_points; ++r) {
        std::vector<float>& row = weights[static_cast<std::size_t>(k)].data[static_cast<std::size_t>(r)];
        // Weights are (x, y) pairs starting at even columns, turned with the same matrix.
        for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
          const float dx = row[i];
          const float dy = row[i + 1];
          row[i] = c * dx + s * dy;
          row[i + 1] = -s * dx + c * dy;
        }
      }
    }
  }
}

void LbfRegressor::load(bio::bifstream& in) {
  NYX_ASSERT(in.is_open() && in.good(), 0x00000000);
  params.load(in);
  // params29 supplies the 29-point selection used for pose, and its mean shape is not narrowed.
  params29.load(in);
  const std::vector<cv::Point2f> all = params.meanshape;
  // meanshape is narrowed to params.landmark_ids; for 51 points that keeps entries 17 to 67 of the
  // stored set.
  detector::selectPointsByIndices(all, params.meanshape, params.landmark_ids);
  NYX_ASSERT_T(params.meanshape.size() == static_cast<std::size_t>(params.num_points),
               "(int) meanshape.size() == num_points", 0x97e0b2ca);
  NYX_ASSERT(in.is_open() && in.good(), 0x00000000);
  readForests(in, randfs, &params);
  // The row count must equal num_points, there must be a weight set for each stage, and there must
  // be enough columns for the first forest's leaves.
  readWeights(in, ws, params, false, &randfs);
  const std::int32_t n = loadCount(in);
  // At most eight 3D points, 12 bytes each.
  NYX_ASSERT_T(n <= 8, "num_model_points <= 8", 0x88dfa1b9);
  checkBytesLeft(in, 12 * static_cast<std::int64_t>(n));
  std::vector<cv::Point3f> points(static_cast<std::size_t>(n));
  for (cv::Point3f& p : points) {
    p.x = bio::loadFloatBin(in);
    p.y = bio::loadFloatBin(in);
    p.z = bio::loadFloatBin(in);
  }
  modelPoints = std::move(points);
}

void LbfRegressor::load(std::istream& in) {
  bio::bifstream file(in);
  load(file);
}

void LbfRegressor::save(std::ostream& out) const {
  checkOut(out);
  params.save(out);
  params29.save(out);
  NYX_ASSERT(!randfs.empty(), 0x00000000);
  const LbfForest& first = randfs.front();
  for (const LbfForest& f : randfs) {
    NYX_ASSERT_T(f.num_landmarks == first.num_landmarks && f.num_trees == first.num_trees &&
                     f.depth == first.depth,
                 "forests share L, T and D", 0xa6f1c3db);
    // A temporary params holds only the forest's own counts, so checkStageModel checks each forest
    // for internal consistency while the line above enforces the shared L, T and D.
    LbfParams counts;
    counts.num_points = f.num_landmarks;
    counts.max_numtrees = f.num_trees;
    counts.max_depth = f.depth;
    checkStageModel(counts, f, nullptr);
  }
  bio::saveIntBin(first.num_landmarks, out);
  bio::saveIntBin(first.num_trees, out);
  bio::saveIntBin(first.depth, out);
  bio::saveIntBin(static_cast<std::int32_t>(randfs.size()), out);
  for (const LbfForest& f : randfs) {
    // Entry 0 is skipped and coordinates are widened to double, matching readForests.
    for (const std::vector<LbfNode>& nodes : f.nodes)
      for (std::size_t i = 1; i < nodes.size(); ++i) {
        bio::saveDoubleBin(nodes[i].x1, out);
        bio::saveDoubleBin(nodes[i].y1, out);
        bio::saveDoubleBin(nodes[i].x2, out);
        bio::saveDoubleBin(nodes[i].y2, out);
      }
    for (const std::vector<float>& thresholds : f.thresholds)
      bio::saveFloatArrayBin(thresholds.data() + 1, static_cast<int>(thresholds.size() - 1), out);
  }
  NYX_ASSERT(!ws.empty(), 0x00000000);
  NYX_ASSERT(!ws[0].data.empty(), 0x00000000);
  // The header's row and column counts come from the first set, and every set must match them.
  const std::size_t R = ws[0].data.size();
  const std::size_t C = ws[0].data[0].size();
  bool same = true;
  for (const LbfStageWeights& set : ws) {
    same = same && set.data.size() == R;
    for (const std::vector<float>& row : set.data) same = same && row.size() == C;
  }
  NYX_ASSERT_T(same, "every weight set holds R rows of C values", 0xe2c5071f);
  bio::saveIntBin(static_cast<std::int32_t>(R), out);
  bio::saveIntBin(static_cast<std::int32_t>(C), out);
  bio::saveIntBin(static_cast<std::int32_t>(ws.size()), out);
  for (const LbfStageWeights& set : ws)
    for (const std::vector<float>& row : set.data)
      bio::saveFloatArrayBin(row.data(), static_cast<int>(row.size()), out);
  bio::saveIntBin(static_cast<std::int32_t>(modelPoints.size()), out);
  for (const cv::Point3f& p : modelPoints) {
    bio::saveFloatBin(p.x, out);
    bio::saveFloatBin(p.y, out);
    bio::saveFloatBin(p.z, out);
  }
}

void LbfRegressor::loadParamsFromDirectory(const std::string& dir, const std::string& suffix) {
  params.loadFromDirectory(dir, suffix);
  // The 29-point params always load with the suffix "29".
  params29.loadFromDirectory(dir, "29");
  const std::vector<cv::Point2f> all = params.meanshape;
  // Same narrowing as in load.
  detector::selectPointsByIndices(all, params.meanshape, params.landmark_ids);
}

void LbfRegressor::loadModelPoints(const std::string& path) {
  std::ifstream inModelPoints(path);
  if (!(inModelPoints.is_open() && inModelPoints.good()))
    throw utils::fileOpenError("inModelPoints.is_open() && inModelPoints.good()", path, 0x689e6456);
  // Reads x y z triples up to the first bad value, appending them to the points already held.
  float x = 0.f, y = 0.f, z = 0.f;
  while (inModelPoints >> x >> y >> z) modelPoints.emplace_back(x, y, z);
  if (modelPoints.size() < 6) throw std::length_error("fewer than six model points to drop");
  // Drops the last six points and then the first two, so 16 points read leave 8.
  modelPoints.resize(modelPoints.size() - 6);
  modelPoints.erase(modelPoints.begin(),
                    modelPoints.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, modelPoints.size())));
}

// Forests and weights come from separate files and are read without the params checks; the weight
// row count is checked only when the file holds weight sets.
void LbfRegressor::loadForestsAndWeights(const std::string& rfPath, const std::string& wPath) {
  std::ifstream ifs_rf(rfPath, std::ios::binary);
  if (!(ifs_rf.is_open() && ifs_rf.good()))
    throw utils::fileOpenError("ifs_rf.is_open() && ifs_rf.good()", rfPath, 0x5bd993d9);
  std::ifstream ifs_w(wPath, std::ios::binary);
  if (!(ifs_w.is_open() && ifs_w.good()))
    throw utils::fileOpenError("ifs_w.is_open() && ifs_w.good()", wPath, 0xf02e79ef);
  bio::bifstream rf(ifs_rf);
  bio::bifstream w(ifs_w);
  readForests(rf, randfs, nullptr);
  readWeights(w, ws, params, true, nullptr);
}

}  // namespace fitter
}  // namespace nyx
