// The exports of recognizers: each forwards to one interface operation of the
// recognizer, which wraps with its own code; the older forms adapt to the
// newer ones, and the name and template-loading exports are stream bodies.
#include <string>

#include "capi/api_export.hpp"
#include "lumivex/recognizer.h"
#include "recognition/recognizer.hpp"
#include "recognition/template.hpp"
#include "recognition/templates_index.hpp"
#include "sample/raw_sample.hpp"
#include "utils/thread_count_limit.hpp"

using zorb::lumivex::apiForward;
using zorb::lumivex::apiForwardChecked;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiRequire;
using zorb::lumivex::apiStreamIn;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::Recognizer;
using zorb::lumivex::Template;
using zorb::lumivex::TemplatesIndex;
namespace wrap = zorb::lumivex::recognizer_wrap;

namespace {

// Resolves a recognizer handle, naming the argument "recognizer" and the kind "Recognizer" for the
// checks.
Recognizer& recognizerOf(HRecognizer handle) { return apiHandleObject<Recognizer>(handle, "recognizer", "Recognizer"); }

// argument names the parameter being checked, such as "template1", so a failure reports which one.
const Template& templateOf(HTemplate handle, const char* argument) {
  return apiHandleObject<Template>(handle, argument, "Template");
}

// The elements of a template array that the operation will read: each
// non-NULL one must be a live template. NULL arrays and elements are left to
// the operation, which reports them with its own codes; `count` is the number
// of elements the operation reads (0 when its count checks fail first).
void checkTemplates(const HTemplate* handles, std::uint64_t count, const char* argument) {
  // A NULL array is not checked here; the operation reports it.
  if (handles == nullptr) return;
  for (std::uint64_t i = 0; i < count; ++i) {
    // NULL elements are skipped for the same reason.
    if (handles[i] == nullptr) continue;
    // An element's name carries its index, for example "templates[3]".
    const std::string element = std::string(argument) + "[" + std::to_string(i) + "]";
    apiHandleObject<Template>(handles[i], element.c_str(), "Template");
  }
}

// The handle array is reused as an array of Template pointers without copying; the check below
// requires one pointer per handle.
const Template* const* templatesOf(const HTemplate* handles) {
  // A handle is the object's address: the arrays share one layout.
  static_assert(sizeof(HTemplate) == sizeof(const Template*), "one pointer per handle");
  return reinterpret_cast<const Template* const*>(handles);
}

// Both overloads convert through apiObject, so the handle holds the address of the apiObject base.
HTemplate handleOf(Template* t) { return reinterpret_cast<HTemplate>(static_cast<apiObject*>(t)); }
HTemplatesIndex handleOf(TemplatesIndex* i) { return reinterpret_cast<HTemplatesIndex>(static_cast<apiObject*>(i)); }

// The templates createIndex reads: none when its count checks (a count that is
// not positive as a 32-bit number, or not below 2^31) fail first.
std::uint64_t indexedCount(std::uint64_t templates_count) {
  // Examples: 5 gives 5; 0 gives 0. 2^31 is negative as a 32-bit value and gives 0. 2^32+5
  // truncates to a positive 5 but is not below 2^31, so it gives 0.
  const auto as_int32 = static_cast<std::int32_t>(templates_count);
  return as_int32 > 0 && templates_count < (std::uint64_t(1) << 31) ? templates_count : 0;
}

// The four ROC outputs are required in order: distance, far, frr, score.
void requirePoint(double* distance, double* far, double* frr, double* score) {
  apiRequire(distance, "distance");
  apiRequire(far, "far");
  apiRequire(frr, "frr");
  apiRequire(score, "score");
}

}  // namespace

extern "C" {

// The recognizer is resolved inside the stream body, so a bad handle carries the method-name wrap
// code.
void LUMIVEX_OBJ(Recognizer_getMethodName)(HRecognizer recognizer, void* stream, lumivex_write_func write_func,
                                           HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), wrap::kGetMethodName, [&](zorb::stl_wraps::WrapOStream& out) {
    recognizerOf(recognizer).getMethodName(out, exception.get());
  });
}

// A sample that is NULL or a live object of another kind reaches the
// operation as NULL, which refuses it with the face-sample check 0x6001ae69.
HTemplate LUMIVEX_OBJ(Recognizer_processing)(HRecognizer recognizer, void* sample, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  Recognizer* r = nullptr;
  // Stays null when sample is NULL or is a live object that is no RawSampleImpl, because
  // dynamic_cast returns null for other kinds.
  const zorb::lumivex::RawSampleImpl* raw = nullptr;
  return apiForwardChecked<HTemplate>(
      exception.get(), wrap::kProcessing,
      [&] {
        r = &recognizerOf(recognizer);
        if (sample != nullptr) {
          // A handle that names no live object fails here, under the processing wrap code, before
          // any cast.
          apiObject& object = apiHandleObject<apiObject>(sample, "sample", "RawSample");
          raw = dynamic_cast<const zorb::lumivex::RawSampleImpl*>(&object);
        }
      },
      [&] { return handleOf(r->processing(raw, exception.get())); });
}

HTemplate LUMIVEX_OBJ(Recognizer_loadTemplate)(HRecognizer recognizer, void* stream, lumivex_read_func read_func,
                                               HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiStreamIn<HTemplate>(stream, read_func, exception.get(), wrap::kLoadTemplate,
                                [&](zorb::stl_wraps::WrapIStream& in) {
                                  // Template loading reads through the wrapped input stream; the
                                  // recognizer is resolved inside the stream body.
                                  return handleOf(recognizerOf(recognizer).loadTemplate(in, exception.get()));
                                });
}

void LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(HRecognizer recognizer, HTemplate template1, HTemplate template2,
                                            double* distance, double* far, double* frr, double* score,
                                            HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  Recognizer* r = nullptr;
  const Template* a = nullptr;
  const Template* b = nullptr;
  apiForwardChecked<void>(
      exception.get(), wrap::kVerifyMatch,
      [&] {
        r = &recognizerOf(recognizer);
        a = &templateOf(template1, "template1");
        b = &templateOf(template2, "template2");
        requirePoint(distance, far, frr, score);
      },
      [&] { r->verifyMatch(a, b, distance, far, frr, score, exception.get()); });
}

void LUMIVEX_OBJ(Recognizer_verifyMatch)(HRecognizer recognizer, HTemplate template1, HTemplate template2,
                                         double* distance, double* far, double* frr, HApiException* out_exception) {
  // The older form supplies a local score so the v2 checks accept it; the score itself is dropped.
  double score = 0;
  LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(recognizer, template1, template2, distance, far, frr, &score, out_exception);
}

HTemplatesIndex LUMIVEX_OBJ(Recognizer_createIndex)(HRecognizer recognizer, uint64_t templates_count,
                                                    const HTemplate* templates, int32_t search_threads_count,
                                                    HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  Recognizer* r = nullptr;
  return apiForwardChecked<HTemplatesIndex>(
      exception.get(), wrap::kCreateIndex,
      [&] {
        r = &recognizerOf(recognizer);
        // Only the elements createIndex will read are checked, while the full templates_count
        // still goes to createIndex for its own count checks.
        checkTemplates(templates, indexedCount(templates_count), "templates");
        // The thread count is checked together with the handles, before any index is built.
        zorb::lumivex::apiRequireThreadsCountLimit(search_threads_count, "search_threads_count");
      },
      [&] {
        return handleOf(r->createIndex(templates_count, templatesOf(templates), search_threads_count, exception.get()));
      });
}

HTemplatesIndex LUMIVEX_OBJ(Recognizer_createResizableIndex)(HRecognizer recognizer, uint64_t capacity,
                                                             int32_t search_threads_count) {
  // No exception argument: any failure gives NULL.
  return apiForward<HTemplatesIndex>([&] {
    // Here the thread limit is checked before the recognizer is resolved, the reverse of the order
    // in createIndex.
    zorb::lumivex::apiRequireThreadsCountLimit(search_threads_count, "search_threads_count");
    return handleOf(recognizerOf(recognizer).createResizableIndex(capacity, search_threads_count));
  });
}

void LUMIVEX_OBJ(Recognizer_search_v2)(HRecognizer recognizer, int32_t acceleration, int32_t queries_count,
                                       const HTemplate* queries, HTemplatesIndex templates_index, int64_t k,
                                       int64_t* result_indexes, float* result_distances, float* result_far,
                                       float* result_frr, float* result_score, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  Recognizer* r = nullptr;
  TemplatesIndex* index = nullptr;
  apiForwardChecked<void>(
      exception.get(), wrap::kSearch,
      [&] {
        r = &recognizerOf(recognizer);
        // A zero or negative queries_count checks no elements.
        checkTemplates(queries, queries_count > 0 ? static_cast<std::uint64_t>(queries_count) : 0, "queries");
        // NULL stays the operation's wrong-index check (0x610f8926); anything
        // else must be a live templates index before its busy flag is touched.
        if (templates_index != nullptr)
          index = &apiHandleObject<TemplatesIndex>(templates_index, "templates_index", "TemplatesIndex");
      },
      [&] {
        // index stays null when templates_index is NULL, and the operation then applies its own
        // check.
        r->search(acceleration, queries_count, templatesOf(queries), index, k, result_indexes, result_distances,
                  result_far, result_frr, result_score, exception.get());
      });
}

void LUMIVEX_OBJ(Recognizer_search)(HRecognizer recognizer, int32_t acceleration, int32_t queries_count,
                                    const HTemplate* queries, HTemplatesIndex templates_index, int64_t k,
                                    int64_t* result_indexes, float* result_distances, float* result_far,
                                    float* result_frr, HApiException* out_exception) {
  // Forwards with NULL in the result_score position and the caller's other arguments unchanged.
  LUMIVEX_OBJ(Recognizer_search_v2)(recognizer, acceleration, queries_count, queries, templates_index, k,
                                    result_indexes, result_distances, result_far, result_frr, nullptr, out_exception);
}

// Defines a v2 export with a score output and an older export without one that forwards to it
// using a local score. Both exports of a pair share one wrap code.
#define LUMIVEX_ROC_EXPORTS(name, op, code)                                                                     \
  void LUMIVEX_OBJ(Recognizer_##name##_v2)(HRecognizer recognizer, double value, double* distance, double* far, \
                                           double* frr, double* score, HApiException* out_exception) {          \
    ExceptionSlot exception(out_exception);                                                                     \
    Recognizer* r = nullptr;                                                                                    \
    apiForwardChecked<void>(                                                                                    \
        exception.get(), code,                                                                                  \
        [&] {                                                                                                   \
          r = &recognizerOf(recognizer);                                                                        \
          requirePoint(distance, far, frr, score);                                                              \
        },                                                                                                      \
        [&] { r->op(value, distance, far, frr, score, exception.get()); });                                     \
  }                                                                                                             \
  void LUMIVEX_OBJ(Recognizer_##name)(HRecognizer recognizer, double value, double* distance, double* far,      \
                                      double* frr, HApiException* out_exception) {                              \
    double score = 0;                                                                                           \
    LUMIVEX_OBJ(Recognizer_##name##_v2)(recognizer, value, distance, far, frr, &score, out_exception);          \
  }

// Generates the distance-threshold, FAR and FRR pairs; the score-threshold export below exists in
// one form only and is written out.
LUMIVEX_ROC_EXPORTS(getROCCurvePointByDistanceThreshold, getROCCurvePointByDistanceThreshold,
                    wrap::kGetROCCurvePointByDistanceThreshold)
LUMIVEX_ROC_EXPORTS(getROCCurvePointByFAR, getROCCurvePointByFAR, wrap::kGetROCCurvePointByFAR)
LUMIVEX_ROC_EXPORTS(getROCCurvePointByFRR, getROCCurvePointByFRR, wrap::kGetROCCurvePointByFRR)
#undef LUMIVEX_ROC_EXPORTS

void LUMIVEX_OBJ(Recognizer_getROCCurvePointByScoreThreshold)(HRecognizer recognizer, double score_threshold,
                                                              double* distance, double* far, double* frr,
                                                              double* score, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  Recognizer* r = nullptr;
  apiForwardChecked<void>(
      exception.get(), wrap::kGetROCCurvePointByScoreThreshold,
      [&] {
        // Recognizer first, then the four outputs, as in the macro-built exports.
        r = &recognizerOf(recognizer);
        requirePoint(distance, far, frr, score);
      },
      [&] { r->getROCCurvePointByScoreThreshold(score_threshold, distance, far, frr, score, exception.get()); });
}

void LUMIVEX_OBJ(Recognizer_chooseRepresentativeTemplatesSet)(HRecognizer recognizer, const HTemplate* templates,
                                                              const uint8_t* templates_inviolable_flags,
                                                              int32_t templates_count,
                                                              int32_t* choosen_set_indexes_out, int32_t set_size,
                                                              HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  Recognizer* r = nullptr;
  apiForwardChecked<void>(
      exception.get(), wrap::kChooseRepresentativeTemplatesSet,
      [&] {
        r = &recognizerOf(recognizer);
        // Same clamp as in search. The inviolable flags and the output index array are passed
        // through without checks here.
        checkTemplates(templates, templates_count > 0 ? static_cast<std::uint64_t>(templates_count) : 0, "templates");
      },
      [&] {
        r->chooseRepresentativeTemplatesSet(templatesOf(templates), templates_inviolable_flags, templates_count,
                                            choosen_set_indexes_out, set_size, exception.get());
      });
}

}  // extern "C"
