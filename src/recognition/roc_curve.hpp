#pragma once
// The ROC curve of a recognition method: rows of (distance threshold, FAR,
// TAR, 1 - score) at evenly spaced rising thresholds, turned into piecewise
// linear functions of the distance, with the inverse queries by FAR, FRR and
// score. The score column may be replaced by a logarithmic FAR score or a
// custom formula over far, tar and distance. Built once; read-only after.
#include <fparser.hh>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace zorb {
namespace lumivex {

struct ROCCurvePoint {
  double distance = 0;
  double far = 0;
  double frr = 0;
  double score = 0;
};

namespace util {

class ROCCurve {
 public:
  struct Row {
    float threshold = 0;
    float far = 0;
    float tar = 0;
    float score_complement = 0;
    float far_slope = 0;
    float tar_slope = 0;
    float score_complement_slope = 0;
    float far_slope_inv = 0;
    float tar_slope_inv = 0;
    float score_complement_slope_inv = 0;
  };

  ROCCurve();
  ROCCurve(const ROCCurve&) = delete;
  ROCCurve& operator=(const ROCCurve&) = delete;

  // Score settings, set before fromNode.
  void setScoreSettings(bool useCustomScoreFormula, bool fitScore, const std::string& formula);

  // Rows from the `roc` node (4 numbers a row), then prepare().
  void fromNode(const cv::FileNode& node);
  // Rows given directly (4 numbers a row), then prepare().
  void fromValues(const std::vector<float>& values);
  void prepare();

  // far, tar, score_complement at a distance.
  cv::Vec3f lookup(float distance) const;
  // threshold, score_complement, tar where far reaches the value.
  cv::Vec3f lookupByFar(float far) const;
  // threshold, score_complement, far where tar reaches the value.
  cv::Vec3f lookupByTar(float tar) const;
  // threshold, tar, far where score_complement reaches the value.
  cv::Vec3f lookupByScoreComplement(float scoreComplement) const;

  // The four queries of a recognizer.
  ROCCurvePoint pointByDistance(double distance) const;
  ROCCurvePoint pointByFar(double desired_far) const;
  ROCCurvePoint pointByFrr(double desired_frr) const;
  ROCCurvePoint pointByScore(double score_threshold) const;

  const std::vector<Row>& rows() const { return roc; }

  float first_threshold = 0;
  float last_threshold = 0;
  float step = 0;
  float inv_step = 0;

 private:
  void fillScoreColumn();

  std::vector<Row> roc;
  std::string custom_score_function;
  bool fit_score = false;
  bool use_custom_score_formula = false;
  FunctionParser fparser;
};

}  // namespace util
}  // namespace lumivex
}  // namespace zorb
