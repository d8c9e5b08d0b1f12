/*
 * Builds LBF regressors whose trees, thresholds and weights follow a Recipe, and serialises them.
 * modelBytes writes a full model file through the regressor's save and the binary I/O helpers.
 * forestFileBytes and weightFileBytes write the training-side forest and weight files. paramsFor
 * shapes both parameter sets from the same recipe and mean shape, and makeRegressor fills every
 * stage alike.
 */
#include "support/lbf_model_writer.hpp"

#include <fstream>
#include <sstream>

#include "fitters/lbf_fitter.hpp"
#include "fitters/lbf_shape_fitting.hpp"
#include "fitters/lbf_shape_geometry.hpp"
#include "utils/binary_io.hpp"

namespace lumivex_test {
namespace lbfmodels {

namespace bio = nyx::utils::binaryio;
using nyx::fitter::LbfForest;
using nyx::fitter::LbfParams;
using nyx::fitter::LbfRegressor;
using nyx::fitter::LbfStageWeights;

// Point i sits on an 11-column grid, shifted by i % 5 in x and i % 7 in y, so the coordinates
// vary. For example, i = 12 gives (10 + 3 + 0.5, 20 + 2 + 2.5) = (13.5, 24.5).
std::vector<cv::Point2f> rawMeanShape68() {
  std::vector<cv::Point2f> s;
  for (int i = 0; i < 68; ++i)
    s.emplace_back(10.f + 3.f * static_cast<float>(i % 11) + 0.25f * static_cast<float>(i % 5),
                   20.f + 2.f * static_cast<float>(i / 11) + 0.5f * static_cast<float>(i % 7));
  return s;
}

std::vector<cv::Point2f> meanShape68() { return nyx::fitter::normalizeShapeToBoundingBox(rawMeanShape68()); }

namespace {

LbfParams paramsFor(int num_points, const Recipe& recipe) {
  LbfParams p;
  p.num_points = num_points;
  p.max_raio_radius = {0.3f};
  p.max_numtrees = recipe.trees;
  p.max_depth = recipe.depth;
  p.max_numthreshs = 100;
  p.max_numstage = recipe.stages;
  p.meanshape_all = meanShape68();
  // Landmark ids and eye ranges are chosen by the point count. The working mean shape is the
  // 68-point mean shape cut down to those ids.
  const nyx::fitter::LandmarkIds ids = nyx::fitter::landmarkIdsForCount(num_points);
  p.landmark_ids = ids.landmark_ids;
  p.eye1_range = ids.eye1_range;
  p.eye2_range = ids.eye2_range;
  nyx::detector::selectPointsByIndices(p.meanshape_all, p.meanshape, p.landmark_ids);
  return p;
}

}  // namespace

LbfRegressor makeRegressor(const Recipe& recipe) {
  LbfRegressor r;
  r.fillNpdTable();
  r.params = paramsFor(recipe.num_points, recipe);
  r.params29 = paramsFor(29, recipe);
  // For the 29-point set, the working mean shape is the full 68-point one rather than the selected
  // subset.
  r.params29.meanshape = r.params29.meanshape_all;  // left as read
  const int L = recipe.num_points;
  // A tree of depth D has 2^D - 1 nodes and 2^(D-1) leaves here; depth 3 gives E = 7 and 4 leaves.
  const int E = (1 << recipe.depth) - 1;
  const int leaves = 1 << (recipe.depth - 1);
  for (int s = 0; s < recipe.stages; ++s) {
    LbfForest f;
    f.num_landmarks = L;
    f.num_trees = recipe.trees;
    f.depth = recipe.depth;
    f.num_nodes = E;
    f.num_leaves = leaves;
    // Each landmark's node and threshold tables hold every tree's nodes after one extra entry 0,
    // which is reset to a default node and a 0 threshold. One tree of depth 3 gives 8 entries.
    const std::size_t entries = static_cast<std::size_t>(recipe.trees * E + 1);
    for (int l = 0; l < L; ++l) {
      std::vector<nyx::fitter::LbfNode> nodes(entries, recipe.node);
      nodes[0] = nyx::fitter::LbfNode{};
      std::vector<float> thresholds(entries, recipe.threshold);
      thresholds[0] = 0.f;
      f.nodes.push_back(nodes);
      f.thresholds.push_back(thresholds);
    }
    r.randfs.push_back(f);
    LbfStageWeights w;
    // Each weight row has two values per leaf of every tree of every landmark, plus extra_cols.
    // For 68 points, 1 tree and 4 leaves that is 2 * 68 * 1 * 4 = 544 columns.
    const int cols = 2 * L * recipe.trees * leaves + recipe.extra_cols;
    // There are L plus extra_rows rows, and the same weights are rebuilt for each stage.
    for (int row = 0; row < L + recipe.extra_rows; ++row) {
      std::vector<float> values(static_cast<std::size_t>(cols), 0.f);
      if (recipe.weight)
        for (int c = 0; c < cols; ++c) values[static_cast<std::size_t>(c)] = recipe.weight(row, c);
      w.data.push_back(values);
    }
    r.ws.push_back(w);
  }
  r.modelPoints = recipe.model_points;
  return r;
}

// After the regressor section come the mean shape as a count and x, y float pairs, then the point
// count, then the box as a 4 by 4 float matrix with its dimensions written first.
std::string modelBytes(const LbfRegressor& regressor, const cv::Matx44f& box) {
  std::ostringstream out;
  bio::saveIntBin(nyx::fitter::fitter_start_label, out);
  regressor.save(out);
  const std::vector<cv::Point2f>& mean = regressor.params.meanshape;
  bio::saveIntBin(static_cast<std::int32_t>(mean.size()), out);
  for (const cv::Point2f& p : mean) {
    bio::saveFloatBin(p.x, out);
    bio::saveFloatBin(p.y, out);
  }
  bio::saveIntBin(regressor.params.num_points, out);
  bio::saveIntBin(4, out);
  bio::saveIntBin(4, out);
  for (int i = 0; i < 16; ++i) bio::saveFloatBin(box.val[i], out);
  bio::saveIntBin(nyx::fitter::fitter_end_label, out);
  return out.str();
}

std::string modelBytes(const Recipe& recipe) { return modelBytes(makeRegressor(recipe), recipe.box); }

// Any existing file at path is overwritten.
std::string writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The header comes from the first forest alone, so forests must not be empty.
std::string forestFileBytes(const std::vector<LbfForest>& forests) {
  std::ostringstream out;
  const LbfForest& f0 = forests.front();
  bio::saveIntBin(f0.num_landmarks, out);
  bio::saveIntBin(f0.num_trees, out);
  bio::saveIntBin(f0.depth, out);
  bio::saveIntBin(static_cast<std::int32_t>(forests.size()), out);
  for (const LbfForest& f : forests) {
    // Entry 0 of every node and threshold table is skipped, so T trees of depth D write T * (2^D -
    // 1) entries per landmark. Node coordinates go out as doubles and thresholds as floats.
    for (const auto& nodes : f.nodes)
      for (std::size_t i = 1; i < nodes.size(); ++i)
        for (float v : {nodes[i].x1, nodes[i].y1, nodes[i].x2, nodes[i].y2}) bio::saveDoubleBin(v, out);
    for (const auto& thresholds : f.thresholds)
      for (std::size_t i = 1; i < thresholds.size(); ++i) bio::saveFloatBin(thresholds[i], out);
  }
  return out.str();
}

std::string weightFileBytes(const std::vector<LbfStageWeights>& weights) {
  std::ostringstream out;
  // Row and column counts come from the first set only; every set's values then follow row by row.
  const auto& rows = weights.front().data;
  bio::saveIntBin(static_cast<std::int32_t>(rows.size()), out);
  bio::saveIntBin(static_cast<std::int32_t>(rows.empty() ? 0 : rows[0].size()), out);
  bio::saveIntBin(static_cast<std::int32_t>(weights.size()), out);
  for (const LbfStageWeights& set : weights)
    for (const auto& row : set.data)
      for (float v : row) bio::saveFloatBin(v, out);
  return out.str();
}

}  // namespace lbfmodels
}  // namespace lumivex_test
