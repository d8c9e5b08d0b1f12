#include "support/esr_model_writer.hpp"

#include <stdexcept>

namespace lumivex_test {
namespace esrmodels {

nyx::fitter::EsrData makeModel(const Spec& spec) {
  nyx::fitter::EsrData m;
  m.stage_count = spec.stages;
  m.group_count = spec.groups;
  m.ferns_per_group = spec.ferns_per_group;
  m.fern_depth = spec.depth;
  m.landmark_count = spec.landmarks;
  m.zone_count = spec.zones;
  m.reference_size = spec.size;
  const int N = spec.landmarks;
  m.mean_shape = cv::Mat::zeros(3 * N, 1, CV_32F);
  for (std::size_t j = 0; j < spec.mean.size() && j < static_cast<std::size_t>(N); ++j) {
    m.mean_shape.at<float>(static_cast<int>(3 * j)) = spec.mean[j].x;
    m.mean_shape.at<float>(static_cast<int>(3 * j + 1)) = spec.mean[j].y;
    m.mean_shape.at<float>(static_cast<int>(3 * j + 2)) = spec.mean[j].z;
  }
  m.landmark_zones.assign(static_cast<std::size_t>(N), 0);
  m.zone_weights.assign(static_cast<std::size_t>(spec.zones), spec.zone_weight);
  const int ferns = spec.groups * spec.ferns_per_group;
  const int bins = 1 << spec.depth;
  for (int t = 0; t < spec.stages; ++t) {
    m.pool_sizes.push_back(static_cast<std::int32_t>(spec.pool.size()));
    m.pools.push_back(spec.pool);
    m.fern_zones.emplace_back(static_cast<std::size_t>(ferns), 0);
    std::vector<std::vector<nyx::fitter::EsrFernTest>> tests(static_cast<std::size_t>(ferns), spec.tests);
    for (auto& t_list : tests) t_list.resize(static_cast<std::size_t>(spec.depth));
    m.fern_tests.push_back(tests);
    std::vector<std::vector<cv::Mat>> outputs(static_cast<std::size_t>(ferns));
    for (int f = 0; f < ferns; ++f)
      for (int b = 0; b < bins; ++b) {
        cv::Mat out = cv::Mat::zeros(3 * N, 1, CV_32F);
        if (spec.output)
          for (int j = 0; j < N; ++j) {
            const cv::Point3f v = spec.output(t, f, b, j);
            out.at<float>(3 * j) = v.x;
            out.at<float>(3 * j + 1) = v.y;
            out.at<float>(3 * j + 2) = v.z;
          }
        outputs[static_cast<std::size_t>(f)].push_back(out);
      }
    m.fern_outputs.push_back(outputs);
  }
  m.pose_point_count = static_cast<std::int32_t>(spec.pose_landmarks.size());
  m.pose_landmarks.assign(spec.pose_landmarks.begin(), spec.pose_landmarks.end());
  m.pose_model.create(m.pose_point_count, 4, CV_32F);
  for (int i = 0; i < m.pose_point_count; ++i) {
    const cv::Point3f& p = spec.pose_points[static_cast<std::size_t>(i)];
    m.pose_model.at<float>(i, 0) = p.x;
    m.pose_model.at<float>(i, 1) = p.y;
    m.pose_model.at<float>(i, 2) = p.z;
    m.pose_model.at<float>(i, 3) = 1.f;
  }
  m.trailing.assign(spec.trailing.begin(), spec.trailing.end());
  return m;
}

std::string writeModel(const nyx::fitter::EsrData& model, const std::string& path) {
  if (model.Save(path) != 0) throw std::runtime_error("EsrData::Save failed for " + path);
  return path;
}

}  // namespace esrmodels
}  // namespace lumivex_test
