#ifndef LUMIVEX_ESTIMATORS_H
#define LUMIVEX_ESTIMATORS_H

/*
 * Estimators of the object interface: age and gender, emotions, image
 * quality, face quality, tracked-face, depth, infrared and single-frame
 * liveness and face attributes of one face sample. The estimators are created by
 * the service from ini files and released with apiObject_destructor; a
 * sample argument is a face-sample handle (another kind of handle fails with
 * 0x6001ae69, "wrong sample").
 * Conventions (prefix, out_exception, streams): see api_object.h. With a
 * NULL out_exception every function returns its zero value and writes
 * nothing.
 */

#include <stdint.h>

#include "lumivex/api_object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Age class (0 under 18, 1 from 18, 2 from 37, 3 from 55), gender (0 female,
 * 1 male) and age in years; written only on success. A second call on the
 * same estimator while one runs fails at once with 0x36aedc74. Wrap code
 * 0xf598f521. */
LUMIVEX_API void LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(void* estimator, void* sample, int32_t* age,
                                                                   int32_t* gender, float* age_years,
                                                                   HApiException* out_exception);

/* Writes, for each emotion of the result in order, one 4-byte write_func call
 * of its identifier (int32: 0 neutral, 1 happy, 2 angry, 3 surprised,
 * 4 disgusted, 5 scared, 6 sad) and one of its confidence (float); returns
 * the number of emotions (0 on failure). A NULL stream (0xd3d44e52) or
 * write_func (0x419bd3eb) is reported and nothing runs. A second concurrent
 * call fails with 0x89ed48d8. Wrap code 0x6e9b43c0. */
LUMIVEX_API int32_t LUMIVEX_OBJ(EmotionsEstimator_estimateEmotions)(void* estimator, void* sample, void* stream,
                                                                    lumivex_write_func write_func,
                                                                    HApiException* out_exception);

/* Lighting, noise, blur and flare grades (1 best, larger worse); exactly
 * these four integers are written, on success only. Wrap code 0x72f64e15. */
LUMIVEX_API void LUMIVEX_OBJ(QualityEstimator_estimateQuality)(void* estimator, void* sample, int32_t* lighting,
                                                               int32_t* noise, int32_t* blur, int32_t* flare,
                                                               HApiException* out_exception);

/* The face-quality score (0 best, more negative worse; 0 on failure). The
 * sample needs 21, 31, 47, 101 or 470 landmarks (else 0x39994f86). Wrap
 * code 0xd015be11. */
LUMIVEX_API float LUMIVEX_OBJ(FaceQualityEstimator_estimateQuality)(void* estimator, void* sample,
                                                                    HApiException* out_exception);

/* Liveness verdicts: 0 not enough data, 1 real, 2 fake. */

/* The tracked-face liveness estimator (LumivexService_createLivenessEstimator)
 * watches the samples of one tracked frontal face. addSample takes the next
 * sample: a profile sample fails with 0x2ab8410b, a first sample without a
 * track id (id below 0) with 0xc6c05598, a sample of another track than the
 * first accepted one with 0x97eeaf63. Wrap code 0x9964e6fc. */
LUMIVEX_API void LUMIVEX_OBJ(LivenessEstimator_addSample)(void* estimator, void* sample,
                                                          HApiException* out_exception);

/* The verdict so far: 0 until the samples show eye motion (1) or enough head
 * rotation to judge the landmark motion (1 or 2); a reached verdict stays for
 * the life of the estimator. -1 on failure. Wrap code 0xf5294100. */
LUMIVEX_API int32_t LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(void* estimator, HApiException* out_exception);

/* The liveness of a face sample with its depth map: depth_data holds
 * depth_map_rows x depth_map_cols unsigned 16-bit values, rows
 * depth_data_stride_in_bytes apart (0: packed). A second concurrent call
 * fails with 0xff90fe57. Wrap code 0x92633481; 0 on failure. */
LUMIVEX_API int32_t LUMIVEX_OBJ(DepthLivenessEstimator_estimateLiveness)(
    void* estimator, void* sample, int32_t depth_map_rows, int32_t depth_map_cols,
    float depth_map_2_image_offset_x, float depth_map_2_image_offset_y, float depth_map_2_image_scale_x,
    float depth_map_2_image_scale_y, float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters,
    const uint16_t* depth_data, int32_t depth_data_stride_in_bytes, HApiException* out_exception);

/* The liveness of a face sample with its infrared frame of ir_frame_cols x
 * ir_frame_rows (the stride is not read). A second concurrent call fails with
 * 0x083b8a4f. Wrap code 0x92633481; 0 on failure. */
LUMIVEX_API int32_t LUMIVEX_OBJ(IRLivenessEstimator_estimateLiveness)(void* estimator, void* sample,
                                                                      int32_t ir_frame_rows, int32_t ir_frame_cols,
                                                                      const void* ir_frame_data,
                                                                      int32_t ir_data_stride_in_bytes,
                                                                      HApiException* out_exception);

/* Sets *verdict to 0 first (also with a NULL out_exception), then on success
 * writes the verdict and the score. A second concurrent call fails with
 * 0xdd858aff. Wrap code 0xb9d3bf4c. */
LUMIVEX_API void LUMIVEX_OBJ(Liveness2DEstimator_estimateLiveness)(void* estimator, void* sample, int32_t* verdict,
                                                                   float* score, HApiException* out_exception);

/* Writes the face-attribute estimator's task name in one write_func call,
 * without a NUL. A NULL stream (0xd3d44e52) or write_func (0x419bd3eb) is
 * reported and nothing runs. Wrap code 0xd6767a8a. */
LUMIVEX_API void LUMIVEX_OBJ(FaceAttributesEstimator_getTaskName)(void* estimator, void* stream,
                                                                  lumivex_write_func write_func,
                                                                  HApiException* out_exception);

/* The mask verdict (0 or 1) and score. Wrap code 0x9784237a. */
LUMIVEX_API void LUMIVEX_OBJ(FaceAttributesEstimator_estimateMaskedFace)(void* estimator, void* sample,
                                                                         int32_t* verdict, float* score,
                                                                         HApiException* out_exception);

/* The left and right eye verdicts (0 or 1) and scores. Wrap code
 * 0x9bedcc14. */
LUMIVEX_API void LUMIVEX_OBJ(FaceAttributesEstimator_estimateEyesOpenness)(void* estimator, void* sample,
                                                                           int32_t* left_verdict,
                                                                           int32_t* right_verdict, float* left_score,
                                                                           float* right_score,
                                                                           HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_ESTIMATORS_H */
