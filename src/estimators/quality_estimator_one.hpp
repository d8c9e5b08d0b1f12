#pragma once
// Quality grades of a face sample by the random-tree quality assessor
// trained from the ini key quality_dir.
#include <string>

#include <opencv2/core.hpp>

#include "estimators/libquality/qual_assess.hpp"
#include "estimators/quality_estimator.hpp"

namespace zorb {
namespace lumivex {

class QualityEstimatorOne : public QualityEstimator {
 public:
  QualityEstimatorOne(const cv::FileStorage& file_storage, const std::string& data_root);
  // lighting, noise, blur and flare of the assessor; dynamicRange and
  // watermark are 0.
  Quality estimate(const RawSample& sample) override;

 private:
  cv::Ptr<nyx::QualAssess> assessor;
};

}  // namespace lumivex
}  // namespace zorb
