#pragma once
// Gender by an eye-aligned CNN face analyser (analysisg) and age by the
// second age model (analysisa, named by age_second_impl).
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "estimators/age_gender_estimator.hpp"
#include "estimators/age_gender_v2.hpp"
#include "estimators/face_analyser.hpp"

namespace zorb {
namespace lumivex {

class AgeGenderEstimatorV2 : public AgeGenderEstimator {
 public:
  AgeGenderEstimatorV2(const cv::FileStorage& file_storage, const std::string& data_root);
  using AgeGenderEstimator::estimateAgeGender;
  AgeGender estimateAgeGender(const RawSample& sample) const override;

 private:
  cv::Ptr<nyx::analysis::FaceAnalyser_CNN> _face_analyser_gender;
  // Keeps working images: one estimate at a time (the interface form's guard).
  cv::Ptr<nyx::AgeGenderV2> _age_model;
};

}  // namespace lumivex
}  // namespace zorb
