#pragma once
// The technical quality of a face picture: crops cut once per picture
// (prepare), then grades for dynamic range, flare, uneven illumination, noise
// and blur (and watermark in the third version). A grade runs from 1 (no
// defect) to N. One model serves one caller at a time: prepare writes the
// crops and every network run draws on the model's one buffer pool.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/buffer_pool.hpp"
#include "cnn/module.hpp"
#include "utils/inference_settings.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {

using FlareList = std::vector<std::vector<cv::Point>>;

class QualityModel {
 public:
  // Score array indices.
  enum Score { DYNAMIC_RANGE = 0, FLARE = 1, ILLUMINATION = 2, NOISE = 3, BLUR = 4, WATERMARK = 5 };

  QualityModel() = default;
  QualityModel(const QualityModel&) = delete;
  QualityModel& operator=(const QualityModel&) = delete;

  virtual void prepare(cv::Mat rgb_img, nyx::fitter::NyxKeyPoints key_points) = 0;
  virtual void estimate(std::int32_t scores[6], FlareList& flares) = 0;
  virtual ~QualityModel();
  // The first output value of the network on a prepared 32-bit float
  // three-channel matrix whose rows and columns are the network's.
  virtual float runNetwork(cv::Ptr<nyx::cnn::Module> model, cv::Mat img);
  virtual float dynamicRange() = 0;
  virtual void detectFlares(FlareList& flares);
  virtual float noiseLevel() = 0;
  virtual float blurLevel() = 0;
  virtual float unevenIllumination() = 0;

  // Grade 1..n of a level in [0, 1] (1 for a negative or NaN level).
  static std::int32_t quantize(std::int32_t n, float v);
  // Mean brightness removed from the first channel, then every channel
  // divided by the RMS contrast: the networks were trained on this form.
  static cv::Mat normalizeImage(const cv::Mat& img);
  // Sobel gradient magnitude (reflect border) in 64-bit floats.
  static cv::Mat gradientMagnitude(const cv::Mat& img);
  // Sum of the HSV value channel of an 8-bit three-channel region.
  static double valueChannelSum(const cv::Mat& region);

 protected:
  cv::Ptr<nyx::cnn::Module> fne_net;
  cv::Ptr<nyx::cnn::Module> ill_net;
  nyx::cnn::BufferPool buffer_pool;
  cv::Mat cropped_image_reduced;
};

// The 8-bit three-channel picture (grey expanded to three equal channels);
// any other type fails with 0xb84a9997.
cv::Mat qualityPicture(const cv::Mat& rgb_img);

class QualityModelV1 : public QualityModel {
 public:
  QualityModelV1(const std::string& fne_path, const std::string& ill_path, const utils::InferenceSettings& settings);
  void prepare(cv::Mat rgb_img, nyx::fitter::NyxKeyPoints key_points) override;
  void estimate(std::int32_t scores[6], FlareList& flares) override;
  float runNetwork(cv::Ptr<nyx::cnn::Module> model, cv::Mat img) override;
  float dynamicRange() override;
  float noiseLevel() override;
  float blurLevel() override;
  float unevenIllumination() override;

  // The blur level of a focus score.
  static float blurLevelOfFocus(float s);

 protected:
  cv::Mat normalized_crop;
  cv::Mat face_crop;
};

class QualityModelV2 : public QualityModel {
 public:
  // The ill path is accepted and never opened.
  QualityModelV2(const std::string& fne_path, const std::string& ill_path, std::int32_t gradations,
                 const utils::InferenceSettings& settings);
  void prepare(cv::Mat rgb_img, nyx::fitter::NyxKeyPoints key_points) override;
  void estimate(std::int32_t scores[6], FlareList& flares) override;
  float dynamicRange() override;
  float noiseLevel() override;
  float blurLevel() override;
  float unevenIllumination() override;

  // The blur level of an inner crop (also the third version's).
  static float blurLevelOf(const cv::Mat& cropped_image_reduced);
  // |a - b| / 1000000 of the value sums of two regions of a copy of the
  // face crop, capped at 1.
  static float illuminationOf(const cv::Mat& face_crop, const cv::Rect& left, const cv::Rect& right);

 protected:
  cv::Mat normalized_crop;
  cv::Mat face_crop;
  std::int32_t gradations;
};

class QualityModelV3 : public QualityModel {
 public:
  QualityModelV3(const std::string& fne_path, const std::string& destr_path, std::int32_t gradations,
                 const utils::InferenceSettings& settings);
  void prepare(cv::Mat rgb_img, nyx::fitter::NyxKeyPoints key_points) override;
  void estimate(std::int32_t scores[6], FlareList& flares) override;
  float dynamicRange() override;
  float noiseLevel() override;
  float blurLevel() override;
  float unevenIllumination() override;

  // (network noise a, algorithmic noise b).
  std::pair<float, float> noiseEstimates();
  float watermarkLevel();
  void estimateQuality(std::int32_t& out0, std::int32_t& out1, std::int32_t& out2, std::int32_t& out3,
                       std::int32_t& out4, std::int32_t& out5, std::int32_t& out6, std::int32_t& out7);

  static float blendedNoiseLevel(float a, float b);
  // 0.5 x the harmonic mean of three sigma estimates, capped at 1.
  static float algorithmicNoise(float e, float f, float g);
  // Distinct 8-bit values over all samples of a region.
  static float distinctLevels(const cv::Mat& region);

 protected:
  cv::Ptr<nyx::cnn::Module> destr_net;
  cv::Mat small_crop;
  cv::Mat face_crop;
  std::int32_t gradations;
};

}  // namespace nyx
