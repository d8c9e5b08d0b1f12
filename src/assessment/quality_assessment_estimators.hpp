#pragma once
// The five estimators the quality-assessment block asks about one face
// sample, behind one small interface: image quality, emotions, mask, eye
// openness and background uniformity. Every failure an estimator reports is
// thrown as a zorb::lumivex::apiException with the estimator's code and
// message.
//
// ObjectInterfaceEstimators is the implementation over the library's
// estimators, each created from its own ini file.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sample/raw_sample.hpp"

namespace zorb {
namespace lumivex {

class QualityEstimator;
class EmotionsEstimator;
class FaceAttributesEstimator;

namespace xev {

class AssessmentEstimators {
 public:
  // The six grades of the extended quality estimate.
  struct Quality {
    std::int32_t q[6];
  };
  struct EyesOpenness {
    std::int32_t left_verdict;
    std::int32_t right_verdict;
    float left_score;
    float right_score;
  };
  struct Verdict {
    std::int32_t verdict;
    float score;
  };
  // (emotion code, confidence) pairs in the estimator's order.
  using Emotions = std::vector<std::pair<std::int32_t, float>>;

  virtual ~AssessmentEstimators() = default;
  virtual Quality quality(const RawSample& sample) = 0;
  virtual Emotions emotions(const RawSample& sample) = 0;
  virtual Verdict mask(const RawSample& sample) = 0;
  virtual EyesOpenness eyesOpenness(const RawSample& sample) = 0;
  virtual Verdict background(const RawSample& sample) = 0;
};

// Throws a copy of *exception (and frees it) when an estimator call set it.
void rethrowEstimatorFailure(apiException* exception);

class ObjectInterfaceEstimators : public AssessmentEstimators {
 public:
  // Creates, in this order, the quality, emotions, mask, eye-openness and
  // background estimators from their ini files (face-attribute estimators
  // without overrides). A creation failure is thrown as the factory throws
  // it; the estimators made before it are released.
  ObjectInterfaceEstimators(const std::string& quality_ini, const std::string& emotions_ini,
                            const std::string& mask_ini, const std::string& eyes_openness_ini,
                            const std::string& background_ini);
  // Without a quality estimator (quality() then fails): the eye-openness,
  // background, emotions and mask estimators, created in this order.
  static std::unique_ptr<ObjectInterfaceEstimators> withoutQuality(const std::string& eyes_openness_ini,
                                                                   const std::string& background_ini,
                                                                   const std::string& emotions_ini,
                                                                   const std::string& mask_ini);
  ~ObjectInterfaceEstimators() override;

  Quality quality(const RawSample& sample) override;
  Emotions emotions(const RawSample& sample) override;
  Verdict mask(const RawSample& sample) override;
  EyesOpenness eyesOpenness(const RawSample& sample) override;
  Verdict background(const RawSample& sample) override;

 private:
  ObjectInterfaceEstimators() = default;

  // Released in the reverse order: background first, quality last.
  std::unique_ptr<QualityEstimator> _quality;
  std::unique_ptr<EmotionsEstimator> _emotions;
  std::unique_ptr<FaceAttributesEstimator> _mask;
  std::unique_ptr<FaceAttributesEstimator> _eyes_openness;
  std::unique_ptr<FaceAttributesEstimator> _background;
};

}  // namespace xev
}  // namespace lumivex
}  // namespace zorb
