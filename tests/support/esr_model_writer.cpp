/*
 * Builds an in-memory ESR model from a Recipe and saves it with the model's own Save. makeModel
 * copies the recipe's sizes and fills the mean shape. It then repeats the same pool, fern tests
 * and per-bin outputs for every stage, and ends with the pose model and trailing values.
 * writeModel only saves the result and returns its path.
 */
#include "support/esr_model_writer.hpp"

#include <stdexcept>

namespace lumivex_test {
namespace esrmodels {

nyx::fitter::EsrData makeModel(const Recipe& recipe) {
  nyx::fitter::EsrData m;
  m.stage_count = recipe.stages;
  m.group_count = recipe.groups;
  m.ferns_per_group = recipe.ferns_per_group;
  m.fern_depth = recipe.depth;
  m.landmark_count = recipe.landmarks;
  m.zone_count = recipe.zones;
  m.reference_size = recipe.size;
  const int N = recipe.landmarks;
  // The mean shape is one column of 3 * N floats: x, y and occlusion per landmark. Recipe entries
  // beyond N are ignored, and landmarks the recipe does not list stay zero.
  m.mean_shape = cv::Mat::zeros(3 * N, 1, CV_32F);
  for (std::size_t j = 0; j < recipe.mean.size() && j < static_cast<std::size_t>(N); ++j) {
    m.mean_shape.at<float>(static_cast<int>(3 * j)) = recipe.mean[j].x;
    m.mean_shape.at<float>(static_cast<int>(3 * j + 1)) = recipe.mean[j].y;
    m.mean_shape.at<float>(static_cast<int>(3 * j + 2)) = recipe.mean[j].z;
  }
  // Every landmark goes in zone 0, and every zone gets the same weight.
  m.landmark_zones.assign(static_cast<std::size_t>(N), 0);
  m.zone_weights.assign(static_cast<std::size_t>(recipe.zones), recipe.zone_weight);
  const int ferns = recipe.groups * recipe.ferns_per_group;
  // Each fern has 2^depth output bins. With depth 2 that is 4 bins per fern, so a stage of 2
  // groups of 3 ferns holds 6 * 4 output columns.
  const int bins = 1 << recipe.depth;
  for (int t = 0; t < recipe.stages; ++t) {
    m.pool_sizes.push_back(static_cast<std::int32_t>(recipe.pool.size()));
    m.pools.push_back(recipe.pool);
    m.fern_zones.emplace_back(static_cast<std::size_t>(ferns), 0);
    std::vector<std::vector<nyx::fitter::EsrFernTest>> tests(static_cast<std::size_t>(ferns), recipe.tests);
    // Each fern's test list is cut, or padded with default tests, to exactly depth entries,
    // whatever the length of the recipe's list.
    for (auto& t_list : tests) t_list.resize(static_cast<std::size_t>(recipe.depth));
    m.fern_tests.push_back(tests);
    std::vector<std::vector<cv::Mat>> outputs(static_cast<std::size_t>(ferns));
    for (int f = 0; f < ferns; ++f)
      for (int b = 0; b < bins; ++b) {
        cv::Mat out = cv::Mat::zeros(3 * N, 1, CV_32F);
        // Without an output rule every bin adds zeros.
        if (recipe.output)
          for (int j = 0; j < N; ++j) {
            const cv::Point3f v = recipe.output(t, f, b, j);
            out.at<float>(3 * j) = v.x;
            out.at<float>(3 * j + 1) = v.y;
            out.at<float>(3 * j + 2) = v.z;
          }
        outputs[static_cast<std::size_t>(f)].push_back(out);
      }
    m.fern_outputs.push_back(outputs);
  }
  m.pose_point_count = static_cast<std::int32_t>(recipe.pose_landmarks.size());
  m.pose_landmarks.assign(recipe.pose_landmarks.begin(), recipe.pose_landmarks.end());
  // Each pose point becomes a homogeneous row (x, y, z, 1). The row count comes from
  // pose_landmarks, so pose_points needs at least that many entries.
  m.pose_model.create(m.pose_point_count, 4, CV_32F);
  for (int i = 0; i < m.pose_point_count; ++i) {
    const cv::Point3f& p = recipe.pose_points[static_cast<std::size_t>(i)];
    m.pose_model.at<float>(i, 0) = p.x;
    m.pose_model.at<float>(i, 1) = p.y;
    m.pose_model.at<float>(i, 2) = p.z;
    m.pose_model.at<float>(i, 3) = 1.f;
  }
  m.trailing.assign(recipe.trailing.begin(), recipe.trailing.end());
  return m;
}

std::string writeModel(const nyx::fitter::EsrData& model, const std::string& path) {
  // Any nonzero return from Save counts as failure.
  if (model.Save(path) != 0) throw std::runtime_error("EsrData::Save failed for " + path);
  return path;
}

}  // namespace esrmodels
}  // namespace lumivex_test
