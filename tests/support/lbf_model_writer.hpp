#pragma once
// LBF landmark models for the fitter's tests: a regressor built from a few
// chosen values (every node, every threshold and every weight given by a
// rule) and the model file written from it through the model's own writers.
// Also the two training-side binary files (forests, weights).
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fitters/lbf_regressor.hpp"

namespace lumivex_test {
namespace lbfmodels {

struct Recipe {
  int num_points = 68;  // 68 or 29; the stored mean shapes have 68 points
  int trees = 1;
  int depth = 1;
  int stages = 1;
  nyx::fitter::LbfNode node{};  // every node of every tree
  float threshold = 0.f;        // every threshold
  // Weight at (row, column) of every stage; null: all zero.
  std::function<float(int row, int col)> weight;
  int extra_cols = 0;  // columns beyond 2 * L * T * leaves (negative: fewer)
  int extra_rows = 0;  // rows beyond L
  std::vector<cv::Point3f> model_points;
  cv::Matx44f box = cv::Matx44f::eye();
};

// A 68-point layout in pixel units (every x and y distinct enough to span a
// box), and the same normalised into its bounding box.
std::vector<cv::Point2f> rawMeanShape68();
std::vector<cv::Point2f> meanShape68();

nyx::fitter::LbfRegressor makeRegressor(const Recipe& recipe);

// The model file: start label, the regressor section, the tracker mean shape
// (the regressor's selected mean shape), the point count, the box matrix and
// the end label.
std::string modelBytes(const nyx::fitter::LbfRegressor& regressor, const cv::Matx44f& box);
std::string modelBytes(const Recipe& recipe);
// Writes bytes to path and returns path.
std::string writeFile(const std::string& path, const std::string& bytes);

// The training-side forest file (L, T, D, S, then the forests) and weight
// file (R, C, W, then the sets).
std::string forestFileBytes(const std::vector<nyx::fitter::LbfForest>& forests);
std::string weightFileBytes(const std::vector<nyx::fitter::LbfStageWeights>& weights);

}  // namespace lbfmodels
}  // namespace lumivex_test
