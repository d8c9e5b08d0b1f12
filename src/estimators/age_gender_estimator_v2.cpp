/*
 * Builds a gender model and an age model from the paths named in the ini under data_root, then
 * gives a sample's age and gender. The constructor loads the CNN face analyser from an opened file
 * stream and builds the age network from its path. estimateAgeGender runs the analyser on the
 * sample's image and key points to get gender. It then calls the age model's preprocess and then
 * estimateAge, in that order, because estimateAge reads the crop that preprocess leaves in the
 * model.
 */
#include "estimators/age_gender_estimator_v2.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "estimators/estimator_ini.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

AgeGenderEstimatorV2::AgeGenderEstimatorV2(const cv::FileStorage& file_storage, const std::string& data_root) {
  _face_analyser_gender = cv::makePtr<nyx::analysis::FaceAnalyser_CNN>();
  const std::string path_age = readIniString(file_storage, "analysisa");
  const std::string path_gender = readIniString(file_storage, "analysisg");
  const std::string age_impl_name = readIniString(file_storage, "age_second_impl");
  NYX_ASSERT_D((!path_age.empty() && !path_gender.empty() && !age_impl_name.empty()), 0x4ec92c46,
               "error creating AgeGenderEstimator: params not specified (analysisa, analysisg or age_second_impl). "
               "Check config"
                   << " ");
  // errno is cleared just before the open and saved right after it, so the error text describes
  // this open and not an earlier failure or a later call.
  errno = 0;
  std::ifstream file_gender(data_root + path_gender, std::ios::in | std::ios::binary);
  const int open_errno = errno;
  if (!(file_gender.is_open() && file_gender.good()))
    throw nyx::utils::rassert::Error(
        0xe83d578b, "Assertion 'file_gender.is_open() && file_gender.good()' failed (An error occurred while opening "
                    "the file: " +
                        data_root + path_gender + ". System error description: " + nyx::utils::systemErrorText(open_errno) +
                        ". \"\") Error code: 0xe83d578b.");
  _face_analyser_gender->load(file_gender);
  _age_model = cv::makePtr<nyx::AgeGenderV2>(data_root + path_age, age_impl_name);
  file_gender.close();
}

AgeGenderEstimator::AgeGender AgeGenderEstimatorV2::estimateAgeGender(const RawSample& sample) const {
  const imaget::ImagePtr image = sample.image();
  const nyx::fitter::NyxKeyPoints& key_points = sample.keypoints();
  const nyx::analysis::AnalysisData g = _face_analyser_gender->analyse(image, key_points);
  NYX_ASSERT_T(g.gender_data.gender_determined, "gender_data.gender_determined", 0xf3679066);
  // Grey images are passed unchanged, because preprocess converts 8-bit grey to BGR itself.
  const cv::Mat colour = image->colored ? image->getBgr() : image->getGray();
  _age_model->preprocess(colour, key_points);
  AgeGender result;
  result.age_years = _age_model->estimateAge();
  result.age = ageClass(result.age_years);
  result.gender = g.gender_data.gender;
  return result;
}

}  // namespace lumivex
}  // namespace zorb
