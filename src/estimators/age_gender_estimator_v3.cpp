/*
 * Estimates age and gender with two estimation blocks that share one base configuration.
 * blockConfigurations builds the two block Contexts, and the constructor makes the blocks from
 * them. estimateAgeGender cuts a face crop from a cloned copy of the sample image and puts it in
 * one request Context. It runs the gender block and reads its first object, then erases the
 * objects and runs the age block on the same request.
 */
#include "estimators/age_gender_estimator_v3.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "estimators/block_estimator_config.hpp"
#include "estimators/estimator_ini.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

using nyx::data::context::v2::Context;

std::pair<Context, Context> AgeGenderEstimatorV3::blockConfigurations(const cv::FileStorage& file_storage,
                                                                      const std::string& data_root) {
  const std::string path_age = readIniString(file_storage, "analysisa");
  const std::string path_gender = readIniString(file_storage, "analysisg");
  const std::string gender_use_cuda = readIniString(file_storage, "gender_use_cuda");
  const std::string age_use_cuda = readIniString(file_storage, "age_use_cuda");
  const std::string gender_use_legacy = readIniString(file_storage, "gender_use_legacy");
  const std::string age_use_legacy = readIniString(file_storage, "age_use_legacy");
  const std::string onnx_dir = readIniString(file_storage, "onnx_dir");
  // Only the two model paths are required. Empty switch keys read as off, and an empty onnx_dir
  // falls back inside putOnnxRuntimeDirectory.
  NYX_ASSERT_D((!path_age.empty() && !path_gender.empty()), 0x4ec92c46,
               "error creating AgeGenderEstimator: params not specified (analysisa, analysisg). Check config"
                   << " ");
  std::pair<Context, Context> configs;
  putBlockModel(configs.first, data_root + path_gender, gender_use_cuda, gender_use_legacy);
  putOnnxRuntimeDirectory(configs.first, onnx_dir);
  // The age configuration starts as a copy of the gender one, so it keeps the ONNX Runtime
  // directory; its model path and both switches are then written over.
  configs.second = configs.first;
  putBlockModel(configs.second, data_root + path_age, age_use_cuda, age_use_legacy);
  return configs;
}

AgeGenderEstimatorV3::AgeGenderEstimatorV3(const cv::FileStorage& file_storage, const std::string& data_root) {
  const std::pair<Context, Context> configs = blockConfigurations(file_storage, data_root);
  gender_estimator_.reset(new nyx::modules::GenderEstimationModule(configs.first));
  // A failed AGE block leaves by exception; the GENDER block goes with the
  // partly built object.
  age_estimator_.reset(new nyx::modules::AgeEstimationModule(configs.second));
}

AgeGenderEstimatorV3::~AgeGenderEstimatorV3() {
  // The explicit resets release the gender block before the age block.
  gender_estimator_.reset();
  age_estimator_.reset();
}

std::int32_t AgeGenderEstimatorV3::genderOfLabel(const std::string& label) {
  if (label == "FEMALE") return FEMALE;
  if (label == "MALE") return MALE;
  throw NYX_ERROR("AgeGenderEstimator: unknown gender label '" << label << "'", 0x1b9d6a42);
}

cv::Mat AgeGenderEstimatorV3::faceCrop(const cv::Mat& bgr, const cv::RotatedRect& face, double roll) {
  const cv::Rect box = face.boundingRect();
  // Clipping example: a box at x = -10 with width 50 in a 40-column image gives left 0 and right
  // 40, so the crop is 40 pixels wide.
  const int left = std::max(box.x, 0);
  const int top = std::max(box.y, 0);
  const int right = std::min(box.x + box.width, bgr.cols);
  const int bottom = std::min(box.y + box.height, bgr.rows);
  // A box wholly outside the image leaves nothing for the blocks to read.
  NYX_ASSERT_TD(right - left > 0 && bottom - top > 0, "right - left > 0 && bottom - top > 0", 0x52e8c0f3,
                "face box outside the image" << " ");
  cv::Mat crop = bgr(cv::Rect(left, top, right - left, bottom - top));
  // A roll under 20 degrees either way keeps the crop as cut. A larger roll rotates it by roll
  // about its centre, keeping the same size and filling the corners with black.
  if (std::fabs(roll) >= 20.0) {
    const cv::Point2f centre(static_cast<float>(crop.cols * 0.5), static_cast<float>(crop.rows * 0.5));
    const cv::Mat rotation = cv::getRotationMatrix2D(centre, roll, 1.0);
    cv::Mat rotated;
    cv::warpAffine(crop, rotated, rotation, crop.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    crop = rotated;
  }
  return crop;
}

AgeGenderEstimator::AgeGender AgeGenderEstimatorV3::estimateAgeGender(const RawSample& sample) const {
  NYX_ASSERT(gender_estimator_, 0x2f6b07a4);
  NYX_ASSERT(age_estimator_, 0x2f6b07a5);
  // The BGR conversion works on a clone of the sample's image.
  const imaget::ImagePtr image = imaget::cloneImage(sample.image());
  const cv::Mat bgr = image->getBgrFromAny();
  const cv::Mat crop = faceCrop(bgr, sample.rotatedRect(), sample.angles()[2]);
  Context request;
  nyx::data::cvMatToBsm(request["image"], crop, false);
  gender_estimator_->process(request);
  const Context& gender_result = static_cast<const Context&>(request).at("objects")[0];
  AgeGender result;
  result.gender = genderOfLabel(gender_result.at("gender").get<std::string>());
  // The gender block's objects are erased so that the age result is read from an objects entry the
  // age block writes.
  request.erase("objects");
  age_estimator_->process(request);
  const Context& age_result = static_cast<const Context&>(request).at("objects")[0];
  // The block gives age as a whole number, which is widened to float for ageClass.
  result.age_years = static_cast<float>(age_result.at("age").get<std::int64_t>());
  result.age = ageClass(result.age_years);
  return result;
}

}  // namespace lumivex
}  // namespace zorb
