#pragma once
// zorb::lumivex::ManualCapturer: no detector; the caller says where the face
// is, by its two eye centres or by a whole landmark set, and gets one sample
// (id -1, frontal, no iris set). From eye points an optional chain of
// landmark fitters ("fda", "doublelbf", "mesh") fits the full set and the head
// angles. `DONOTHING` 1 builds no fitters.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capturers/capturer.hpp"
#include "fitters/fitter_chain.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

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
