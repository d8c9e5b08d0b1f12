#pragma once
// Face-quality score of a sample by the model of its landmark set (21, 47 or
// 31 points; 101- and 470-point sets are reduced to 31 and 21 points). No
// busy guard: scoring only reads the models.
#include <string>

#include <opencv2/core.hpp>

#include "estimators/face_quality_model.hpp"
#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

class FaceQualityEstimatorImpl : public apiObject {};

class FaceQualityEstimator : public FaceQualityEstimatorImpl {
 public:
  static FaceQualityEstimator* create(const char* ini_file);

  FaceQualityEstimator(const cv::FileStorage& file_storage, const std::string& data_root);
  ~FaceQualityEstimator() override;

  static constexpr std::uint32_t kEstimateQualityWrapCode = 0xd015be11;
  virtual float estimateQuality(const apiObject* sample, apiException** out_exception) const;

  // The score of a sample (errors are raised).
  float estimate(const RawSample& sample) const;

 private:
  FaceQualityModel _model_fda;
  FaceQualityModel _model_esr;
  FaceQualityModel _model_lbf;
};

}  // namespace lumivex
}  // namespace zorb
