#pragma once
// zorb::lumivex::FaceAttributesEstimator: judges the one face attribute its
// configuration names ("masked_face", "eyes_openness", "eyes_openness_v2",
// "background_uniformity"). It is an object of the object interface and a
// processing block: every estimate runs through process, which takes the
// sample from a Context and writes verdicts and scores back into it; process
// never throws, it records its failure (wrap code 0xc6733cfc) as the block's
// last error. No lock: one caller at a time.
#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "estimators/face_attribute.hpp"
#include "estimators/ospk_processing_block.hpp"
#include "sample/raw_sample.hpp"
#include "utils/api_object.hpp"
#include "utils/wrap_ostream.hpp"

namespace nyx {
namespace utils {
class OverridableConfig;
}  // namespace utils
}  // namespace nyx

namespace zorb {
namespace lumivex {

class FaceAttributesEstimatorImpl : public apiObject {
 public:
  static constexpr std::uint32_t kEstimateMaskedFaceWrapCode = 0x9784237a;
  static constexpr std::uint32_t kEstimateEyesOpennessWrapCode = 0x9bedcc14;
  virtual void getTaskName(stl_wraps::WrapOStream& stream, apiException** out_exception) = 0;
  virtual void estimateMaskedFace(const apiObject* sample, std::int32_t* verdict, float* score,
                                  apiException** out_exception) = 0;
  virtual void estimateEyesOpenness(const apiObject* sample, std::int32_t* left_verdict, std::int32_t* right_verdict,
                                    float* left_score, float* right_score, apiException** out_exception) = 0;
  virtual void estimateBackgroundUniformity(const apiObject* sample, std::int32_t* verdict, float* score,
                                            apiException** out_exception) = 0;
  virtual void process(nyx::data::context::v2::Context& ctx) = 0;
};

class FaceAttributesEstimator : public FaceAttributesEstimatorImpl, public nyx::OSPKProcessingBlock {
 public:
  // From an ini file with numeric overrides; throws on every failure.
  static FaceAttributesEstimator* create(const char* ini_file, std::int32_t overridden_count,
                                         const char* const* overridden_keys, const double* overridden_values);

  // Throws on every failure.
  FaceAttributesEstimator(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  // From a Context whose "config" holds the ini path; never throws for a
  // failure of the configuration: it becomes the last error.
  explicit FaceAttributesEstimator(const nyx::data::context::v2::Context& config);
  ~FaceAttributesEstimator() override;

  // Wrap codes 0xd6767a8a, 0x9784237a, 0x9bedcc14, 0x8273a1f1. A failure
  // inside process comes back as a copy of the recorded error.
  void getTaskName(stl_wraps::WrapOStream& stream, apiException** out_exception) override;
  void estimateMaskedFace(const apiObject* sample, std::int32_t* verdict, float* score,
                          apiException** out_exception) override;
  void estimateEyesOpenness(const apiObject* sample, std::int32_t* left_verdict, std::int32_t* right_verdict,
                            float* left_score, float* right_score, apiException** out_exception) override;
  void estimateBackgroundUniformity(const apiObject* sample, std::int32_t* verdict, float* score,
                                    apiException** out_exception) override;

  // In: "raw_sample" (a sample value), else "raw_sample_ptr_str" (decimal
  // text of a handle), else "raw_sample_ptr" (a handle as a 64-bit integer);
  // a handle is used only when it is a live object of this process. Out:
  // "task_name" and the task's verdict and score keys.
  void process(nyx::data::context::v2::Context& ctx) override;

  const std::string& taskName() const { return _task_name; }
  float scoreThreshold() const { return _score_threshold; }

 private:
  void configure(const nyx::utils::OverridableConfig& config, const std::string& data_root);
  void estimateWith(const apiObject* sample, std::uint32_t wrap_code, apiException** out_exception,
                    const std::function<void(const nyx::data::context::v2::Context&)>& read);

  std::string _task_name;
  cv::Ptr<nyx::faceattributes::FaceAttribute> _attribute;
  float _score_threshold = 0;
};

}  // namespace lumivex
}  // namespace zorb
