#pragma once
// Quality grades of a face sample by a quality model of version 1, 2 or 3
// (ini keys qm_fne, qm_ill, quality_estimator_iso_v, qm_destr,
// num_quality_gradations). One estimate at a time per estimator: the model
// keeps the crops of the picture being graded.
#include <string>

#include <opencv2/core.hpp>

#include "estimators/quality_estimator.hpp"
#include "estimators/quality_model.hpp"

namespace zorb {
namespace lumivex {

class QualityEstimatorISO : public QualityEstimator {
 public:
  QualityEstimatorISO(const cv::FileStorage& file_storage, const std::string& data_root);
  Quality estimate(const RawSample& sample) override;

  // An integer key: 0 when absent, a real rounded to the nearest (ties to
  // even), 2147483647 for any other value.
  static std::int32_t readIniInt(const cv::FileStorage& file_storage, const char* key);

 private:
  cv::Ptr<nyx::QualityModel> model;
};

}  // namespace lumivex
}  // namespace zorb
