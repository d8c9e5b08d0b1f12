// The exports of the age-gender, emotions, quality, face-quality, tracked-face,
// depth, infrared and single-frame liveness and face-attribute estimators:
// forwarding bodies, and stream bodies for the emotions and the task name.
#include "capi/api_export.hpp"
#include "capi/api_forward_to.hpp"
#include "estimators/age_gender_estimator.hpp"
#include "estimators/depth_liveness_estimator.hpp"
#include "estimators/emotions_estimator.hpp"
#include "estimators/face_attributes_estimator.hpp"
#include "estimators/face_quality_estimator.hpp"
#include "estimators/ir_liveness_estimator.hpp"
#include "estimators/liveness_2d_estimator.hpp"
#include "estimators/liveness_estimator.hpp"
#include "estimators/quality_estimator.hpp"
#include "lumivex/estimators.h"

using zorb::lumivex::AgeGenderEstimator;
using zorb::lumivex::apiForwardTo;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiNoResult;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiRequire;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::DepthLivenessEstimator;
using zorb::lumivex::EmotionsEstimator;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::FaceAttributesEstimatorImpl;
using zorb::lumivex::FaceQualityEstimator;
using zorb::lumivex::IRLivenessEstimator;
using zorb::lumivex::Liveness2DEstimatorImpl;
using zorb::lumivex::LivenessEstimatorImpl;
using zorb::lumivex::QualityEstimator;

namespace {

// Wrap codes for the two stream bodies; the other exports take theirs from the estimator classes.
constexpr std::uint32_t kEstimateEmotions = 0x6e9b43c0;
constexpr std::uint32_t kGetTaskName = 0xd6767a8a;

// The estimator behind a handle (utils/api_handle.hpp), for the stream bodies.
template <class T>
T& estimatorOf(void* handle, const char* kind) {
  // Every estimator handle is checked as a live object of the given kind and named "estimator" in
  // errors.
  return apiHandleObject<T>(handle, "estimator", kind);
}

// The sample argument. The operations refuse NULL and a live object of
// another kind themselves ("wrong sample", 0x6001ae69); an address that is no
// live object of this library is refused here, before anything looks at it.
void requireLiveSample(const void* sample) {
  // The resolved object is discarded; only the check matters.
  if (sample != nullptr) apiHandleObject<apiObject>(sample, "sample", "RawSample");
}

// A sample handle is the apiObject address, as Capturer's sampleHandle produced it; no further
// check is made here.
const apiObject* sampleOf(void* handle) { return static_cast<const apiObject*>(handle); }

}  // namespace

extern "C" {

void LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(void* estimator, void* sample, int32_t* age, int32_t* gender,
                                                       float* age_years, HApiException* out_exception) {
  // Each export wraps its own out_exception; the slot's pointer goes both to apiForwardTo and into
  // the estimator call.
  ExceptionSlot exception(out_exception);
  // apiForwardTo takes the handle, its argument name and kind, the slot, the wrap code, the result
  // on failure (apiNoResult for void), a check step and the call on the resolved object.
  apiForwardTo<AgeGenderEstimator, void>(
      estimator, "estimator", "AgeGenderEstimator", exception.get(), AgeGenderEstimator::kEstimateAgeGenderWrapCode,
      apiNoResult,
      [&] {
        // The sample and all three outputs are checked in the check step rather than by the
        // estimator.
        requireLiveSample(sample);
        apiRequire(age, "age");
        apiRequire(gender, "gender");
        apiRequire(age_years, "age_years");
      },
      [&](AgeGenderEstimator& object) {
        object.estimateAgeGender(sampleOf(sample), age, gender, age_years, exception.get());
      });
}

int32_t LUMIVEX_OBJ(EmotionsEstimator_estimateEmotions)(void* estimator, void* sample, void* stream,
                                                        lumivex_write_func write_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // apiStreamOut wraps stream and write_func into the WrapOStream given to the body, and returns
  // the body's int32_t.
  return apiStreamOut<std::int32_t>(stream, write_func, exception.get(), kEstimateEmotions,
                                    [&](zorb::stl_wraps::WrapOStream& out) {
                                      // Inside the body the estimator is resolved before the
                                      // sample is checked, so a bad estimator handle is the error
                                      // reported when both are bad.
                                      EmotionsEstimator& object =
                                          estimatorOf<EmotionsEstimator>(estimator, "EmotionsEstimator");
                                      requireLiveSample(sample);
                                      // The emotions go to out; the int32_t returned comes from
                                      // estimateEmotions.
                                      return object.estimateEmotions(sampleOf(sample), out, exception.get());
                                    });
}

void LUMIVEX_OBJ(QualityEstimator_estimateQuality)(void* estimator, void* sample, int32_t* lighting, int32_t* noise,
                                                   int32_t* blur, int32_t* flare, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // apiNoResult is the fallback since the results go back only through the four out-pointers.
  apiForwardTo<QualityEstimator, void>(
      estimator, "estimator", "QualityEstimator", exception.get(), QualityEstimator::kEstimateQualityWrapCode,
      apiNoResult,
      [&] {
        requireLiveSample(sample);
        // All four quality outputs must be given; none is optional.
        apiRequire(lighting, "lighting");
        apiRequire(noise, "noise");
        apiRequire(blur, "blur");
        apiRequire(flare, "flare");
      },
      [&](QualityEstimator& object) {
        // Outputs are passed in the order of the export's parameters: lighting, noise, blur,
        // flare.
        object.estimateQuality(sampleOf(sample), lighting, noise, blur, flare, exception.get());
      });
}

float LUMIVEX_OBJ(FaceQualityEstimator_estimateQuality)(void* estimator, void* sample,
                                                        HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // 0.0f is the result on failure; only the sample needs checking since the score is the return
  // value.
  return apiForwardTo<FaceQualityEstimator, float>(
      estimator, "estimator", "FaceQualityEstimator", exception.get(), FaceQualityEstimator::kEstimateQualityWrapCode,
      0.0f, [&] { requireLiveSample(sample); },
      [&](FaceQualityEstimator& object) { return object.estimateQuality(sampleOf(sample), exception.get()); });
}

void LUMIVEX_OBJ(LivenessEstimator_addSample)(void* estimator, void* sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // Only the sample is checked; the estimator takes it as a const apiObject pointer.
  apiForwardTo<LivenessEstimatorImpl, void>(
      estimator, "estimator", "LivenessEstimator", exception.get(), LivenessEstimatorImpl::kAddSampleWrapCode,
      apiNoResult, [&] { requireLiveSample(sample); },
      [&](LivenessEstimatorImpl& object) { object.addSample(sampleOf(sample), exception.get()); });
}

// There is no sample and no output pointer here, so the check step is empty.
int32_t LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(void* estimator, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The operation's verdict after a failure is -1; with no exception argument
  // it does nothing and gives 0.
  return apiForwardTo<LivenessEstimatorImpl, std::int32_t>(
      estimator, "estimator", "LivenessEstimator", exception.get(), LivenessEstimatorImpl::kEstimateLivenessWrapCode,
      out_exception != nullptr ? -1 : 0, [] {},
      [&](LivenessEstimatorImpl& object) { return object.estimateLiveness(exception.get()); });
}

int32_t LUMIVEX_OBJ(DepthLivenessEstimator_estimateLiveness)(
    void* estimator, void* sample, int32_t depth_map_rows, int32_t depth_map_cols, float depth_map_2_image_offset_x,
    float depth_map_2_image_offset_y, float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
    float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters, const uint16_t* depth_data,
    int32_t depth_data_stride_in_bytes, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The fallback result is 0; the export's arguments are reordered for the call below.
  return apiForwardTo<DepthLivenessEstimator, std::int32_t>(
      estimator, "estimator", "DepthLivenessEstimator", exception.get(),
      DepthLivenessEstimator::kEstimateLivenessWrapCode, 0,
      [&] {
        // Sample first, then the data pointer: a 0 x 640 map passes with null depth_data, a 480 x
        // 640 one does not.
        requireLiveSample(sample);
        // The map's sizes are the estimator's to check; a map with pixels
        // needs its data.
        if (depth_map_rows > 0 && depth_map_cols > 0) apiRequire(depth_data, "depth_data");
      },
      [&](DepthLivenessEstimator& object) {
        // The estimator takes rows, cols, data and stride first, then offsets, scales, fields of
        // view and the millimetre unit, unlike the export's order.
        return object.estimateLiveness(sampleOf(sample), depth_map_rows, depth_map_cols, depth_data,
                                       depth_data_stride_in_bytes, depth_map_2_image_offset_x,
                                       depth_map_2_image_offset_y, depth_map_2_image_scale_x,
                                       depth_map_2_image_scale_y, horizontal_fov, vertical_fov,
                                       depth_unit_in_millimeters, exception.get());
      });
}

int32_t LUMIVEX_OBJ(IRLivenessEstimator_estimateLiveness)(void* estimator, void* sample, int32_t ir_frame_rows,
                                                          int32_t ir_frame_cols, const void* ir_frame_data,
                                                          int32_t ir_data_stride_in_bytes,
                                                          HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The fallback result is 0; rows, cols and stride are passed on unchecked.
  return apiForwardTo<IRLivenessEstimator, std::int32_t>(
      estimator, "estimator", "IRLivenessEstimator", exception.get(), IRLivenessEstimator::kEstimateLivenessWrapCode,
      0,
      // A null frame is refused by the frame's conversion (0xdacf2a5b).
      [&] { requireLiveSample(sample); },
      [&](IRLivenessEstimator& object) {
        // Only the frame pointer's type changes, to const unsigned char*; the other frame
        // arguments go as given.
        return object.estimateLiveness(sampleOf(sample), ir_frame_rows, ir_frame_cols,
                                       static_cast<const unsigned char*>(ir_frame_data), ir_data_stride_in_bytes,
                                       exception.get());
      });
}

// The verdict and score come back only through the two pointers; the export itself returns
// nothing.
void LUMIVEX_OBJ(Liveness2DEstimator_estimateLiveness)(void* estimator, void* sample, int32_t* verdict, float* score,
                                                       HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The operation checks verdict and score itself (0x7a31c0d5, 0x1e64b2f8)
  // after zeroing a given verdict, also for a null exception argument.
  apiForwardTo<Liveness2DEstimatorImpl, void>(
      estimator, "estimator", "Liveness2DEstimator", exception.get(),
      Liveness2DEstimatorImpl::kEstimateLivenessWrapCode, apiNoResult, [&] { requireLiveSample(sample); },
      [&](Liveness2DEstimatorImpl& object) {
        object.estimateLiveness(sampleOf(sample), verdict, score, exception.get());
      });
}

void LUMIVEX_OBJ(FaceAttributesEstimator_getTaskName)(void* estimator, void* stream, lumivex_write_func write_func,
                                                      HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The task name is written by the estimator straight to the wrapped stream; the estimator handle
  // is resolved inside the stream body.
  apiStreamOut<void>(stream, write_func, exception.get(), kGetTaskName, [&](zorb::stl_wraps::WrapOStream& out) {
    estimatorOf<FaceAttributesEstimatorImpl>(estimator, "FaceAttributesEstimator").getTaskName(out, exception.get());
  });
}

void LUMIVEX_OBJ(FaceAttributesEstimator_estimateMaskedFace)(void* estimator, void* sample, int32_t* verdict,
                                                             float* score, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The masked-face verdict and score both need pointers; they are checked in the check step
  // together with the sample.
  apiForwardTo<FaceAttributesEstimatorImpl, void>(
      estimator, "estimator", "FaceAttributesEstimator", exception.get(),
      FaceAttributesEstimatorImpl::kEstimateMaskedFaceWrapCode, apiNoResult,
      [&] {
        requireLiveSample(sample);
        apiRequire(verdict, "verdict");
        apiRequire(score, "score");
      },
      [&](FaceAttributesEstimatorImpl& object) {
        object.estimateMaskedFace(sampleOf(sample), verdict, score, exception.get());
      });
}

void LUMIVEX_OBJ(FaceAttributesEstimator_estimateEyesOpenness)(void* estimator, void* sample, int32_t* left_verdict,
                                                               int32_t* right_verdict, float* left_score,
                                                               float* right_score, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForwardTo<FaceAttributesEstimatorImpl, void>(
      estimator, "estimator", "FaceAttributesEstimator", exception.get(),
      FaceAttributesEstimatorImpl::kEstimateEyesOpennessWrapCode, apiNoResult,
      [&] {
        // Each eye has its own verdict and score, so all four outputs are required.
        requireLiveSample(sample);
        apiRequire(left_verdict, "left_verdict");
        apiRequire(right_verdict, "right_verdict");
        apiRequire(left_score, "left_score");
        apiRequire(right_score, "right_score");
      },
      [&](FaceAttributesEstimatorImpl& object) {
        // Results are passed as left_verdict, right_verdict, left_score, right_score, matching the
        // export's parameter order.
        object.estimateEyesOpenness(sampleOf(sample), left_verdict, right_verdict, left_score, right_score,
                                    exception.get());
      });
}

}  // extern "C"
