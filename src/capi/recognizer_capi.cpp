// The exports of recognizers: each forwards to one interface operation of the
// recognizer, which wraps with its own code; the older forms adapt to the
// newer ones, and the name and template-loading exports are stream bodies.
#include "capi/api_export.hpp"
#include "lumivex/recognizer.h"
#include "recognition/recognizer.hpp"
#include "recognition/template.hpp"
#include "recognition/templates_index.hpp"
#include "service/raw_sample.hpp"

using zorb::lumivex::apiForward;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiStreamIn;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::Recognizer;
using zorb::lumivex::Template;
using zorb::lumivex::TemplatesIndex;

namespace {

constexpr std::uint32_t kGetMethodName = 0x83a5300b;
constexpr std::uint32_t kLoadTemplate = 0xbed5e953;

Recognizer* recognizerOf(HRecognizer handle) {
  return static_cast<Recognizer*>(reinterpret_cast<apiObject*>(handle));
}

const Template* templateOf(HTemplate handle) {
  return static_cast<const Template*>(reinterpret_cast<apiObject*>(handle));
}

const Template* const* templatesOf(const HTemplate* handles) {
  // A handle is the object's address: the arrays share one layout.
  static_assert(sizeof(HTemplate) == sizeof(const Template*), "one pointer per handle");
  return reinterpret_cast<const Template* const*>(handles);
}

TemplatesIndex* indexOf(HTemplatesIndex handle) {
  return static_cast<TemplatesIndex*>(reinterpret_cast<apiObject*>(handle));
}

HTemplate handleOf(Template* t) { return reinterpret_cast<HTemplate>(static_cast<apiObject*>(t)); }
HTemplatesIndex handleOf(TemplatesIndex* i) { return reinterpret_cast<HTemplatesIndex>(static_cast<apiObject*>(i)); }

}  // namespace

extern "C" {

void LUMIVEX_OBJ(Recognizer_getMethodName)(HRecognizer recognizer, void* stream, lumivex_write_func write_func,
                                           HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kGetMethodName, [&](zorb::stl_wraps::WrapOStream& out) {
    recognizerOf(recognizer)->getMethodName(out, exception.get());
  });
}

HTemplate LUMIVEX_OBJ(Recognizer_processing)(HRecognizer recognizer, void* sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HTemplate>([&] {
    const auto* raw = static_cast<const zorb::lumivex::RawSampleImpl*>(reinterpret_cast<apiObject*>(sample));
    return handleOf(recognizerOf(recognizer)->processing(raw, exception.get()));
  });
}

HTemplate LUMIVEX_OBJ(Recognizer_loadTemplate)(HRecognizer recognizer, void* stream, lumivex_read_func read_func,
                                               HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiStreamIn<HTemplate>(stream, read_func, exception.get(), kLoadTemplate,
                                [&](zorb::stl_wraps::WrapIStream& in) {
                                  return handleOf(recognizerOf(recognizer)->loadTemplate(in, exception.get()));
                                });
}

void LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(HRecognizer recognizer, HTemplate template1, HTemplate template2,
                                            double* distance, double* far, double* frr, double* score,
                                            HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    recognizerOf(recognizer)->verifyMatch(templateOf(template1), templateOf(template2), distance, far, frr, score,
                                          exception.get());
  });
}

void LUMIVEX_OBJ(Recognizer_verifyMatch)(HRecognizer recognizer, HTemplate template1, HTemplate template2,
                                         double* distance, double* far, double* frr, HApiException* out_exception) {
  double score = 0;
  LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(recognizer, template1, template2, distance, far, frr, &score, out_exception);
}

HTemplatesIndex LUMIVEX_OBJ(Recognizer_createIndex)(HRecognizer recognizer, uint64_t templates_count,
                                                    const HTemplate* templates, int32_t search_threads_count,
                                                    HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiForward<HTemplatesIndex>([&] {
    return handleOf(recognizerOf(recognizer)->createIndex(templates_count, templatesOf(templates),
                                                          search_threads_count, exception.get()));
  });
}

HTemplatesIndex LUMIVEX_OBJ(Recognizer_createResizableIndex)(HRecognizer recognizer, uint64_t capacity,
                                                             int32_t search_threads_count) {
  // No exception argument: any failure gives NULL.
  return apiForward<HTemplatesIndex>(
      [&] { return handleOf(recognizerOf(recognizer)->createResizableIndex(capacity, search_threads_count)); });
}

void LUMIVEX_OBJ(Recognizer_search_v2)(HRecognizer recognizer, int32_t acceleration, int32_t queries_count,
                                       const HTemplate* queries, HTemplatesIndex templates_index, int64_t k,
                                       int64_t* result_indexes, float* result_distances, float* result_far,
                                       float* result_frr, float* result_score, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    recognizerOf(recognizer)->search(acceleration, queries_count, templatesOf(queries), indexOf(templates_index), k,
                                     result_indexes, result_distances, result_far, result_frr, result_score,
                                     exception.get());
  });
}

void LUMIVEX_OBJ(Recognizer_search)(HRecognizer recognizer, int32_t acceleration, int32_t queries_count,
                                    const HTemplate* queries, HTemplatesIndex templates_index, int64_t k,
                                    int64_t* result_indexes, float* result_distances, float* result_far,
                                    float* result_frr, HApiException* out_exception) {
  LUMIVEX_OBJ(Recognizer_search_v2)(recognizer, acceleration, queries_count, queries, templates_index, k,
                                    result_indexes, result_distances, result_far, result_frr, nullptr, out_exception);
}

#define LUMIVEX_ROC_EXPORTS(name, op)                                                                          \
  void LUMIVEX_OBJ(Recognizer_##name##_v2)(HRecognizer recognizer, double value, double* distance, double* far, \
                                           double* frr, double* score, HApiException* out_exception) {         \
    ExceptionSlot exception(out_exception);                                                                    \
    apiForward<void>([&] { recognizerOf(recognizer)->op(value, distance, far, frr, score, exception.get()); }); \
  }                                                                                                            \
  void LUMIVEX_OBJ(Recognizer_##name)(HRecognizer recognizer, double value, double* distance, double* far,      \
                                      double* frr, HApiException* out_exception) {                              \
    double score = 0;                                                                                          \
    LUMIVEX_OBJ(Recognizer_##name##_v2)(recognizer, value, distance, far, frr, &score, out_exception);          \
  }

LUMIVEX_ROC_EXPORTS(getROCCurvePointByDistanceThreshold, getROCCurvePointByDistanceThreshold)
LUMIVEX_ROC_EXPORTS(getROCCurvePointByFAR, getROCCurvePointByFAR)
LUMIVEX_ROC_EXPORTS(getROCCurvePointByFRR, getROCCurvePointByFRR)
#undef LUMIVEX_ROC_EXPORTS

void LUMIVEX_OBJ(Recognizer_getROCCurvePointByScoreThreshold)(HRecognizer recognizer, double score_threshold,
                                                              double* distance, double* far, double* frr,
                                                              double* score, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    recognizerOf(recognizer)->getROCCurvePointByScoreThreshold(score_threshold, distance, far, frr, score,
                                                               exception.get());
  });
}

void LUMIVEX_OBJ(Recognizer_chooseRepresentativeTemplatesSet)(HRecognizer recognizer, const HTemplate* templates,
                                                              const uint8_t* templates_inviolable_flags,
                                                              int32_t templates_count,
                                                              int32_t* choosen_set_indexes_out, int32_t set_size,
                                                              HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiForward<void>([&] {
    recognizerOf(recognizer)->chooseRepresentativeTemplatesSet(templatesOf(templates), templates_inviolable_flags,
                                                               templates_count, choosen_set_indexes_out, set_size,
                                                               exception.get());
  });
}

}  // extern "C"
