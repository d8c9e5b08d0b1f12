#pragma once
// Age and gender by two eye-aligned CNN face analysers (ini keys analysisa,
// analysisg).
#include <string>

#include <opencv2/core.hpp>

#include "estimators/age_gender_estimator.hpp"
#include "estimators/face_analyser.hpp"

namespace zorb {
namespace lumivex {

class AgeGenderEstimatorV1 : public AgeGenderEstimator {
 public:
  AgeGenderEstimatorV1(const cv::FileStorage& file_storage, const std::string& data_root);
  using AgeGenderEstimator::estimateAgeGender;
  AgeGender estimateAgeGender(const RawSample& sample) const override;

 private:
  cv::Ptr<nyx::analysis::IFaceAnalyser> _face_analyser_age;
  cv::Ptr<nyx::analysis::IFaceAnalyser> _face_analyser_gender;
};

}  // namespace lumivex
}  // namespace zorb
