#pragma once
// zorb::lumivex::xev::QualityIcaoEstimator: the QUALITY_ASSESSMENT_ESTIMATOR
// block of modification "assessment" in its default version. For every face
// object it runs the document-photograph checks (face size, grey scale,
// resolution, aspect ratio, glasses, rotation, eye distance, margins, eye and
// mouth openness, background, neutral emotion, mask, red eyes, image quality),
// each switched by its own flag, writes each check's keys into the object's
// "quality" map and scales a running total from 100 that ends as
// "total_score" (trunc(T) / 100, never below 0).
//
// Configuration: "config_name" (default "quality_assessment.xml"),
// "sdk_path", "lumivex_conf_dir" as the quality-assessment block reads them;
// "image_dpi_threshold" (int64, default 450), "mouth_open_threshold" (double,
// default 0.1), the "enable_check_..." flags (default true) and
// "use_advanced_noise_score" (default false).
//
// A request with objects but no "image" fails (0xb1d4a455); an empty
// "objects" writes nothing. A failed request gives the caller back the
// Context it passed.

#include <array>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "assessment/quality_assessment_estimator.hpp"
#include "assessment/quality_assessment_estimators.hpp"
#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "utils/nyx_key_points.hpp"

namespace nyx {
class QualityModelV3;
}  // namespace nyx

namespace zorb {
namespace lumivex {
namespace xev {

// The eight image-quality integers of one face: dynamic range, flare code,
// lighting defect, noise, network noise, algorithmic noise, blur, watermark.
class IcaoQualityModel {
 public:
  virtual ~IcaoQualityModel() = default;
  // rgb: the 8-bit three-channel image; points: the face's key points.
  virtual std::array<std::int32_t, 8> estimate(const cv::Mat& rgb, const nyx::fitter::NyxKeyPoints& points) = 0;
};

// Over the library's third quality model, from its ini file (model files
// relative to the ini file's directory + "../../").
class QualityModelV3Source : public IcaoQualityModel {
 public:
  explicit QualityModelV3Source(const std::string& ini_path);
  ~QualityModelV3Source() override;
  std::array<std::int32_t, 8> estimate(const cv::Mat& rgb, const nyx::fitter::NyxKeyPoints& points) override;

 private:
  std::unique_ptr<nyx::QualityModelV3> _model;
};

namespace icao {

struct Settings {
  quality_assessment::Thresholds thresholds;
  std::int32_t image_dpi_threshold = 450;
  float mouth_open_threshold = 0.1f;
  bool enable_check_sharpness = true;
  bool enable_check_illumination = true;
  bool enable_check_flare = true;
  bool enable_check_noise = true;
  bool enable_check_dynamic_range = true;
  bool enable_check_watermark = true;
  bool enable_check_background = true;
  bool enable_check_eye_openness = true;
  bool enable_check_mask = true;
  bool enable_check_neutral_emotion = true;
  bool enable_check_eye_distance = true;
  bool enable_check_margin = true;
  bool enable_check_rotation = true;
  bool enable_check_resolution = true;
  bool enable_check_gray_scale = true;
  bool enable_check_face_size = true;
  bool enable_check_red_eye = true;
  bool enable_check_glasses = true;
  bool enable_check_mouth_openness = true;
  bool use_advanced_noise_score = false;
};

// Each check writes its keys into `quality` and returns the factor of T.
double checkFaceSize(const cv::Rect& face, std::int32_t width, std::int32_t height,
                     nyx::data::context::v2::Context& quality);
// rgb: the image; box: the clamped face box. Factor 0.75 for a grey image.
double checkGrayScale(const cv::Mat& rgb, const cv::Rect& box, nyx::data::context::v2::Context& quality);
// Factor 0.9 below the dpi threshold.
double checkResolution(std::int32_t width, std::int32_t height, std::int32_t dpi_threshold,
                       nyx::data::context::v2::Context& quality);
// "fda" or "tddfa" key points of the object; other fitters write nothing.
double checkMouthOpenness(const nyx::data::context::v2::Context& object, float open_threshold,
                          nyx::data::context::v2::Context& quality);
// Mean mark of the red pixels (0..255) of the square around an eye.
double redEyeScore(const cv::Mat& rgb, float x, float y);
double checkImageQuality(const std::array<std::int32_t, 8>& q, const Settings& settings,
                         nyx::data::context::v2::Context& quality);

}  // namespace icao

class QualityIcaoEstimator : public nyx::modules::ProcessingBlock {
 public:
  explicit QualityIcaoEstimator(const nyx::data::context::v2::Context& config);
  // Over parts made elsewhere (none may be null); `estimators` is not asked
  // for image quality.
  QualityIcaoEstimator(const icao::Settings& settings, std::unique_ptr<IcaoQualityModel> quality_model,
                       std::unique_ptr<nyx::modules::ProcessingBlock> glasses,
                       std::unique_ptr<AssessmentEstimators> estimators);
  ~QualityIcaoEstimator() override;

  void process(nyx::data::context::v2::Context& context) override;

  const icao::Settings& settings() const { return _settings; }

 private:
  void assessObjectIcao(nyx::data::context::v2::Context& context);

  icao::Settings _settings;
  std::unique_ptr<IcaoQualityModel> _quality_model;
  std::unique_ptr<nyx::modules::ProcessingBlock> _glasses;
  std::unique_ptr<AssessmentEstimators> _estimators;
};

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
