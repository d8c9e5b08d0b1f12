#pragma once
// ESR landmark models for the fitter's tests, built in memory and written
// with the model's own Save.
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fitters/esr_data.hpp"

namespace lumivex_test {
namespace esrmodels {

struct Recipe {
  int stages = 1, groups = 1, ferns_per_group = 1, depth = 0;
  int landmarks = 47, zones = 1;
  float size = 100.f;
  // Per landmark: x, y and occlusion of the mean shape (missing: zeros).
  std::vector<cv::Point3f> mean;
  float zone_weight = 1.f;
  std::vector<nyx::fitter::EsrPoolPoint> pool;  // every stage's pool
  std::vector<nyx::fitter::EsrFernTest> tests;  // every fern's tests (depth of them)
  // Output of (stage, fern, bin) for landmark j: x, y, occlusion added.
  std::function<cv::Point3f(int stage, int fern, int bin, int landmark)> output;
  std::vector<int> pose_landmarks;
  std::vector<cv::Point3f> pose_points;
  std::vector<int> trailing;
};

nyx::fitter::EsrData makeModel(const Recipe& recipe);
// Saves the model at path (fails the test run with an exception when Save
// reports failure) and returns path.
std::string writeModel(const nyx::fitter::EsrData& model, const std::string& path);

}  // namespace esrmodels
}  // namespace lumivex_test
