#ifndef LUMIVEX_RECOGNIZER_H
#define LUMIVEX_RECOGNIZER_H

/*
 * Recognizers of the object interface: templates from face samples or
 * streams, verification, indexes, search and ROC-curve points. A recognizer
 * comes from the service (LumivexService_createRecognizer2) and is released
 * with apiObject_destructor, as is every handle these functions return.
 * ROC points come back in the order distance, far, frr, score; the older
 * forms without a score pointer compute it and drop it.
 * Conventions (prefix, out_exception, streams): see api_object.h.
 */

#include <stdint.h>

#include "lumivex/api_object.h"
#include "lumivex/templates.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef LUMIVEX_HRECOGNIZER_DEFINED
#define LUMIVEX_HRECOGNIZER_DEFINED
typedef struct LumivexRecognizerObject* HRecognizer; /* recognizer */
#endif

/* Writes the method's display name without a NUL in one write_func call; a
 * NULL stream (0xd3d44e52) or write_func (0x419bd3eb) is reported through
 * out_exception. Wrap code 0x83a5300b. */
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_getMethodName)(HRecognizer recognizer, void* stream,
                                                       lumivex_write_func write_func, HApiException* out_exception);
/* A new template of the face sample handle, or NULL. Wrap code 0x98864ff8. */
LUMIVEX_API HTemplate LUMIVEX_OBJ(Recognizer_processing)(HRecognizer recognizer, void* sample,
                                                         HApiException* out_exception);
/* A template read through read_func, or NULL; a NULL stream (0x1bd8dccc) or
 * read_func (0x1c414d47) is reported. Wrap code 0xbed5e953. */
LUMIVEX_API HTemplate LUMIVEX_OBJ(Recognizer_loadTemplate)(HRecognizer recognizer, void* stream,
                                                           lumivex_read_func read_func, HApiException* out_exception);
/* Wrap code 0xec9182cb for both forms. */
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(HRecognizer recognizer, HTemplate template1,
                                                        HTemplate template2, double* distance, double* far,
                                                        double* frr, double* score, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_verifyMatch)(HRecognizer recognizer, HTemplate template1, HTemplate template2,
                                                     double* distance, double* far, double* frr,
                                                     HApiException* out_exception);
/* A new index over the templates, or NULL. A search_threads_count above
 * LUMIVEX_MAX_THREADS_COUNT fails with 0x4d2b7c19. Wrap code 0x24aa467a. */
LUMIVEX_API HTemplatesIndex LUMIVEX_OBJ(Recognizer_createIndex)(HRecognizer recognizer, uint64_t templates_count,
                                                                const HTemplate* templates,
                                                                int32_t search_threads_count,
                                                                HApiException* out_exception);
/* A new resizable index of `capacity` empty entries, or NULL on any failure
 * (there is no exception argument), a search_threads_count above
 * LUMIVEX_MAX_THREADS_COUNT among them. */
LUMIVEX_API HTemplatesIndex LUMIVEX_OBJ(Recognizer_createResizableIndex)(HRecognizer recognizer, uint64_t capacity,
                                                                         int32_t search_threads_count);
/* k results per query, rank j of query q at q * k + j; indexes -1 past the
 * candidates. result_score may be NULL. Wrap code 0xac20607a for both forms;
 * the older one never writes a score. */
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_search_v2)(HRecognizer recognizer, int32_t acceleration,
                                                   int32_t queries_count, const HTemplate* queries,
                                                   HTemplatesIndex templates_index, int64_t k, int64_t* result_indexes,
                                                   float* result_distances, float* result_far, float* result_frr,
                                                   float* result_score, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_search)(HRecognizer recognizer, int32_t acceleration, int32_t queries_count,
                                                const HTemplate* queries, HTemplatesIndex templates_index, int64_t k,
                                                int64_t* result_indexes, float* result_distances, float* result_far,
                                                float* result_frr, HApiException* out_exception);
/* ROC-curve points. Wrap codes: by distance 0x321e886c, by far 0x01b8477c,
 * by frr 0xb072bf51, by score 0x18b877be. */
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_getROCCurvePointByDistanceThreshold_v2)(
    HRecognizer recognizer, double distance_threshold, double* distance, double* far, double* frr, double* score,
    HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_getROCCurvePointByDistanceThreshold)(HRecognizer recognizer,
                                                                             double distance_threshold,
                                                                             double* distance, double* far,
                                                                             double* frr,
                                                                             HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_getROCCurvePointByFAR_v2)(HRecognizer recognizer, double desired_far,
                                                                  double* distance, double* far, double* frr,
                                                                  double* score, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_getROCCurvePointByFAR)(HRecognizer recognizer, double desired_far,
                                                               double* distance, double* far, double* frr,
                                                               HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_getROCCurvePointByFRR_v2)(HRecognizer recognizer, double desired_frr,
                                                                  double* distance, double* far, double* frr,
                                                                  double* score, HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_getROCCurvePointByFRR)(HRecognizer recognizer, double desired_frr,
                                                               double* distance, double* far, double* frr,
                                                               HApiException* out_exception);
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_getROCCurvePointByScoreThreshold)(HRecognizer recognizer,
                                                                          double score_threshold, double* distance,
                                                                          double* far, double* frr, double* score,
                                                                          HApiException* out_exception);
/* Writes set_size indexes of a representative subset of the templates,
 * keeping every inviolable one. Wrap code 0x0eb10708. */
LUMIVEX_API void LUMIVEX_OBJ(Recognizer_chooseRepresentativeTemplatesSet)(
    HRecognizer recognizer, const HTemplate* templates, const uint8_t* templates_inviolable_flags,
    int32_t templates_count, int32_t* choosen_set_indexes_out, int32_t set_size, HApiException* out_exception);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVEX_RECOGNIZER_H */
