#pragma once
// The trained model behind the LBF landmark fitter: per stage a forest of
// small random trees for every landmark, whose reached leaves form a sparse
// binary feature vector, and one global linear regression mapping it to a
// displacement of every landmark. Pixel offsets and displacements live in
// the mean shape's frame and follow the current shape through a similarity
// transform recomputed after every stage.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fitters/lbf_params.hpp"
#include "fitters/lbf_shape_geometry.hpp"
#include "utils/binary_io.hpp"

namespace nyx {
namespace fitter {

// Offsets of the two test pixels from the landmark, in units of the face
// box's width (x) and height (y).
struct LbfNode {
  float x1 = 0.f, y1 = 0.f, x2 = 0.f, y2 = 0.f;
};

// One stage. Per landmark a node list and a threshold list of T*E + 1
// entries: entry 0 holds no node, node j (1..E) of tree t is entry t*E + j.
// The root is node 1, the children of node j are 2j and 2j + 1.
struct LbfForest {
  std::vector<std::vector<LbfNode>> nodes;
  std::vector<std::vector<float>> thresholds;
  std::int32_t num_landmarks = 0;
  std::int32_t num_trees = 0;
  std::int32_t depth = 0;
  std::int32_t num_nodes = 0;   // 2^depth - 1
  std::int32_t num_leaves = 0;  // 2^(depth - 1)
};

// One row per landmark; a feature of global leaf number f reads the x and y
// displacement at positions 2f and 2f + 1.
struct LbfStageWeights {
  std::vector<std::vector<float>> data;
};

class LbfRegressor {
 public:
  LbfRegressor();

  // The shape fitted in image (8-bit, one channel, or three in B, G, R order
  // when bgr, R, G, B when rgb): the mean shape placed in box, turned by
  // -angle (radians) about centre, refined by every stage.
  LbfShape predict(const cv::Mat& image, const cv::Rect2f& box, const cv::Point2f& centre, bool bgr,
                   bool rgb, float angle) const;
  void extractFeatures(int stage, const cv::Mat& image, const LbfShape& shape, const cv::Rect2f& box,
                       const cv::Mat& transform, bool bgr, bool rgb,
                       std::vector<std::int32_t>& features) const;
  void applyGlobalRegression(int stage, const std::vector<std::int32_t>& features, LbfShape& shape,
                             const cv::Rect2f& box, const cv::Mat& transform) const;

  // The axis-aligned family (gray images, no similarity transform) and the
  // models turned by fixed angles that it can use.
  void predictAxisAligned(const cv::Mat& image, LbfShape& shape, int setIndex, const cv::Rect2f& box,
                          float angle) const;
  void applyStage(const cv::Mat& image, LbfShape& shape, int stage, const cv::Rect2f& box) const;
  void extractFeaturesAxisAligned(const std::vector<LbfForest>& forests, int stage,
                                  const cv::Mat& image, const LbfShape& shape, const cv::Rect2f& box,
                                  std::vector<std::int32_t>& features) const;
  void applyGlobalRegressionAxisAligned(const std::vector<LbfStageWeights>& weights, int stage,
                                        const std::vector<std::int32_t>& features, LbfShape& shape,
                                        const cv::Rect2f& box) const;
  // Angles in degrees: firstAngle, firstAngle + step, ... while below
  // lastAngle + 0.5.
  void buildRotatedModels(float firstAngle, float lastAngle, float step);

  // The regressor section of the model file. load refuses a section whose
  // counts break the model's invariants or exceed the bytes left.
  void load(utils::binaryio::bifstream& in);
  void load(std::istream& in);
  void save(std::ostream& out) const;

  // Training-side files.
  void loadParamsFromDirectory(const std::string& dir, const std::string& suffix);
  // Appends the file's (x, y, z) triples, then drops the last six points and
  // the first two.
  void loadModelPoints(const std::string& path);
  void loadForestsAndWeights(const std::string& rfPath, const std::string& wPath);

  // Fills npd; the fitter calls it before reading a model.
  void fillNpdTable();
  // Refuses (coded errors) a model whose forests or weights do not match
  // params: what predict relies on.
  void checkFittingModel() const;

  LbfParams getParams() const { return params; }

  std::vector<LbfForest> randfs;
  std::vector<LbfStageWeights> ws;
  std::vector<std::vector<LbfForest>> rotatedRandfs;
  std::vector<std::vector<LbfStageWeights>> rotatedWs;
  // 256 x 256: npd[i * 256 + j] = (i - j) / (i + j), 0 for i == j.
  std::vector<float> npd;
  LbfParams params;
  LbfParams params29;
  std::vector<cv::Point3f> modelPoints;
};

}  // namespace fitter
}  // namespace nyx
