#pragma once
// Age and gender by the GENDER and AGE estimation blocks (ini keys
// analysisa, analysisg, gender_use_cuda, age_use_cuda, gender_use_legacy,
// age_use_legacy, onnx_dir).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "estimators/age_gender_estimator.hpp"
#include "modules/estimation/age_estimation_module.hpp"
#include "modules/estimation/gender_estimation_module.hpp"

namespace zorb {
namespace lumivex {

class AgeGenderEstimatorV3 : public AgeGenderEstimator {
 public:
  AgeGenderEstimatorV3(const cv::FileStorage& file_storage, const std::string& data_root);
  ~AgeGenderEstimatorV3() override;
  using AgeGenderEstimator::estimateAgeGender;
  AgeGender estimateAgeGender(const RawSample& sample) const override;

  // The GENDER block's configuration and the AGE block's (the first with
  // the age keys written over it).
  static std::pair<nyx::data::context::v2::Context, nyx::data::context::v2::Context> blockConfigurations(
      const cv::FileStorage& file_storage, const std::string& data_root);

  // The face crop the blocks see: the sample box clipped to the image,
  // turned upright by the roll when |roll| >= 20 degrees.
  static cv::Mat faceCrop(const cv::Mat& bgr, const cv::RotatedRect& face, double roll);
  // FEMALE for "FEMALE", MALE for "MALE"; any other label is refused.
  static std::int32_t genderOfLabel(const std::string& label);

 private:
  std::unique_ptr<nyx::modules::AgeEstimationModule> age_estimator_;
  std::unique_ptr<nyx::modules::GenderEstimationModule> gender_estimator_;
};

}  // namespace lumivex
}  // namespace zorb
