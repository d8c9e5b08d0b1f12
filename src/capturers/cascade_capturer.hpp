#pragma once
// zorb::lumivex::CascadeCapturer: an ordered list of sub-capturers, each made
// by the factory (without overrides) from a file of the `cascade` list (a
// list of names, a single name, or none), relative to the cascade file's
// directory. A capture returns the first non-empty result; a manual capture
// the first sample with an image; reset and parameters reach every
// sub-capturer in order, stopping at the first failure.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capturers/capturer.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

class CascadeCapturer : public Capturer {
 public:
  // Cascades nest (a listed file may be a cascade itself) at most this deep;
  // a deeper one, which is what an ini file listing itself directly or
  // through another cascade makes, fails with 0x4c6e0b39.
  static constexpr int kMaxNesting = 8;

  CascadeCapturer(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  // A cascade over capturers built elsewhere.
  explicit CascadeCapturer(std::vector<std::shared_ptr<Capturer>> capturers) : _capturers(std::move(capturers)) {}
  ~CascadeCapturer() override = default;

  void resetHistoryImpl() override;
  std::vector<RawSample> captureImpl(const imaget::ImagePtr& image) override;
  // No sub-capturer giving a sample with an image fails with 0x2f6e1b94.
  RawSample manualCaptureEyesImpl(const imaget::ImagePtr& image, cv::Point2f left_eye,
                                  cv::Point2f right_eye) override;
  RawSample manualCapturePointsImpl(const imaget::ImagePtr& image, const std::vector<cv::Point3f>& points) override;
  // The first sub-capturer's type; an empty cascade fails with 0x7d4c3a51.
  std::int32_t getTypeImpl() override;
  void setParameterImpl(const std::string& name, double value) override;

  std::size_t size() const { return _capturers.size(); }

 private:
  std::vector<std::shared_ptr<Capturer>> _capturers;
};

}  // namespace lumivex
}  // namespace zorb
