/*
 * Captures samples by running a face-and-landmarks detector (_fld) on each image and turning each
 * face into a RawSample. The constructor takes the capturer type from capturer_type, loads the
 * iris fitter for frontal capture, and dispatches on detector_type to one init builder. Most
 * builders create a face detector and pass it to initCombinedDetector, which adds the fitter
 * chain, while cc4_with_angles and nyx_tracker build _fld directly. captureImpl mirrors the image
 * for right profiles and maps the boxes back, and setParameterImpl forwards a few runtime settings
 * to _fld.
 */
#include "capturers/fld_capturer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "capturers/cnn_detector_builders.hpp"
#include "capturers/detector_settings.hpp"
#include "capturers/detector_settings_trees.hpp"
#include "capturers/fitter_makers.hpp"
#include "capturers/processing_block_face_detector.hpp"
#include "detectors/blf_adapter.hpp"
#include "detectors/cascade_classifier_face_detector.hpp"
#include "detectors/cascade_classifier_face_detector4.hpp"
#include "detectors/cv_contrib_face_detector.hpp"
#include "detectors/lbf_detector.hpp"
#include "detectors/lbf_face_detector_with_angles.hpp"
#include "detectors/retinaface_adapter.hpp"
#include "detectors/static_face_detector.hpp"
#include "detectors/uld_adapter.hpp"
#include "trackers/face_tracker_and_landmarks_detector.hpp"
#include "trackers/face_tracker_params.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"
#include "utils/inference_settings.hpp"

namespace zorb {
namespace lumivex {

namespace {

using nyx::fitter::NyxKeyPoints;



// int(value) toward zero, NaN and values outside the int range failing the
// positive checks below.
int truncatedInt(double value) {
  // The bounds are exclusive and a NaN fails both comparisons. Example: 3.9 gives 3, -2.5 gives
  // -2, and 3e9 or NaN give 0, which then fails the positive checks.
  if (!(value > -2147483648.0 && value < 2147483648.0)) return 0;
  return static_cast<int>(value);
}

}  // namespace

FLDCapturer::FLDCapturer(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  // The iris flag is read for every type, but the fitter is loaded only for frontal capture and
  // used only there.
  _iris_enabled = config.getInt("iris_enabled") != 0;
  const std::string capturer_type = config.getString("capturer_type");
  if (capturer_type == "frontal") {
    _type = CAPTURER_TYPE_FRONTAL;
    if (_iris_enabled) _iris_fitter = loadIrisFitter(config, data_root, 0x8a47181d);
  } else if (capturer_type == "left_profile") {
    _type = CAPTURER_TYPE_LEFT_PROFILE;
  } else if (capturer_type == "right_profile") {
    _type = CAPTURER_TYPE_RIGHT_PROFILE;
  } else {
    throw NYX_ERROR("error creating Capturer: wrong value for `capturer_type`. It must be `frontal`, "
                    "`left_profile` or `right_profile`",
                    0x29ca2af4);
  }
  _downscale = config.getInt("downscale_rawsamples_to_preferred_size") != 0;

  const std::string detector_type = config.getString("detector_type");
  // Any detector_type not listed throws; cvc and cvc_tracker share one builder.
  if (detector_type == "cc")
    initCascadeDetector(config, data_root);
  else if (detector_type == "cc2")
    initCascade2Detector(config, data_root);
  else if (detector_type == "cc4")
    initCascade4Detector(config, data_root);
  else if (detector_type == "profile")
    initProfileDetector(config, data_root);
  else if (detector_type == "cvc" || detector_type == "cvc_tracker")
    initCvContribDetector(config, data_root);
  else if (detector_type == "static_face")
    initStaticFaceDetector(config, data_root);
  else if (detector_type == "pb_fd")
    initProcessingBlockDetector(config, data_root);
  else if (detector_type == "refa")
    initRefaDetector(config, data_root);
  else if (detector_type == "uld")
    initUldDetector(config, data_root);
  else if (detector_type == "blf")
    initBlfDetector(config, data_root);
  else if (detector_type == "cc4_with_angles")
    initLbfAnglesDetector(config, data_root);
  else if (detector_type == "nyx_tracker")
    initTrackerDetector(config, data_root);
  else
    throw NYX_ERROR("error creating Capturer: wrong detector_type", 0x89dd94c8);
  // Every builder must leave _fld set, and this is checked after the dispatch.
  NYX_ASSERT(_fld, 0x0c9fd9c6);
}

FLDCapturer::~FLDCapturer() {
  // Members are released explicitly in this order: the LBF holder, the iris fitter, then the
  // detector.
  _lbf_detector_holder.reset();
  _iris_fitter.reset();
  _fld.reset();
}

void FLDCapturer::resetHistoryImpl() { _fld->reset(); }

RawSample FLDCapturer::manualCaptureEyesImpl(const imaget::ImagePtr&, cv::Point2f, cv::Point2f) {
  throw NYX_ERROR("Capturer::manualCapture not supported for this capturer", 0xf882d67c);
}

RawSample FLDCapturer::manualCapturePointsImpl(const imaget::ImagePtr&, const std::vector<cv::Point3f>&) {
  throw NYX_ERROR("Capturer::manualCapture not supported for this capturer", 0xa695f6dc);
}

std::vector<RawSample> FLDCapturer::captureImpl(const imaget::ImagePtr& image) {
  NYX_ASSERT(image, 0x643eccab);
  // For right profiles the detector runs on the mirrored image, and the boxes are mapped back to
  // the original below.
  const imaget::ImagePtr detection_image =
      _type == CAPTURER_TYPE_RIGHT_PROFILE ? imaget::mirrorImage(image) : image;
  const std::vector<nyx::FaceAndLandmarksDetector::Face> objects = _fld->detect(detection_image);
  std::vector<RawSample> samples;
  for (const nyx::FaceAndLandmarksDetector::Face& object : objects) {
    const double yaw = poseDegrees(object.yaw), pitch = poseDegrees(object.pitch), roll = poseDegrees(object.roll);
    cv::RotatedRect rrect = object.rect;
    if (_type != CAPTURER_TYPE_FRONTAL) {
      // Profile detections must come with no landmarks and an axis-aligned box, because the box
      // arithmetic below assumes angle 0.
      NYX_ASSERT_T(object.keypoints.empty(), "objects[i].landmarks.empty()", 0xab8558c4);
      NYX_ASSERT(rrect.angle == 0, 0xabb345c0);
      const float w = static_cast<float>(static_cast<double>(rrect.size.width));
      // The box is shifted and enlarged to 2.1 times its width. Example: w = 100 at (200, 150)
      // becomes centre (245, 125) with size 210x210.
      rrect.center.x = static_cast<float>(rrect.center.x + 0.45 * w);
      rrect.center.y = static_cast<float>(rrect.center.y - 0.25 * w);
      rrect.size.width = rrect.size.height = static_cast<float>(2.1 * w);
      if (_type == CAPTURER_TYPE_RIGHT_PROFILE) {
        rrect.angle = -rrect.angle;
        // The centre is mirrored back across the image width. Example: 640 columns turn x = 245
        // into 639 - 245 = 394.
        rrect.center.x = static_cast<float>(image->cols - 1) - rrect.center.x;
      }
    }
    NyxKeyPoints iris;
    if (_iris_enabled && _type == CAPTURER_TYPE_FRONTAL)
      iris = _iris_fitter->fitWithParams(image, rrect, object.keypoints, 0)->getKeyPoints();
    bool too_small = false;
    RawSample sample = makeRawSample(_downscale, image, object.keypoints, rrect, object.id, _type, too_small, iris,
                                     yaw, pitch, roll, object.score, object.keypoints.face_visibility_score);
    // Samples flagged as too small are dropped; the rest keep the detector's order.
    if (!too_small) samples.push_back(std::move(sample));
  }
  return samples;
}

void FLDCapturer::setParameterImpl(const std::string& name, double param_value) {
  // min_size is forwarded as a double, while max_size and min_neighbors are truncated through
  // truncatedInt. For example, 2.9 becomes 2 and 0.5 becomes 0, which fails the check.
  if (name == "min_size") {
    NYX_ASSERT_D(param_value > 0, 0xfb1ca83a, "Capturer::setParameter: min_size must be positive ");
    _fld->setMinSize(param_value);
  } else if (name == "max_size") {
    NYX_ASSERT_TD(truncatedInt(param_value) > 0, "int(param_value) > 0", 0x579b4117,
                  "Capturer::setParameter: max_size must be positive ");
    _fld->setMaxSize(truncatedInt(param_value));
  } else if (name == "min_neighbors") {
    NYX_ASSERT_TD(truncatedInt(param_value) > 0, "int(param_value) > 0", 0x9e691eb6,
                  "Capturer::setParameter: min_neighbors must be positive ");
    _fld->setMinNeighbors(truncatedInt(param_value));
  } else if (name == "scale_factor") {
    // The scale factor must be strictly above 1; a value of 1 is refused.
    NYX_ASSERT_D(param_value > 1, 0xde68dbd5, "Capturer::setParameter: scale_factor must be greater than one ");
    _fld->setScaleFactor(param_value);
  } else if (name == "lbf_threshold" || name == "score_threshold") {
    NYX_ASSERT_D(param_value > 0 || param_value < 1, 0xc73da2ac, "Capturer::setParameter: wrong threshold ");
    _fld->setThreshold(param_value);
  } else {
    // Any other name throws with the name in the message.
    throw NYX_ERROR("Capturer::setParameter runtime changing parameter '" << name << "' is not supported",
                    0x5bab8758);
  }
}

// --- detector builders -------------------------------------------------------

void FLDCapturer::initCombinedDetector(const std::shared_ptr<nyx::NyxFaceDetector>& face_detector,
                                       const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  // The caller must pass a detector that is non-null and loaded.
  NYX_ASSERT(face_detector, 0xe57e57e4);
  NYX_ASSERT(!face_detector->empty(), 0x399f4c80);
  // Zero is allowed in each dimension; FitterMakers documents 0 as no limit.
  const cv::Size max_processed_size(config.getInt("max_processed_width"), config.getInt("max_processed_height"));
  NYX_ASSERT_D(max_processed_size.width >= 0, 0xaad95172, wrongValueDetails("max_processed_width", "at least 0"));
  NYX_ASSERT_D(max_processed_size.height >= 0, 0x9173ed8b, wrongValueDetails("max_processed_height", "at least 0"));

  // One copy of the makers serves the whole call, so all fitters built here come from the same
  // set.
  const FitterMakers makers = fitterMakers();
  FitterList fitters;
  std::int32_t points_source = NyxKeyPoints::PS_UNDEFINED;
  // Profile types get no fitters and PS_UNDEFINED, which matches captureImpl's check that profile
  // faces carry no landmarks.
  if (_type == CAPTURER_TYPE_FRONTAL) {
    const std::string fitter_type = readRequiredString(config, "fitter_type");
    if (fitter_type == "esr") {
      fitters.push_back(makers.esr(data_root + readRequiredString(config, "esr_file")));
      points_source = NyxKeyPoints::PS_ESR;
    } else if (fitter_type == "doublelbf") {
      fitters.push_back(makers.lbf(data_root + readRequiredString(config, "lbf_fitter1_file")));
      fitters.push_back(makers.lbf(data_root + readRequiredString(config, "lbf_fitter2_file")));
      points_source = NyxKeyPoints::PS_LBF68_29;
    } else if (fitter_type == "singlelbf") {
      fitters.push_back(makers.lbf(data_root + readRequiredString(config, "lbf_fitter1_file")));
      points_source = NyxKeyPoints::PS_LBF29;
    } else if (fitter_type == "fda") {
      fitters.push_back(
          makers.cnn(nyx::fitter::FDA_FITTER_ID, data_root + readRequiredString(config, "fda_file"), false, false));
      points_source = NyxKeyPoints::PS_FDA;
    } else if (fitter_type == "mesh") {
      const std::string mesh_file = readRequiredString(config, "mesh_file");
      const bool smooth_crop = config.getInt("fitter_use_mobile_gpu") != 0;
      fitters.push_back(makers.cnn(nyx::fitter::MESH_FITTER_ID, data_root + mesh_file, smooth_crop, false));
      points_source = NyxKeyPoints::PS_MESH;
    } else {
      throw NYX_ERROR("error creating Capturer: wrong fitter_type", 0x1334456e);
    }
  }
  // The previous detector is released before the new one is built, so the two never exist at once.
  _fld.reset();
  _fld = makers.combined(face_detector, points_source, fitters, max_processed_size);
}

void FLDCapturer::initCascadeDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const DetectorSizeSettings s = readDetectorSizeSettings(config);
  const std::string path = data_root + readRequiredString(config, "cascade");
  // The cascade path is passed as a C string, and an empty detector means the cascade failed to
  // load.
  auto face_detector = std::make_shared<nyx::CascadeClassifierFaceDetector>(path.c_str(), s.min_size, s.max_size);
  NYX_ASSERT_TD(!face_detector->empty(), "!face_detector->empty()", 0xac20a618,
                "error creating Capturer: cascade not opened ");
  // The minimum neighbour count is applied only after the load check has passed.
  face_detector->setMinNeighbors(s.min_neighbors);
  initCombinedDetector(face_detector, config, data_root);
}

void FLDCapturer::initProfileDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const DetectorSizeSettings s = readDetectorSizeSettings(config);
  const std::string path = data_root + readRequiredString(config, "cascade");
  auto face_detector = std::make_shared<nyx::VideoCascadeDetector>(path.c_str(), s.min_size, s.max_size);
  NYX_ASSERT_TD(!face_detector->empty(), "!face_detector->empty()", 0xa8962eb3,
                "error creating Capturer: cascade not opened ");
  face_detector->setMinNeighbors(s.min_neighbors);
  initCombinedDetector(face_detector, config, data_root);
}

void FLDCapturer::initCascade2Detector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const DetectorSizeSettings s = readDetectorSizeSettings(config);
  const std::string first = data_root + readRequiredString(config, "cascade");
  const std::string second = data_root + readRequiredString(config, "cascade2");
  auto face_detector =
      std::make_shared<nyx::CascadeClassifierFaceDetector2>(first.c_str(), second.c_str(), s.min_size, s.max_size);
  NYX_ASSERT_TD(!face_detector->empty(), "!face_detector->empty()", 0x9f88ecc2,
                "error creating Capturer: cascade or cascade2 not opened ");
  face_detector->setMinNeighbors(s.min_neighbors);
  initCombinedDetector(face_detector, config, data_root);
}

void FLDCapturer::initCvContribDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const DetectorSizeSettings s = readDetectorSizeSettings(config);
  const std::string path = data_root + readRequiredString(config, "cascade");
  auto face_detector = std::make_shared<nyx::CvContribFaceDetector>(path.c_str(), s.min_size, s.max_size, 1000, 0);
  NYX_ASSERT_TD(!face_detector->empty(), "!face_detector->empty()", 0x9c5d2410,
                "error creating Capturer: cascade not opened ");
  face_detector->setMinNeighbors(s.min_neighbors);
  initCombinedDetector(face_detector, config, data_root);
}

// The static detector always reports the configured rectangle on images of the configured size.
void FLDCapturer::initStaticFaceDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const int image_width = config.getInt("image_width");
  const int image_height = config.getInt("image_height");
  const int rect_x = config.getInt("rect_x");
  const int rect_y = config.getInt("rect_y");
  const int rect_width = config.getInt("rect_width");
  const int rect_height = config.getInt("rect_height");
  NYX_ASSERT_D(image_width > 0, 0x672a4541, wrongValueDetails("image_width", "greater than 0"));
  NYX_ASSERT_D(image_height > 0, 0x8a6e4e65, wrongValueDetails("image_height", "greater than 0"));
  NYX_ASSERT_D(rect_width > 0, 0x22ed44c4, wrongValueDetails("rect_width", "greater than 0"));
  NYX_ASSERT_D(rect_height > 0, 0x83f742df, wrongValueDetails("rect_height", "greater than 0"));
  // Overlap in 64-bit arithmetic: the configured values may be near the int
  // range.
  const long long x0 = std::max<long long>(rect_x, 0), y0 = std::max<long long>(rect_y, 0);
  const long long x1 = std::min<long long>(image_width, static_cast<long long>(rect_x) + rect_width);
  const long long y1 = std::min<long long>(image_height, static_cast<long long>(rect_y) + rect_height);
  NYX_ASSERT_TD(x1 - x0 > 0 && y1 - y0 > 0, "(image_rect & face_rect).area() > 0", 0xa577d40a,
                "error creating Capturer: face rect out of image ");
  auto face_detector = std::make_shared<nyx::StaticFaceDetector>(cv::Size(image_width, image_height),
                                                                 cv::Rect(rect_x, rect_y, rect_width, rect_height));
  initCombinedDetector(face_detector, config, data_root);
}

void FLDCapturer::initProcessingBlockDetector(const nyx::utils::OverridableConfig& config,
                                              const std::string& data_root) {
  initCombinedDetector(std::make_shared<ProcessingBlockFaceDetector>(data_root, config), config, data_root);
}

void FLDCapturer::initCascade4Detector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const DetectorSizeSettings s = readDetectorSizeSettings(config);
  const std::string path = data_root + readRequiredString(config, "lbf_detector_file");
  nyx::LbfDetectorParams params;
  params.min_size = cv::Size(s.min_size, s.min_size);
  params.max_size = cv::Size(s.max_size, s.max_size);
  params.min_neighbors = s.min_neighbors;
  params.scale_factor = 1.2f;
  params.one_face = false;
  // These keys are optional here: scale_factor defaults to 1.2 and must be above 1 when set, and
  // one_face must be exactly "true" or "false".
  if (!config.isEmpty("scale_factor")) {
    const float scale_factor = narrowToFloat(config.getDouble("scale_factor"));
    NYX_ASSERT_D(scale_factor > 1, 0x7692885e, wrongValueDetails("scale_factor", "greater than 1"));
    params.scale_factor = scale_factor;
  }
  if (!config.isEmpty("one_face")) {
    const std::string one_face = config.getString("one_face");
    NYX_ASSERT_TD(one_face == "true" || one_face == "false", "one_face == \"true\" || one_face == \"false\"",
                  0x85c1450a, wrongValueDetails("one_face", "`true` or `false"));
    params.one_face = one_face == "true";
  }
  if (!config.isEmpty("lbf_threshold")) params.lbf_threshold = narrowToFloat(config.getDouble("lbf_threshold"));
  if (!config.isEmpty("lbf_original_size")) {
    const int lbf_original_size = config.getInt("lbf_original_size");
    NYX_ASSERT_D(lbf_original_size > 0, 0xe300d5cf, wrongValueDetails("lbf_original_size", "greater than 0"));
    params.lbf_original_size = cv::Size(lbf_original_size, lbf_original_size);
  }
  auto face_detector = std::make_shared<nyx::CascadeClassifierFaceDetector4>(path, params);
  NYX_ASSERT_TD(!face_detector->empty(), "!face_detector->empty()", 0xbf020efb,
                "error creating Capturer: lbf config not opened ");
  initCombinedDetector(face_detector, config, data_root);
}

void FLDCapturer::initRefaDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  // The three CNN detectors come from adapters built from the same config, and only the fitter
  // chain is added here.
  initCombinedDetector(makeRefaAdapter(config, data_root), config, data_root);
}

void FLDCapturer::initUldDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  initCombinedDetector(makeUldAdapter(config, data_root), config, data_root);
}

void FLDCapturer::initBlfDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  initCombinedDetector(makeBlfAdapter(config, data_root), config, data_root);
}

// Unlike cc4, this builder requires scale_factor, lbf_threshold and lbf_original_size, and it
// needs max_processed sizes strictly above 0.
void FLDCapturer::initLbfAnglesDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const DetectorSizeSettings s = readDetectorSizeSettings(config);
  const std::string path = data_root + readRequiredString(config, "lbf_detector_file");
  nyx::LbfDetectorParams params;
  params.min_size = cv::Size(s.min_size, s.min_size);
  params.max_size = cv::Size(s.max_size, s.max_size);
  params.min_neighbors = s.min_neighbors;
  params.scale_factor = 1.2f;
  params.one_face = false;
  params.with_angles = true;
  NYX_ASSERT_TD(!config.isEmpty("scale_factor"), "!config.isEmpty(\"scale_factor\")", 0x5658e202,
                "error creating Capturer: scale_factor not set ");
  const float scale_factor = narrowToFloat(config.getDouble("scale_factor"));
  NYX_ASSERT_D(scale_factor > 1, 0x9927459d, wrongValueDetails("scale_factor", "greater than 1"));
  params.scale_factor = scale_factor;
  if (!config.isEmpty("one_face")) {
    const std::string one_face = config.getString("one_face");
    NYX_ASSERT_TD(one_face == "true" || one_face == "false", "one_face == \"true\" || one_face == \"false\"",
                  0x3e13defd, wrongValueDetails("one_face", "`true` or `false"));
    params.one_face = one_face == "true";
  }
  NYX_ASSERT_T(!config.isEmpty("lbf_threshold"), "!config.isEmpty(\"lbf_threshold\")", 0xad6fd58d);
  params.lbf_threshold = narrowToFloat(config.getDouble("lbf_threshold"));
  NYX_ASSERT_T(!config.isEmpty("lbf_original_size"), "!config.isEmpty(\"lbf_original_size\")", 0x813e31fb);
  const int lbf_original_size = config.getInt("lbf_original_size");
  NYX_ASSERT_D(lbf_original_size > 0, 0x32944535, wrongValueDetails("lbf_original_size", "greater than 0"));
  params.lbf_original_size = cv::Size(lbf_original_size, lbf_original_size);
  const int max_processed_width = config.getInt("max_processed_width");
  const int max_processed_height = config.getInt("max_processed_height");
  NYX_ASSERT_D(max_processed_width > 0, 0xb1c4e109, wrongValueDetails("max_processed_width", "greater than 0"));
  NYX_ASSERT_D(max_processed_height > 0, 0xc7321a76, wrongValueDetails("max_processed_height", "greater than 0"));
  const FitterMakers makers = fitterMakers();
  const std::string fitter_type = readRequiredString(config, "fitter_type");
  FitterList fitters;
  std::int32_t points_source = NyxKeyPoints::PS_UNDEFINED;
  // Only doublelbf, fda and mesh are accepted here; esr and singlelbf throw.
  if (fitter_type == "doublelbf") {
    points_source = NyxKeyPoints::PS_LBF68_29;
    fitters.push_back(makers.lbf(data_root + readRequiredString(config, "lbf_fitter1_file")));
    fitters.push_back(makers.lbf(data_root + readRequiredString(config, "lbf_fitter2_file")));
  } else if (fitter_type == "fda") {
    points_source = NyxKeyPoints::PS_FDA;
    fitters.push_back(
        makers.cnn(nyx::fitter::FDA_FITTER_ID, data_root + readRequiredString(config, "fda_file"), false, false));
  } else if (fitter_type == "mesh") {
    points_source = NyxKeyPoints::PS_MESH;
    const std::string mesh_file = readRequiredString(config, "mesh_file");
    fitters.push_back(makers.cnn(nyx::fitter::MESH_FITTER_ID, data_root + mesh_file,
                                 config.getInt("fitter_use_mobile_gpu") != 0, false));
  } else {
    throw NYX_ERROR("error creating Capturer: wrong fitter_type", 0x5073501a);
  }
  _fld.reset();
  // _fld is built directly from the fitters and params, without the combined maker, and the
  // detector is loaded from path inside it.
  _fld = std::make_shared<nyx::LBFFaceDetectorWithAngles>(points_source, fitters, params, path, max_processed_width,
                                                          max_processed_height);
}

void FLDCapturer::initTrackerDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root) {
  const DetectorSizeSettings s = readDetectorSizeSettings(config);
  // Tracking accepts only frontal capture, and this is checked after the size settings are read.
  NYX_ASSERT_D(_type == CAPTURER_TYPE_FRONTAL, 0xbaa5a090,
               "error creating Capturer: nyx_tracker can be only frontal type ");
  const int max_detection_period = config.getInt("max_detection_period");
  const float min_detection_period = narrowToFloat(config.getDouble("min_detection_period"));
  NYX_ASSERT_D(min_detection_period >= 0, 0xf707c900, wrongValueDetails("min_detection_period", "at least 0"));
  const int move_detection_threshold = config.getInt("move_detection_threshold");
  const float max_occlusion_time_wait = narrowToFloat(config.getDouble("max_occlusion_time_wait"));
  NYX_ASSERT_D(max_occlusion_time_wait >= 0, 0x6c3c4d07, wrongValueDetails("max_occlusion_time_wait", "at least 0"));

  cv::Ptr<nyx::detector::FaceDetector> background;
  const std::string sub_type = config.getString("detector_sub_type");
  // Only the lbf, blf and uld sub types are accepted. The LBF loader is kept in a member so the
  // loaded detector lives as long as the capturer.
  if (sub_type == "lbf") {
    const std::string path = data_root + readRequiredString(config, "lbf_detector_file");
    auto holder = std::make_shared<nyx::utils::LbfDetectorLoader>(path);
    _lbf_detector_holder = holder;
    NYX_ASSERT_ANON(!holder->empty(), 0xe95140f2);
    background = holder->get();
  } else if (sub_type == "blf") {
    nyx::utils::InferenceSettings settings;
    // makeBlfSettings fills the inference settings and stores a relative filepath, so data_root is
    // joined here, whereas the ULD tree already holds joined paths.
    const boost::property_tree::ptree tree = makeBlfSettings(config, data_root, settings);
    background = std::shared_ptr<nyx::detector::FaceDetector>(std::make_shared<nyx::BlfAdapter>(
        data_root + tree.get<std::string>("filepath"), tree.get<std::string>("key_id"), settings,
        tree.get<float>("coarse_score_threshold"), tree.get<float>("nms_iou_threshold"),
        tree.get<float>("score_threshold")));
  } else if (sub_type == "uld") {
    nyx::utils::InferenceSettings settings;
    const boost::property_tree::ptree tree = makeUldSettings(config, data_root, settings);
    // The ULD adapter also receives min_size, read back from the tree as a float.
    background = std::shared_ptr<nyx::detector::FaceDetector>(std::make_shared<nyx::UldAdapter>(
        std::array<std::string, 3>{tree.get<std::string>("filepath1"), tree.get<std::string>("filepath2"),
                                   tree.get<std::string>("filepath3")},
        std::array<std::string, 3>{tree.get<std::string>("key_id1"), tree.get<std::string>("key_id2"),
                                   tree.get<std::string>("key_id3")},
        settings, tree.get<bool>("use_old_type_nms"), tree.get<float>("coarse_score_threshold"),
        tree.get<float>("nms_iou_threshold"), tree.get<float>("mask_score_threshold"),
        tree.get<float>("score_threshold"), tree.get<float>("min_size")));
  } else {
    throw NYX_ERROR("error creating Capturer: wrong detector_sub_type", 0x9fbc0694);
  }

  const FitterMakers makers = fitterMakers();
  const std::string fitter_type = readRequiredString(config, "fitter_type");
  std::shared_ptr<nyx::fitter::IFitter> fitter;
  // The tracker takes a single fitter, so doublelbf is not offered here.
  if (fitter_type == "esr") {
    fitter = makers.esr(data_root + readRequiredString(config, "esr_file"));
  } else if (fitter_type == "singlelbf") {
    fitter = makers.lbf(data_root + readRequiredString(config, "lbf_fitter1_file"));
  } else if (fitter_type == "fda") {
    fitter = makers.cnn(nyx::fitter::FDA_FITTER_ID, data_root + readRequiredString(config, "fda_file"), false, false);
  } else if (fitter_type == "mesh") {
    const std::string mesh_file = readRequiredString(config, "mesh_file");
    fitter = makers.cnn(nyx::fitter::MESH_FITTER_ID, data_root + mesh_file, config.getInt("fitter_use_mobile_gpu") != 0,
                        false);
  } else {
    throw NYX_ERROR("error creating Capturer: wrong fitter_type", 0xcf6eb68d);
  }

  nyx::LbfDetectorParams detector_params;
  detector_params.min_size = cv::Size(s.min_size, s.min_size);
  detector_params.max_size = cv::Size(s.max_size, s.max_size);
  detector_params.min_neighbors = s.min_neighbors;
  // lbf_threshold overrides the params default only when it is set.
  if (!config.isEmpty("lbf_threshold")) detector_params.lbf_threshold = narrowToFloat(config.getDouble("lbf_threshold"));

  const cv::Size max_processed_size(config.getInt("max_processed_width"), config.getInt("max_processed_height"));
  NYX_ASSERT_TD(max_processed_size.width >= 0, "max_processed_size.width >= 0", 0x5bcaaef5,
                wrongValueDetails("max_processed_width", "at least 0"));
  NYX_ASSERT_TD(max_processed_size.height >= 0, "max_processed_size.height >= 0", 0xb3b963ae,
                wrongValueDetails("max_processed_height", "at least 0"));

  nyx::FaceTrackerParams params;
  params.trackingMethod = 3;
  params.faceDetector = background;
  params.lbfDetectorParams = detector_params;
  params.minDetectionPeriod = min_detection_period;
  params.moveDetectionThreshold = move_detection_threshold;
  params.maxDetectionPeriod = max_detection_period;
  // Example: min_size 40 gives a minimum face size of 30.
  params.minFaceSize = static_cast<int>(s.min_size * 0.75);  // min_size > 0 (checked), so no overflow
  params.maxOcclusionTimeWait = max_occlusion_time_wait;
  params.offlineWork = false;
  // The previous detector is released before the tracker-based one is built.
  _fld.reset();
  _fld = std::make_shared<nyx::FaceTrackerAndLandmarksDetector>(fitter, params, max_processed_size, 0);
}

}  // namespace lumivex
}  // namespace zorb
