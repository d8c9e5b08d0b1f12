/*
 * Builds a face-quality estimator from an ini file and scores samples with it. create checks the
 * ini and its implementation name. The constructor loads three quality models from files named in
 * the ini. estimate picks the model that matches the sample's landmark count, and estimateQuality
 * is the API-object entry point that unwraps a sample and forwards it to estimate.
 */
#include "estimators/face_quality_estimator.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "estimators/estimator_ini.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

// The model path is data_root and the ini value joined by plain concatenation, so data_root has to
// carry any trailing separator.
void loadModel(const cv::FileStorage& file_storage, const std::string& data_root, const char* key,
               FaceQualityModel& model) {
  const std::string fqm = readIniString(file_storage, key);
  NYX_ASSERT_D(!fqm.empty(), 0x6e9afef9, "error creating FaceQualityEstimator: " << key << " not specified"
                                                                                 << " ");
  // errno is cleared before the open and saved right after it, so the error text reports the
  // open's own failure and not that of a later call.
  errno = 0;
  std::ifstream fqm_file(data_root + fqm, std::ios::in | std::ios::binary);
  const int open_errno = errno;
  NYX_ASSERT_D(fqm_file.is_open() && fqm_file.good(), 0x887443ab,
               "error creating FaceQualityEstimator: " << key << " file not opened. System error description: "
                                                       << nyx::utils::systemErrorText(open_errno) << " ");
  model.load(fqm_file);
  fqm_file.close();
}

// Positions of the 470-point set that give the 21 points.
constexpr int k470To21[21] = {70, 105, 107, 300, 334, 336, 33, 468, 133, 263, 469,
                              362, 93, 218, 1, 294, 361, 73, 14, 308, 152};

}  // namespace

FaceQualityEstimator* FaceQualityEstimator::create(const char* ini_file) {
  NYX_ASSERT_TD(ini_file != nullptr, "ini_file != __null", 0x55c4de62,
                "error creating FaceQualityEstimator: got NULL instead of file path" << " ");
  EstimatorIni ini;
  openEstimatorIni(ini_file, "FaceQualityEstimator", 0xb0c1475c, ini);
  // Any other name stops creation before any model file is read.
  if (readIniString(ini.file_storage, "face_quality_impl_name") != "the_one")
    throw NYX_ERROR("error creating FaceQualityEstimator: wrong face_quality_impl_name", 0x906320af);
  // The caller owns the returned object.
  return new FaceQualityEstimator(ini.file_storage, ini.data_root);
}

FaceQualityEstimator::FaceQualityEstimator(const cv::FileStorage& file_storage, const std::string& data_root) {
  // Models load in this order; the first one that fails throws, and the rest are not read.
  loadModel(file_storage, data_root, "fqm_fda", _model_fda);
  loadModel(file_storage, data_root, "fqm_esr", _model_esr);
  loadModel(file_storage, data_root, "fqm_lbf", _model_lbf);
}

FaceQualityEstimator::~FaceQualityEstimator() = default;

float FaceQualityEstimator::estimate(const RawSample& sample) const {
  const imaget::ImagePtr image = sample.image();
  const nyx::fitter::NyxKeyPoints& keypoints = sample.keypoints();
  const std::vector<cv::Point2d> points = keypoints.getPoints2D();
  switch (points.size()) {
    case 47: return _model_esr.estimate(image, keypoints);
    case 31: return _model_lbf.estimate(image, keypoints);
    case 21: return _model_fda.estimate(image, keypoints);
    case 101: {
      // Points 70 to 100, the last 31 of the set, go to the 31-point model.
      const std::vector<cv::Point2d> last(points.begin() + 70, points.begin() + 101);
      return _model_lbf.estimate(image, nyx::fitter::keyPointsFromLbf29(last));
    }
    case 470: {
      std::vector<cv::Point2f> selected;
      for (int index : k470To21)
        selected.emplace_back(static_cast<float>(points[index].x), static_cast<float>(points[index].y));
      // Every selected point gets a weight of 1.
      return _model_fda.estimate(image, nyx::fitter::keyPointsFromFda21(selected, std::vector<float>(21, 1.f)));
    }
    default:
      throw NYX_ERROR("FaceQualityEstimator::estimateQuality: wrong landmarks set in sample", 0x39994f86);
  }
}

float FaceQualityEstimator::estimateQuality(const apiObject* sample, apiException** out_exception) const {
  return wrapApiCall<float>(out_exception, kEstimateQualityWrapCode, [&]() -> float {
    // A null sample, or one of another type, gives a null pointer here and fails the assertion
    // inside the wrapped call.
    const RawSampleImpl* impl = dynamic_cast<const RawSampleImpl*>(sample);
    NYX_ASSERT_TD(impl, "ptr2", 0x6001ae69, "wrong sample" << " ");
    return estimate(toRawSample(*impl));
  });
}

}  // namespace lumivex
}  // namespace zorb
