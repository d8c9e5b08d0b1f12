/*
 * Assesses face objects against a set of ICAO-style checks, each switched on or off by its own
 * flag. Every enabled check writes its values and verdicts into the object's "quality" map and
 * multiplies a running total, which starts at 100, by a factor. The helpers in icao compute the
 * individual checks. QualityModelV3Source loads the image-quality model from an ini file and
 * returns its eight grades. Glasses are found by a separate processing block run on a one-object
 * request. Eyes, background, emotions and mask come from ObjectInterfaceEstimators built without a
 * quality estimator. Flags and thresholds are read once at construction.
 */
#include "assessment/quality_icao_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "data/context_values.hpp"
#include "data/image_blob.hpp"
#include "estimators/estimator_ini.hpp"
#include "estimators/quality_estimator_iso.hpp"
#include "estimators/quality_model.hpp"
#include "modules/context_restore.hpp"
#include "modules/unit_factory.hpp"
#include "modules/xev_processing_block.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "utils/inference_settings.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {
namespace xev {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using quality_assessment::truncToInt;

namespace {

// Registers a factory under the block's name, so a configuration naming it builds a
// QualityIcaoEstimator from its own config.
const nyx::modules::ScopedBlockMaker registration("zorb::lumivex::xev::QualityIcaoEstimator", [](Context& config) {
  return std::unique_ptr<nyx::modules::ProcessingBlock>(new QualityIcaoEstimator(config));
});

// Logistic curve used for soft factors in the total; it is 0.5 at zero and approaches 1 for large
// arguments.
double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Integer percent to fraction, for example 73 gives 0.73.
double score100(std::int32_t v) { return static_cast<double>(v) / 100.0; }

// The item of a map Context, or the Context's own error when it is missing.
const Context& requireItem(const Context& map, const std::string& key) {
  // A non-map fails with the same message as a map that lacks the key.
  if (!map.isMap() || !map.contains(key)) throw std::runtime_error("Context has no item " + key);
  return map[key];
}

// Takes x and y from the point's "proj", which must have at least two entries, and depth from its
// "z".
cv::Point3f point3(const Context& point) {
  const Context& proj = requireItem(point, "proj");
  return {static_cast<float>(proj[0].get<double>()), static_cast<float>(proj[1].get<double>()),
          static_cast<float>(requireItem(point, "z").get<double>())};
}

// Gives the angle at apex between the rays to a and b, in radians. The cosine is clamped to [-1,
// 1] because rounding can push it slightly outside, and acos would then give NaN.
float angleAt(const cv::Point3f& apex, const cv::Point3f& a, const cv::Point3f& b) {
  const cv::Point3f u = a - apex, v = b - apex;
  const float norms = std::sqrt(u.dot(u)) * std::sqrt(v.dot(v));
  const float c = u.dot(v) / norms;
  // Coinciding points (0 / 0) count as a closed angle.
  if (std::isnan(c)) return 0.f;
  return std::acos(std::max(-1.f, std::min(1.f, c)));
}

// Reads the 2D point from "proj", with both values converted to float.
cv::Point2f relative(const Context& point) {
  const Context& proj = requireItem(point, "proj");
  return {proj[0].retype_as<float>(), proj[1].retype_as<float>()};
}

}  // namespace

// --- quality model --------------------------------------------------------------

QualityModelV3Source::QualityModelV3Source(const std::string& ini_path) {
  // Model files are resolved two directories above the ini file's directory. For example,
  // "conf/lumivex/q.xml" gives the root "conf/lumivex/../../". A path without a slash fails the
  // assert.
  const auto slash = ini_path.rfind('/');
  const long index = slash == std::string::npos ? -1 : static_cast<long>(slash);
  NYX_ASSERT_D(index >= 0, 0x9a9b427f, "no slash in the ini file path" << " ");
  const std::string root = ini_path.substr(0, slash + 1) + "../../";
  cv::FileStorage storage;
  // An OpenCV exception on open is swallowed and the storage released, so a bad file is not
  // reported at this point.
  try {
    storage.open(ini_path, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    storage.release();
  }
  const std::string qm_fne = readIniString(storage, "qm_fne");
  const std::string qm_ill = readIniString(storage, "qm_ill");
  const std::int32_t qe_version = QualityEstimatorISO::readIniInt(storage, "quality_estimator_iso_v");
  const std::string qm_destr = readIniString(storage, "qm_destr");
  std::int32_t gradations = QualityEstimatorISO::readIniInt(storage, "num_quality_gradations");
  // A count of zero is replaced by 5 gradations.
  if (gradations == 0) gradations = 5;
  NYX_ASSERT_TD(qe_version == 3, "(qe_version == 3)", 0x6a778eb8,
                "error creating QualityEstimatorISO: params not specified" << " ");
  NYX_ASSERT_TD((!qm_fne.empty()) && (!qm_ill.empty()), "(!qm_fne.empty()) && (!qm_ill.empty())", 0x6a778eb8,
                "error creating QualityEstimatorISO: params not specified" << " ");
  // A negative count would make the flare grade negative.
  NYX_ASSERT_D(gradations > 0, 0x1d6b5f3e, "error creating QualityEstimatorISO: negative num_quality_gradations"
                                               << " ");
  // The model gets the fne and destr files, the gradation count, and inference settings read from
  // the same storage.
  _model = std::make_unique<nyx::QualityModelV3>(root + qm_fne, root + qm_destr, gradations,
                                                 nyx::utils::readInferenceSettings(storage));
}

QualityModelV3Source::~QualityModelV3Source() = default;

std::array<std::int32_t, 8> QualityModelV3Source::estimate(const cv::Mat& rgb,
                                                           const nyx::fitter::NyxKeyPoints& points) {
  // The input must be an 8-bit, three-channel image. The conversion writes to a separate matrix,
  // so the caller's image is left as RGB.
  NYX_ASSERT_D(rgb.type() == CV_8UC3, 0x37f0c2a6, "the quality model needs an 8-bit three-channel image" << " ");
  // The model reads three channels as B, G, R.
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  _model->prepare(bgr, points);
  std::array<std::int32_t, 8> q{};
  // checkImageQuality reads these grades as q[0] dynamic range, q[1] flare, q[2] blur-free
  // illumination inverse, q[3] noise, q[4] and q[5] noise sub-scores, q[6] blur and q[7]
  // watermark.
  _model->estimateQuality(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]);
  return q;
}

// --- checks -----------------------------------------------------------------------

namespace icao {

// Measures the share of the image area that the face rectangle covers; the 64-bit products keep
// large sizes from overflowing. A share from 0.7 to 0.8 inclusive is acceptable, so a 700x800 face
// on a 1000x1000 image (0.56) is not. The check returns 1.0 and so never lowers the total.
double checkFaceSize(const cv::Rect& face, std::int32_t width, std::int32_t height, Context& quality) {
  const std::int64_t area = static_cast<std::int64_t>(face.width) * face.height;
  const std::int64_t image = static_cast<std::int64_t>(width) * height;
  const double share = static_cast<double>(area) / static_cast<double>(image);
  quality["face_width_pixels"] = static_cast<std::int64_t>(face.width);
  quality["face_height_pixels"] = static_cast<std::int64_t>(face.height);
  quality["face_size_on_image"] = share;
  quality["is_face_size_acceptable"] = share >= 0.7 && share <= 0.8;
  return 1.0;
}

// Compares the Lab a and b channels over the box. A mean absolute difference below 1 counts as
// gray and gives a factor of 0.75. The box must lie inside the image; the caller clamps it to the
// image first.
double checkGrayScale(const cv::Mat& rgb, const cv::Rect& box, Context& quality) {
  const cv::Mat crop = rgb(box);
  cv::Mat lab;
  cv::cvtColor(crop, lab, cv::COLOR_RGB2Lab);
  cv::Mat channels[3];
  cv::split(lab, channels);
  cv::Mat difference;
  cv::absdiff(channels[1], channels[2], difference);
  const bool gray = cv::mean(difference)[0] < 1.0;
  quality["is_image_gray"] = gray;
  return gray ? 0.75 : 1.0;
}

// Takes the smaller of width/1.38 and height/1.77. For example, 600x800 gives min(434.8, 451.9),
// truncated to 434, which is below the default 450, so the verdict is false and the factor is 0.9.
double checkResolution(std::int32_t width, std::int32_t height, std::int32_t dpi_threshold, Context& quality) {
  const float dpi = std::min(static_cast<float>(width) / 1.38f, static_cast<float>(height) / 1.77f);
  const std::int32_t d = truncToInt(dpi);
  const bool high = dpi_threshold <= d;
  quality["min_image_dpi"] = static_cast<std::int64_t>(d);
  quality["is_high_resolution"] = high;
  return high ? 1.0 : 0.9;
}

// Reads "points" whichever fitter produced the key points. For "fda", the score is the mouth width
// over the distance from the eye centre to the chin, capped at 1, and the mouth counts as open
// when that ratio is below 0.3. For example, a width of 40 against a distance of 100 gives 0.4,
// which is not open. Any other fitter writes nothing and returns 1.0.
double checkMouthOpenness(const Context& object, float open_threshold, Context& quality) {
  const Context& keypoints = requireItem(object, "keypoints");
  const Context& points = requireItem(keypoints, "points");
  const std::string fitter = requireItem(keypoints, "fitter_type").get<std::string>();
  float score = 0.f;
  bool open = false;
  if (fitter == "fda") {
    const cv::Point2f left = relative(requireItem(keypoints, "left_eye"));
    const cv::Point2f right = relative(requireItem(keypoints, "right_eye"));
    const cv::Point2f centre((left.x + right.x) / 2.f, (left.y + right.y) / 2.f);
    const cv::Point2f chin = relative(requireItem(keypoints, "chin"));
    const cv::Point2f mouth_left = relative(requireItem(keypoints, "mouth_left"));
    const cv::Point2f mouth_right = relative(requireItem(keypoints, "mouth_right"));
    const cv::Point2f to_chin = chin - centre, across = mouth_right - mouth_left;
    const float o = std::sqrt(to_chin.dot(to_chin));
    const float t = std::sqrt(across.dot(across));
    const float ratio = t / o;
    score = std::min(ratio, 1.f);
    open = ratio < 0.3f;
  } else if (fitter == "tddfa") {
    if (!points.isArray() || points.size() < 68)
      throw std::runtime_error("Context has no index " + std::to_string(points.isArray() ? points.size() : 0));
    // For "tddfa", the larger inner-lip angle is taken at points 64 and 60 and divided by π. With
    // the default threshold of 0.1, the mouth counts as open above 18 degrees.
    const float a1 = angleAt(point3(points[64]), point3(points[63]), point3(points[65]));
    const float a2 = angleAt(point3(points[60]), point3(points[61]), point3(points[67]));
    score = std::max(a1, a2) / static_cast<float>(CV_PI);
    open = open_threshold < score;
  } else {
    return 1.0;
  }
  quality["mouth_openness_score"] = static_cast<double>(score);
  quality["is_mouth_openness"] = open;
  return open ? 0.9 : 1.0;
}

// Scans a square window around the eye, with a half side of half of 2% of the larger image side. A
// 1000-pixel image gives a half side of 10, so the window spans 20 pixels. The window is clipped
// to the image, and an empty window scores 0.
double redEyeScore(const cv::Mat& rgb, float x, float y) {
  NYX_ASSERT_D(rgb.type() == CV_8UC3, 0x5b8e21d0, "the red-eye check needs an 8-bit three-channel image" << " ");
  const double g = truncToInt(0.02 * std::max(rgb.cols, rgb.rows)) * 0.5;
  const std::int32_t x0 = std::max(0, truncToInt(x - g)), y0 = std::max(0, truncToInt(y - g));
  const std::int32_t x1 = std::min(rgb.cols, truncToInt(x + g)), y1 = std::min(rgb.rows, truncToInt(y + g));
  if (x1 - x0 <= 0 || y1 - y0 <= 0) return 0.0;
  std::int64_t marked = 0;
  for (int row = y0; row < y1; ++row) {
    const cv::Vec3b* p = rgb.ptr<cv::Vec3b>(row);
    for (int col = x0; col < x1; ++col) {
      // A pixel is marked when channel 0 exceeds 100 and also exceeds the sum of the other two
      // channels, capped at 255.
      const int red = p[col][0], others = std::min(255, p[col][1] + p[col][2]);
      if (red > 100 && red > others) ++marked;
    }
  }
  // The marked fraction scaled to 0..255. The caller treats a score above 1 as red eyes, which
  // means more than 1/255 of the window is marked.
  return 255.0 * static_cast<double>(marked) / (static_cast<double>(x1 - x0) * (y1 - y0));
}

// Flare and sharpness only write verdicts; the other checks also scale the factor. For
// illumination, I = 100 - q[2], and I = 40 gives exp(0) and a factor of 0.8. Noise multiplies by
// q[3]/100 directly. For dynamic range, q[0] = 100 gives 0.7. For watermark, q[7] = 65 gives 0.85.
double checkImageQuality(const std::array<std::int32_t, 8>& q, const Settings& s, Context& quality) {
  const quality_assessment::Thresholds& t = s.thresholds;
  double factor = 1.0;
  if (s.enable_check_flare) quality["no_flare"] = q[1] == 1;
  if (s.enable_check_sharpness) {
    quality["is_sharp"] = t.threshold_blur < 100 - q[6];
    quality["sharpness_score"] = score100(100 - q[6]);
  }
  if (s.enable_check_illumination) {
    quality["is_evenly_illuminated"] = t.threshold_illumination < 100 - q[2];
    quality["illumination_score"] = score100(100 - q[2]);
    factor *= 1.0 - 0.4 / (1.0 + std::exp(0.1 * (100 - q[2]) - 4.0));
  }
  if (s.enable_check_noise) {
    quality["is_not_noisy"] = t.threshold_noise < q[3];
    quality["noise_score"] = score100(q[3]);
    factor *= q[3] / 100.0;
    if (s.use_advanced_noise_score) {
      quality["noise_nn_score"] = score100(q[4]);
      quality["noise_algorithm_score"] = score100(q[5]);
    }
  }
  if (s.enable_check_dynamic_range) {
    quality["dynamic_range_score"] = score100(q[0]);
    quality["is_dynamic_range_acceptable"] = q[0] > 128;
    factor *= 1.0 - 0.6 / (1.0 + std::exp(0.15 * q[0] - 15.0));
  }
  if (s.enable_check_watermark) {
    quality["watermark_score"] = score100(q[7]);
    quality["has_watermark"] = q[7] > 60;
    factor *= 1.0 - 0.3 / (1.0 + std::exp(13.0 - 0.2 * q[7]));
  }
  return factor;
}

}  // namespace icao

// --- block ------------------------------------------------------------------------

QualityIcaoEstimator::QualityIcaoEstimator(const Context& config) {
  const std::string sdk_path = getContextValue<std::string>(config, "sdk_path", "..");
  std::string directory = getContextValue<std::string>(config, "lumivex_conf_dir", sdk_path + "/conf/lumivex/");
  // A trailing slash is added when missing, so "conf" becomes "conf/".
  if (directory.empty() || directory.back() != '/') directory += '/';
  const std::string name = getContextValue<std::string>(config, "config_name", "quality_assessment.xml");
  cv::FileStorage storage;
  try {
    storage.open(directory + name, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    storage.release();
  }
  // If the file did not open, the config object is given null instead of the storage.
  const nyx::utils::OverridableConfig file(storage.isOpened() ? &storage : nullptr);
  // Each estimator's ini path is the configured directory plus the file name stored under the
  // given key.
  const auto path = [&](const char* key) { return directory + file.getString(key); };

  Context glasses;
  glasses["unit_type"] = std::string("GLASSES_ESTIMATOR");
  glasses["modification"] = std::string("sunglasses");
  // The quality model is built first, then the glasses block, then the four estimators; each step
  // throws on failure.
  _quality_model = std::make_unique<QualityModelV3Source>(path("quality_config"));
  _glasses = std::make_unique<xev::ProcessingBlock>(glasses, sdk_path);
  _estimators = ObjectInterfaceEstimators::withoutQuality(path("eyes_openness_config"), path("background_config"),
                                                          path("emotion_config"), path("face_mask_config"));

  quality_assessment::Thresholds& t = _settings.thresholds;
  t.threshold_blur = file.getInt("threshold_blur");
  t.threshold_illumination = file.getInt("threshold_illumination");
  t.pitch_offset = file.getInt("pitch_offset");
  t.threshold_angles = file.getInt("threshold_angles");
  t.threshold_eyes_distance = file.getInt("threshold_eyes_distance");
  t.threshold_noise = file.getInt("threshold_noise");
  t.neutral_emotion_score = file.getInt("neutral_emotion_score");
  t.mask_score = file.getInt("mask_score");
  // The configured value is limited to the int32 range by truncToInt.
  _settings.image_dpi_threshold = truncToInt(static_cast<double>(
      getContextValue<std::int64_t>(config, "image_dpi_threshold", 450)));
  _settings.mouth_open_threshold = static_cast<float>(getContextValue<double>(config, "mouth_open_threshold", 0.1));
  icao::Settings& s = _settings;
  // Pairs each configuration key with a reference to its flag, so the one loop below sets all
  // nineteen flags, each defaulting to true.
  const struct {
    const char* key;
    bool& flag;
  } flags[] = {
      {"enable_check_sharpness", s.enable_check_sharpness},
      {"enable_check_illumination", s.enable_check_illumination},
      {"enable_check_flare", s.enable_check_flare},
      {"enable_check_noise", s.enable_check_noise},
      {"enable_check_dynamic_range", s.enable_check_dynamic_range},
      {"enable_check_watermark", s.enable_check_watermark},
      {"enable_check_background", s.enable_check_background},
      {"enable_check_eye_openness", s.enable_check_eye_openness},
      {"enable_check_mask", s.enable_check_mask},
      {"enable_check_neutral_emotion", s.enable_check_neutral_emotion},
      {"enable_check_eye_distance", s.enable_check_eye_distance},
      {"enable_check_margin", s.enable_check_margin},
      {"enable_check_rotation", s.enable_check_rotation},
      {"enable_check_resolution", s.enable_check_resolution},
      {"enable_check_gray_scale", s.enable_check_gray_scale},
      {"enable_check_face_size", s.enable_check_face_size},
      {"enable_check_red_eye", s.enable_check_red_eye},
      {"enable_check_glasses", s.enable_check_glasses},
      {"enable_check_mouth_openness", s.enable_check_mouth_openness},
  };
  for (const auto& f : flags) f.flag = getContextValue<bool>(config, f.key, true);
  s.use_advanced_noise_score = getContextValue<bool>(config, "use_advanced_noise_score", false);
}

// Takes externally built parts; all three must be non-null, which the assert enforces.
QualityIcaoEstimator::QualityIcaoEstimator(const icao::Settings& settings,
                                           std::unique_ptr<IcaoQualityModel> quality_model,
                                           std::unique_ptr<nyx::modules::ProcessingBlock> glasses,
                                           std::unique_ptr<AssessmentEstimators> estimators)
    : _settings(settings),
      _quality_model(std::move(quality_model)),
      _glasses(std::move(glasses)),
      _estimators(std::move(estimators)) {
  NYX_ASSERT(_quality_model && _glasses && _estimators, 0x4c1b93e7);
}

// Releases the estimators, then the glasses block, then the quality model.
QualityIcaoEstimator::~QualityIcaoEstimator() {
  _estimators.reset();
  _glasses.reset();
  _quality_model.reset();
}

void QualityIcaoEstimator::process(Context& context) {
  // Each object is assessed with its index stored in "objects@current_id", and the loop runs
  // inside runRestoringOnFailure.
  nyx::modules::runRestoringOnFailure(context, [&] {
    quality_assessment::forEachAssessedObject(context, [&](Context& c) { assessObjectIcao(c); });
  });
}

void QualityIcaoEstimator::assessObjectIcao(Context& context) {
  NYX_ASSERT_ANON_D(context.contains("image"), 0xb1d4a455, "QUALITY_ASSESSMENT_ESTIMATOR: not find image");
  // Reads go through this const view, while writes go through context itself.
  const Context& view = context;
  const cv::Mat matrix = nyx::data::bsmToCvMat(view["image"], false);
  const imaget::ImagePtr image = imaget::makeImageFromMat(matrix, false, false);
  const std::int32_t width = matrix.cols, height = matrix.rows;
  const double w = width, h = height;

  // A Context without that key is assessed as object 0.
  const std::int32_t index = getContextValue<std::int32_t>(context, "objects@current_id", 0);
  const Context& read = view["objects"][static_cast<std::int64_t>(index)];
  Context& object = context["objects"][static_cast<std::int64_t>(index)];

  const RawSample sample = quality_assessment::sampleOfObject(read, image, width, height);
  // Creates the object's "quality" entry and its confidence before any check runs.
  quality_assessment::writeSampleConfidence(sample, object);
  apiException* exception = nullptr;
  cv::Rect face;
  sample.getRectangle(&face.x, &face.y, &face.width, &face.height, &exception);
  rethrowEstimatorFailure(exception);

  // Scales the bbox fractions to pixels, clamps them to the image, and orders the corners so
  // reversed corners still give a non-negative size. For example, [0.1, 0.2, 0.5, 0.9] on a
  // 1000x800 image gives Rect(100, 160, 400, 560).
  const Context& bbox = read["bbox"];
  const std::int32_t x1 = std::max(0, truncToInt(w * bbox[0].get<double>()));
  const std::int32_t y1 = std::max(0, truncToInt(h * bbox[1].get<double>()));
  const std::int32_t x2 = std::min(width, truncToInt(w * bbox[2].get<double>()));
  const std::int32_t y2 = std::min(height, truncToInt(h * bbox[3].get<double>()));
  const cv::Rect box(std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) - std::min(x1, x2),
                     std::max(y1, y2) - std::min(y1, y2));

  const icao::Settings& s = _settings;
  const quality_assessment::Thresholds& t = s.thresholds;
  Context& quality = object["quality"];
  // Each enabled check multiplies this total. The result is finally truncated, floored at 0 and
  // divided by 100.
  double total = 100.0;

  if (s.enable_check_face_size) total *= icao::checkFaceSize(face, width, height, quality);
  if (s.enable_check_gray_scale) total *= icao::checkGrayScale(matrix, box, quality);
  if (s.enable_check_resolution) total *= icao::checkResolution(width, height, s.image_dpi_threshold, quality);
  // This ratio is written whatever the flags say.
  quality["image_width_to_height_ratio"] = static_cast<double>(static_cast<float>(width) / static_cast<float>(height));

  if (s.enable_check_glasses) {
    // Builds a separate request holding a copy of the image and only this object's bbox and class.
    // The answer is read from that request's first object.
    Context request;
    nyx::data::cvMatToBsm(request["image"], matrix, false);
    Context one;
    one["bbox"] = requireItem(read, "bbox");
    one["class"] = requireItem(read, "class");
    request["objects"].push_back(std::move(one));
    _glasses->process(request);
    const Context& glasses = requireItem(static_cast<const Context&>(request)["objects"][0], "glasses");
    const bool found = requireItem(glasses, "value").get<bool>();
    quality["glasses_score"] = requireItem(glasses, "confidence").get<double>();
    quality["not_has_glasses"] = !found;
    if (found) total *= 0.9;
  }

  {
    // The eyes and angles are read, and their failures thrown, even when the rotation, distance
    // and margin checks are all disabled.
    float lx = 0, ly = 0, rx = 0, ry = 0, yaw = 0, pitch = 0, roll = 0;
    sample.getLeftEye(&lx, &ly, &exception);
    rethrowEstimatorFailure(exception);
    sample.getRightEye(&rx, &ry, &exception);
    rethrowEstimatorFailure(exception);
    sample.getAngles(&yaw, &pitch, &roll, &exception);
    rethrowEstimatorFailure(exception);
    const double adjusted = quality_assessment::adjustedPitch(pitch, t);
    const double angles = t.threshold_angles;
    if (s.enable_check_rotation) {
      // The deviation is the largest absolute angle minus the threshold, truncated, and it counts
      // as acceptable below 1. For example, a threshold of 15 and a yaw of 20 give 5, which is not
      // acceptable.
      const std::int32_t deviation = truncToInt(
          std::max({std::fabs(static_cast<double>(yaw)), std::fabs(adjusted), std::fabs(static_cast<double>(roll))}) -
          angles);
      quality["max_rotation_deviation"] = static_cast<std::int64_t>(deviation);
      quality["is_rotation_acceptable"] = deviation < 1;
      // The factor gives roll 30 extra degrees of slack. With sigmoid(7 - 0.2r), r = 35 gives 0.5
      // and r = -10 gives about 0.9999.
      const double r = static_cast<float>(std::max({std::fabs(static_cast<double>(yaw)) - angles,
                                                    std::fabs(adjusted) - angles,
                                                    std::fabs(static_cast<double>(roll)) - 30.0 - angles}));
      total *= sigmoid(7.0 - 0.2 * r);
    }
    const double dx = static_cast<double>(lx) - rx, dy = static_cast<double>(ly) - ry;
    // Eyes at (100, 200) and (160, 200) give e = 60, and sigmoid(0.17 * 60 - 5) is about 0.9945.
    const std::int32_t e = truncToInt(std::sqrt(dx * dx + dy * dy));
    if (s.enable_check_eye_distance) {
      quality["eyes_distance"] = static_cast<std::int64_t>(e);
      quality["is_eyes_distance_acceptable"] = t.threshold_eyes_distance <= e;
      total *= sigmoid(0.17 * e - 5.0);
    }
    if (s.enable_check_margin) {
      const quality_assessment::Margins m = quality_assessment::eyeMargins(lx, ly, rx, ry, e, width, height);
      quality["is_margins_acceptable"] = m.acceptable;
      quality["margin_outer_deviation"] = static_cast<std::int64_t>(m.outer_deviation);
      quality["margin_inner_deviation"] = static_cast<std::int64_t>(m.inner_deviation);
      // Scales the inner deviation to a 60-pixel eye distance, and leaves it unscaled when e is 0.
      // A k of about 71 halves the total, while k = 0 gives about 0.993.
      std::int64_t k = 60 * static_cast<std::int64_t>(m.inner_deviation);
      if (e != 0) k /= e;
      total *= 1.0 / (1.0 + std::exp(0.07 * static_cast<double>(k) - 5.0));
    }
  }

  if (s.enable_check_eye_openness) {
    const AssessmentEstimators::EyesOpenness eyes = _estimators->eyesOpenness(sample);
    // Eye scores become integer percents. A score of 50 for each eye gives 0.95 * 0.95.
    const std::int32_t l = truncToInt(100.f * eyes.left_score), r = truncToInt(100.f * eyes.right_score);
    quality["is_left_eye_opened"] = eyes.left_verdict != 0;
    quality["is_right_eye_opened"] = eyes.right_verdict != 0;
    quality["left_eye_openness_score"] = score100(l);
    quality["right_eye_openness_score"] = score100(r);
    total *= (1.0 - 0.1 / (1.0 + std::exp(r - 50.0))) * (1.0 - 0.1 / (1.0 + std::exp(l - 50.0)));
  }

  if (s.enable_check_mouth_openness) total *= icao::checkMouthOpenness(read, s.mouth_open_threshold, quality);

  if (s.enable_check_background) {
    const AssessmentEstimators::Verdict b = _estimators->background(sample);
    // The uniformity percent is 100 times (1 - score). At a = 90 the factor is 0.975.
    const std::int32_t a = truncToInt(100.f * (1.f - b.score));
    quality["is_background_uniform"] = b.verdict != 0;
    quality["background_uniformity_score"] = score100(a);
    total *= 1.0 - 0.05 / (1.0 + std::exp(a - 90.0));
  }

  if (s.enable_check_neutral_emotion) {
    const float n = quality_assessment::neutralSum(_estimators->emotions(sample));
    // The verdict compares the neutral share, as a percent, with the configured score. A share of
    // 0.7 gives a factor of 0.95.
    quality["is_neutral_emotion"] = static_cast<float>(t.neutral_emotion_score) < 100.f * n;
    quality["neutral_emotion_score"] = static_cast<double>(n);
    total *= 1.0 - 0.1 / (1.0 + std::exp(10.0 * n - 7.0));
  }

  if (s.enable_check_mask) {
    const float m = _estimators->mask(sample).score;
    // The face counts as unmasked when 100(1 - m) exceeds mask_score. The factor reaches 0.95
    // where 1 - m = 1/9.
    quality["not_masked"] = 100.f * (1.f - m) > static_cast<float>(t.mask_score);
    quality["not_masked_score"] = 1.0 - static_cast<double>(m);
    total *= 1.0 - 0.1 / (1.0 + std::exp(27.0 * (1.0 - m) - 3.0));
  }

  if (s.enable_check_red_eye) {
    // The eyes are read again because the earlier values live in the scope block above.
    float lx = 0, ly = 0, rx = 0, ry = 0;
    sample.getLeftEye(&lx, &ly, &exception);
    rethrowEstimatorFailure(exception);
    sample.getRightEye(&rx, &ry, &exception);
    rethrowEstimatorFailure(exception);
    const double left = icao::redEyeScore(matrix, lx, ly), right = icao::redEyeScore(matrix, rx, ry);
    const bool red = left > 1.0 || right > 1.0;
    quality["is_red_eyes"] = red;
    quality["red_eyes_left_score"] = left;
    quality["red_eyes_right_score"] = right;
    if (red) total *= 0.75;
  }

  // The model runs only when one of the six image checks is enabled, and it always computes all
  // eight grades.
  if (s.enable_check_sharpness || s.enable_check_illumination || s.enable_check_flare || s.enable_check_noise ||
      s.enable_check_dynamic_range || s.enable_check_watermark)
    total *= icao::checkImageQuality(_quality_model->estimate(matrix, sample.keypoints()), s, quality);

  const Context& written = quality;
  // Reads back the flare verdict that checkImageQuality wrote; when the key is absent, there is no
  // flare.
  const bool no_flare = written.contains("no_flare") ? written["no_flare"].get<bool>() : true;
  // Flare subtracts 5 points after all the factors, rather than scaling the total.
  if (!no_flare && s.enable_check_flare) total -= 5.0;
  // For example, a total of 87.6 is written as 0.87, and a negative total as 0.
  quality["total_score"] = static_cast<double>(std::max(0, truncToInt(total))) / 100.0;
}

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
