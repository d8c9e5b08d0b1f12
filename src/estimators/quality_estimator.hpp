#pragma once
// Image quality of one face sample: the shared interface of the quality
// estimators (four or six grades through the object interface, no busy
// guard) and the factory that reads an ini file.
#include <cstdint>

#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"

namespace zorb {
namespace lumivex {

class QualityEstimatorImpl : public apiObject {};

class QualityEstimator : public QualityEstimatorImpl {
 public:
  // Grades: 1 is the best quality, larger is worse.
  struct Quality {
    std::int32_t lighting;
    std::int32_t noise;
    std::int32_t blur;
    std::int32_t flare;
    std::int32_t dynamicRange;
    std::int32_t watermark;
  };

  // Builds the implementation named by quality_impl_name; never returns null.
  static QualityEstimator* create(const char* ini_file);

  ~QualityEstimator() override;

  static constexpr std::uint32_t kEstimateQualityWrapCode = 0x72f64e15;
  virtual void estimateQuality(const apiObject* sample, std::int32_t* lighting, std::int32_t* noise,
                               std::int32_t* blur, std::int32_t* flare, apiException** out_exception);
  virtual void estimateQualityExtended(const apiObject* sample, std::int32_t* lighting, std::int32_t* noise,
                                       std::int32_t* blur, std::int32_t* flare, std::int32_t* dynamicRange,
                                       std::int32_t* watermark, apiException** out_exception);
  virtual Quality estimate(const RawSample& sample) = 0;
};

}  // namespace lumivex
}  // namespace zorb
