/*
 * Reads integer ini keys leniently and builds the quality model of the version named in the ini.
 * It grades one sample by passing the sample's picture and key points to the model's prepare and
 * then estimate, and renames the model's six scores into the Quality fields. The model holds its
 * crops between those two calls, so each estimate prepares first.
 */
#include "estimators/quality_estimator_iso.hpp"

#include <cmath>

#include "estimators/estimator_ini.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace zorb {
namespace lumivex {

std::int32_t QualityEstimatorISO::readIniInt(const cv::FileStorage& file_storage, const char* key) {
  const cv::FileNode node = file_storage[key];
  // An absent or null key reads as 0, which the constructor treats as unset.
  if (node.empty() || node.isNone()) return 0;
  if (node.isInt()) return static_cast<int>(node);
  if (node.isReal()) {
    // Under the default rounding mode 2.5 gives 2 and 3.7 gives 4. A real beyond the 32-bit range,
    // such as 1e10, falls through to 2147483647, as does a string.
    const double v = std::nearbyint(static_cast<double>(node));
    if (v >= -2147483648.0 && v <= 2147483647.0) return static_cast<std::int32_t>(v);
  }
  return 2147483647;
}

QualityEstimatorISO::QualityEstimatorISO(const cv::FileStorage& file_storage, const std::string& data_root) {
  const std::string qm_fne = readIniString(file_storage, "qm_fne");
  const std::string qm_ill = readIniString(file_storage, "qm_ill");
  const std::int32_t version = readIniInt(file_storage, "quality_estimator_iso_v");
  const std::string qm_destr = readIniString(file_storage, "qm_destr");
  const std::int32_t num_quality_gradations = readIniInt(file_storage, "num_quality_gradations");
  // An absent key and an explicit 0 both give 5 gradations.
  const std::int32_t gradations = num_quality_gradations == 0 ? 5 : num_quality_gradations;
  // Both of these keys must be set, whatever the version.
  NYX_ASSERT_D((!qm_fne.empty()) && (!qm_ill.empty()), 0x6a778eb8,
               "error creating QualityEstimatorISO: params not specified" << " ");
  // A negative count would make the flare grade negative.
  NYX_ASSERT_D(num_quality_gradations >= 0, 0x1d6b5f3e,
               "error creating QualityEstimatorISO: negative num_quality_gradations" << " ");
  const nyx::utils::InferenceSettings settings = nyx::utils::readInferenceSettings(file_storage);
  switch (version) {
    // Paths are data_root and the ini value joined with no separator added. An absent or unknown
    // version, 0 included, reaches the default and throws.
    case 1: model = cv::makePtr<nyx::QualityModelV1>(data_root + qm_fne, data_root + qm_ill, settings); break;
    case 2:
      model = cv::makePtr<nyx::QualityModelV2>(data_root + qm_fne, data_root + qm_ill, gradations, settings);
      break;
    case 3:
      model = cv::makePtr<nyx::QualityModelV3>(data_root + qm_fne, data_root + qm_destr, gradations, settings);
      break;
    default:
      throw NYX_ERROR("error creating QualityEstimator: wrong version quality_estimator_iso_v", 0xa2a849fb);
  }
}

QualityEstimator::Quality QualityEstimatorISO::estimate(const RawSample& sample) {
  const imaget::ImagePtr image = sample.image();
  // The models read three channels as B, G, R: RGB pictures are reordered and
  // YUV pictures converted, grey stays one channel.
  const cv::Mat matrix = image->colored ? image->getBgr() : image->getGray();
  const nyx::fitter::NyxKeyPoints points = sample.keypoints();
  model->prepare(matrix, points);
  nyx::FlareList flares;
  // Zeroed first: the first two versions never write the watermark slot, so it reports 0.
  std::int32_t scores[6] = {0, 0, 0, 0, 0, 0};
  // The flare contours are dropped when this returns; only the flare grade travels on.
  model->estimate(scores, flares);
  Quality quality{};
  quality.lighting = scores[2];
  quality.noise = scores[3];
  quality.blur = scores[4];
  quality.flare = scores[1];
  quality.dynamicRange = scores[0];
  quality.watermark = scores[5];
  return quality;
}

}  // namespace lumivex
}  // namespace zorb
