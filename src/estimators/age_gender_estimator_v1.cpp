/*
 * Builds age and gender estimation from two CNN face analysers, whose model files are named by the
 * ini keys analysisa and analysisg under data_root. The estimate runs each analyser on the sample
 * image and keypoints and fails unless each reports its value as determined.
 */
#include "estimators/age_gender_estimator_v1.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "estimators/estimator_ini.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

// The path is appended to data_root with no separator added. errno is cleared before the open and
// saved right after it, so the message describes the open itself. An empty key or a file that
// cannot be opened fails the assertion.
cv::Ptr<nyx::analysis::IFaceAnalyser> loadAnalyser(const cv::FileStorage& file_storage, const std::string& data_root,
                                                   const char* key) {
  cv::Ptr<nyx::analysis::FaceAnalyser_CNN> analyser = cv::makePtr<nyx::analysis::FaceAnalyser_CNN>();
  const std::string path = readIniString(file_storage, key);
  NYX_ASSERT_D(!path.empty(), 0x76a64f29,
               "error creating AgeGenderEstimator: " << key << "analysis not specified. Check config"
                                                     << " ");
  errno = 0;
  std::ifstream file(data_root + path, std::ios::in | std::ios::binary);
  const int open_errno = errno;
  NYX_ASSERT_D(file.is_open() && file.good(), 0xa9aa892b,
               "error creating AgeGenderEstimator: " << key << "analysis file not opened.System error description: "
                                                     << nyx::utils::systemErrorText(open_errno) << " ");
  analyser->load(file);
  file.close();
  return analyser;
}

}  // namespace

AgeGenderEstimatorV1::AgeGenderEstimatorV1(const cv::FileStorage& file_storage, const std::string& data_root) {
  _face_analyser_age = loadAnalyser(file_storage, data_root, "analysisa");
  _face_analyser_gender = loadAnalyser(file_storage, data_root, "analysisg");
}

// The age in years comes from the age analyser and is classed by ageClass. The gender comes from
// the gender analyser unchanged.
AgeGenderEstimator::AgeGender AgeGenderEstimatorV1::estimateAgeGender(const RawSample& sample) const {
  const imaget::ImagePtr image = sample.image();
  const nyx::fitter::NyxKeyPoints& key_points = sample.keypoints();
  const nyx::analysis::AnalysisData a = _face_analyser_age->analyse(image, key_points);
  NYX_ASSERT_T(a.age_data.age_determined, "age_data.age_determined", 0x99964903);
  const nyx::analysis::AnalysisData g = _face_analyser_gender->analyse(image, key_points);
  NYX_ASSERT_T(g.gender_data.gender_determined, "gender_data.gender_determined", 0xe13bb229);
  AgeGender result;
  result.age_years = a.age_data.age;
  result.age = ageClass(result.age_years);
  result.gender = g.gender_data.gender;
  return result;
}

}  // namespace lumivex
}  // namespace zorb
