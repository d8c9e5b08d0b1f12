// The exports of the age-gender, emotions, quality, face-quality, tracked-face,
// depth, infrared and single-frame liveness and face-attribute estimators:
// forwarding bodies, and stream bodies for the emotions and the task name.
#include "capi/api_export.hpp"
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
using zorb::lumivex::apiForward;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::EmotionsEstimator;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::FaceQualityEstimator;
using zorb::lumivex::QualityEstimator;

namespace {

constexpr std::uint32_t kEstimateEmotions = 0x6e9b43c0;
constexpr std::uint32_t kGetTaskName = 0xd6767a8a;

template <class T>
T* objectOf(void* handle) {
  return static_cast<T*>(static_cast<apiObject*>(handle));
}

const apiObject* sampleOf(void* handle) { return static_cast<const apiObject*>(handle); }

}  // namespace

extern "C" {

void LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(void* estimator, void* sample, int32_t* age, int32_t* gender,
                                                       float* age_years, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    objectOf<AgeGenderEstimator>(estimator)->estimateAgeGender(sampleOf(sample), age, gender, age_years,
                                                               exception.get());
  });
}

int32_t LUMIVEX_OBJ(EmotionsEstimator_estimateEmotions)(void* estimator, void* sample, void* stream,
                                                        lumivex_write_func write_func, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiStreamOut<std::int32_t>(stream, write_func, exception.get(), kEstimateEmotions,
                                    [&](zorb::stl_wraps::WrapOStream& out) {
                                      return objectOf<EmotionsEstimator>(estimator)->estimateEmotions(
                                          sampleOf(sample), out, exception.get());
                                    });
}

void LUMIVEX_OBJ(QualityEstimator_estimateQuality)(void* estimator, void* sample, int32_t* lighting, int32_t* noise,
                                                   int32_t* blur, int32_t* flare, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    objectOf<QualityEstimator>(estimator)->estimateQuality(sampleOf(sample), lighting, noise, blur, flare,
                                                           exception.get());
  });
}

float LUMIVEX_OBJ(FaceQualityEstimator_estimateQuality)(void* estimator, void* sample,
                                                        HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<float>(
      [&] { return objectOf<FaceQualityEstimator>(estimator)->estimateQuality(sampleOf(sample), exception.get()); });
}

void LUMIVEX_OBJ(LivenessEstimator_addSample)(void* estimator, void* sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    objectOf<zorb::lumivex::LivenessEstimatorImpl>(estimator)->addSample(sampleOf(sample), exception.get());
  });
}

int32_t LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(void* estimator, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<std::int32_t>(
      [&] { return objectOf<zorb::lumivex::LivenessEstimatorImpl>(estimator)->estimateLiveness(exception.get()); });
}

int32_t LUMIVEX_OBJ(DepthLivenessEstimator_estimateLiveness)(
    void* estimator, void* sample, int32_t depth_map_rows, int32_t depth_map_cols, float depth_map_2_image_offset_x,
    float depth_map_2_image_offset_y, float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
    float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters, const uint16_t* depth_data,
    int32_t depth_data_stride_in_bytes, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<std::int32_t>([&] {
    return objectOf<zorb::lumivex::DepthLivenessEstimator>(estimator)->estimateLiveness(
        sampleOf(sample), depth_map_rows, depth_map_cols, depth_data, depth_data_stride_in_bytes,
        depth_map_2_image_offset_x, depth_map_2_image_offset_y, depth_map_2_image_scale_x, depth_map_2_image_scale_y,
        horizontal_fov, vertical_fov, depth_unit_in_millimeters, exception.get());
  });
}

int32_t LUMIVEX_OBJ(IRLivenessEstimator_estimateLiveness)(void* estimator, void* sample, int32_t ir_frame_rows,
                                                          int32_t ir_frame_cols, const void* ir_frame_data,
                                                          int32_t ir_data_stride_in_bytes,
                                                          HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<std::int32_t>([&] {
    return objectOf<zorb::lumivex::IRLivenessEstimator>(estimator)->estimateLiveness(
        sampleOf(sample), ir_frame_rows, ir_frame_cols, static_cast<const unsigned char*>(ir_frame_data),
        ir_data_stride_in_bytes, exception.get());
  });
}

void LUMIVEX_OBJ(Liveness2DEstimator_estimateLiveness)(void* estimator, void* sample, int32_t* verdict, float* score,
                                                       HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    objectOf<zorb::lumivex::Liveness2DEstimatorImpl>(estimator)->estimateLiveness(sampleOf(sample), verdict, score,
                                                                                  exception.get());
  });
}

void LUMIVEX_OBJ(FaceAttributesEstimator_getTaskName)(void* estimator, void* stream, lumivex_write_func write_func,
                                                      HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kGetTaskName, [&](zorb::stl_wraps::WrapOStream& out) {
    objectOf<zorb::lumivex::FaceAttributesEstimatorImpl>(estimator)->getTaskName(out, exception.get());
  });
}

void LUMIVEX_OBJ(FaceAttributesEstimator_estimateMaskedFace)(void* estimator, void* sample, int32_t* verdict,
                                                             float* score, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    objectOf<zorb::lumivex::FaceAttributesEstimatorImpl>(estimator)->estimateMaskedFace(sampleOf(sample), verdict,
                                                                                        score, exception.get());
  });
}

void LUMIVEX_OBJ(FaceAttributesEstimator_estimateEyesOpenness)(void* estimator, void* sample, int32_t* left_verdict,
                                                               int32_t* right_verdict, float* left_score,
                                                               float* right_score, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    objectOf<zorb::lumivex::FaceAttributesEstimatorImpl>(estimator)->estimateEyesOpenness(
        sampleOf(sample), left_verdict, right_verdict, left_score, right_score, exception.get());
  });
}

}  // extern "C"
