#pragma once
// zorb::lumivex::FLDCapturer: a face-and-landmarks detector (a face detector
// chosen by `detector_type` joined with the fitters of `fitter_type`) finds
// the faces; frontal capturers may add iris points; every face that is not
// too small becomes a sample. `capturer_type` fixes frontal, left or right
// profile; right profiles are searched on a mirrored copy.
//
// The detector builders (one per `detector_type`) are members, run once by
// the constructor; most end in initCombinedDetector, "cc4_with_angles" and
// "nyx_tracker" build a face-and-landmarks detector of their own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capturers/capturer.hpp"
#include "capturers/manual_capturer.hpp"
#include "detectors/face_and_landmarks_detector.hpp"
#include "detectors/nyx_face_detector.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

class FLDCapturer : public Capturer {
 public:
  FLDCapturer(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  ~FLDCapturer() override;

  void resetHistoryImpl() override;
  std::vector<RawSample> captureImpl(const imaget::ImagePtr& image) override;
  RawSample manualCaptureEyesImpl(const imaget::ImagePtr& image, cv::Point2f left_eye,
                                  cv::Point2f right_eye) override;
  RawSample manualCapturePointsImpl(const imaget::ImagePtr& image, const std::vector<cv::Point3f>& points) override;
  std::int32_t getTypeImpl() override { return _type; }
  void setParameterImpl(const std::string& name, double value) override;

  bool hasIrisFitter() const { return static_cast<bool>(_iris_fitter); }

 private:
  void initCascadeDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initCascade2Detector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initCascade4Detector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initProfileDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initCvContribDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initStaticFaceDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initProcessingBlockDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initRefaDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initUldDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initBlfDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initLbfAnglesDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initTrackerDetector(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void initCombinedDetector(const std::shared_ptr<nyx::NyxFaceDetector>& face_detector,
                            const nyx::utils::OverridableConfig& config, const std::string& data_root);

  std::shared_ptr<nyx::FaceAndLandmarksDetector> _fld;
  std::int32_t _type = CAPTURER_TYPE_FRONTAL;
  bool _iris_enabled = false;
  std::shared_ptr<nyx::fitter::IFitter> _iris_fitter;
  std::shared_ptr<void> _lbf_detector_holder;
  bool _downscale = false;
};

}  // namespace lumivex
}  // namespace zorb
