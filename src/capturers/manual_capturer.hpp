#pragma once
// zorb::lumivex::ManualCapturer: no detector; the caller says where the face
// is, by its two eye centres or by a whole landmark set, and gets one sample
// (id -1, frontal, no iris set). From eye points an optional chain of
// landmark fitters ("fda", "doublelbf", "mesh") fits the full set and the head
// angles. `DONOTHING` 1 builds no fitters.
//
// fitWithFitters, the fitter chain, is shared with face detectors that fit
// landmarks from eye points.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capturers/capturer.hpp"
#include "fitters/i_fitter.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

using FitterList = std::vector<std::shared_ptr<nyx::fitter::IFitter>>;

// The set fitted by the chain and the first fitter's angles in radians.
struct FittedKeyPoints {
  nyx::fitter::NyxKeyPoints keypoints;
  float roll = 0;
  float yaw = 0;
  float pitch = 0;
};

// Runs every fitter of the list from the two eyes and joins their points in
// order (only the first fitter's points keep their features). The result
// takes points_source; directions and face visibility come from the first
// fitter. One fitter must give points_source itself (0xe9c6fa13).
FittedKeyPoints fitWithFitters(std::int32_t points_source, const FitterList& fitters,
                               const imaget::ImagePtr& image, std::int32_t focal, cv::Point2f left_eye,
                               cv::Point2f right_eye);

class ManualCapturer : public Capturer {
 public:
  ManualCapturer(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  ~ManualCapturer() override = default;

  void resetHistoryImpl() override {}
  std::vector<RawSample> captureImpl(const imaget::ImagePtr& image) override;
  RawSample manualCaptureEyesImpl(const imaget::ImagePtr& image, cv::Point2f left_eye,
                                  cv::Point2f right_eye) override;
  RawSample manualCapturePointsImpl(const imaget::ImagePtr& image, const std::vector<cv::Point3f>& points) override;
  std::int32_t getTypeImpl() override { return CAPTURER_TYPE_FRONTAL; }
  void setParameterImpl(const std::string& name, double value) override;

  std::int32_t pointsSource() const { return _points_source; }
  const FitterList& fitters() const { return _fitters; }

 private:
  bool _downscale = false;
  std::int32_t _points_source = nyx::fitter::NyxKeyPoints::PS_UNDEFINED;
  FitterList _fitters;
};

}  // namespace lumivex
}  // namespace zorb
