#pragma once
// zorb::lumivex::Recognizer: the abstract recognizer of the object interface.
//
// Its eleven public operations are implemented once here: each refuses a null
// out_exception (0xf5c088db), clears it, takes the busy flag of its group,
// forwards to the method's per-method operation (named after it, with Impl)
// and turns every failure into an apiException with the operation's wrap
// code. The per-method operations carry no guard and throw the library's
// error type; the video worker calls some of them directly.
//
// Busy groups (one atomic test-and-set each; a call that finds its flag set
// fails at once):
//   _processing_busy        processing
//   _template_loading_busy  loadTemplate
//   _matching_busy          verifyMatch, search, chooseRepresentativeTemplatesSet
// search also holds the index's own busy flag for its duration.

#include <atomic>
#include <cstdint>
#include <string>

#include "recognition/representative_set.hpp"
#include "recognition/roc_curve.hpp"
#include "recognition/search_tasks.hpp"
#include "recognition/template.hpp"
#include "recognition/templates_index.hpp"
#include "utils/api_object.hpp"
#include "utils/wrap_istream.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

class RawSample;
class RawSampleImpl;

// Wrap codes of the recognizer's interface operations; the exports name them
// for the argument checks they make before forwarding.
namespace recognizer_wrap {
constexpr std::uint32_t kGetMethodName = 0x83a5300b;
constexpr std::uint32_t kProcessing = 0x98864ff8;
constexpr std::uint32_t kLoadTemplate = 0xbed5e953;
constexpr std::uint32_t kVerifyMatch = 0xec9182cb;
constexpr std::uint32_t kCreateIndex = 0x24aa467a;
constexpr std::uint32_t kSearch = 0xac20607a;
constexpr std::uint32_t kGetROCCurvePointByDistanceThreshold = 0x321e886c;
constexpr std::uint32_t kGetROCCurvePointByFAR = 0x01b8477c;
constexpr std::uint32_t kGetROCCurvePointByFRR = 0xb072bf51;
constexpr std::uint32_t kGetROCCurvePointByScoreThreshold = 0x18b877be;
constexpr std::uint32_t kChooseRepresentativeTemplatesSet = 0x0eb10708;
}  // namespace recognizer_wrap

// The recognizer's class of the object interface; no operations of its own.
class RecognizerImpl : public apiObject {
 public:
  ~RecognizerImpl() override = default;
};

class Recognizer : public RecognizerImpl {
 public:
  using SearchResultPtrs = zorb::lumivex::SearchResultPtrs;
  using DistanceFunction = TemplateDistanceFn;

  Recognizer() = default;
  ~Recognizer() override;
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // --- public operations (failures stored through out_exception) ---
  // Writes the display name in one write of its length.
  virtual void getMethodName(stl_wraps::WrapOStream& stream, apiException** out_exception);
  // A new template of the sample (owned by the caller), or null.
  virtual Template* processing(const RawSampleImpl* sample, apiException** out_exception);
  // A template read from the stream (owned by the caller), or null.
  virtual Template* loadTemplate(stl_wraps::WrapIStream& stream, apiException** out_exception);
  virtual void verifyMatch(const Template* a, const Template* b, double* distance, double* far, double* frr,
                           double* score, apiException** out_exception);
  virtual TemplatesIndex* createIndex(std::uint64_t templates_count, const Template* const* templates,
                                      std::int32_t search_threads_count, apiException** out_exception);
  virtual void search(std::int32_t acceleration, std::int32_t queries_count, const Template* const* queries,
                      TemplatesIndex* templates_index, std::int64_t k, std::int64_t* result_indexes,
                      float* result_distances, float* result_far, float* result_frr, float* result_scores,
                      apiException** out_exception);
  virtual void getROCCurvePointByDistanceThreshold(double distance, double* distance_out, double* far, double* frr,
                                                   double* score, apiException** out_exception);
  virtual void getROCCurvePointByFAR(double desired_far, double* distance, double* far, double* frr, double* score,
                                     apiException** out_exception);
  virtual void getROCCurvePointByFRR(double desired_frr, double* distance, double* far, double* frr, double* score,
                                     apiException** out_exception);
  virtual void getROCCurvePointByScoreThreshold(double score_threshold, double* distance, double* far, double* frr,
                                                double* score, apiException** out_exception);
  virtual void chooseRepresentativeTemplatesSet(const Template* const* templates,
                                                const std::uint8_t* templates_inviolable_flags,
                                                std::int32_t templates_count, std::int32_t* choosen_set_indexes_out,
                                                std::int32_t set_size, apiException** out_exception);

  // --- per-method operations (no guard; throw the library's error type) ---
  // A resizable index of `capacity` empty entries; its export calls it
  // directly, and its failures leave as the library's error type.
  virtual TemplatesIndex* createResizableIndex(std::uint64_t capacity, std::int32_t search_threads_count) = 0;
  virtual std::string methodName() const = 0;
  virtual Template* processingImpl(const RawSample& sample) = 0;
  virtual Template* loadTemplateImpl(stl_wraps::WrapIStream& stream) = 0;
  virtual ROCCurvePoint verifyMatchImpl(const Template* a, const Template* b) = 0;
  // The method's distance function: one address per method.
  virtual DistanceFunction getDistanceFunction() const = 0;
  virtual TemplatesIndex* createIndexImpl(std::int32_t search_threads_count, std::uint64_t templates_count,
                                          const Template* const* templates) = 0;
  virtual void searchImpl(bool acceleration, std::uint64_t queries_count, const Template* const* queries,
                          TemplatesIndex& templates_index, std::int64_t k, const SearchResultPtrs& results) = 0;
  virtual ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double distance) = 0;
  virtual ROCCurvePoint getROCCurvePointByFARImpl(double desired_far) = 0;
  virtual ROCCurvePoint getROCCurvePointByFRRImpl(double desired_frr) = 0;
  virtual ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double score_threshold) = 0;
  // A new template sharing the given template's row (owned by the caller).
  virtual Template* cloneTemplate(const Template* t) = 0;
  virtual void chooseRepresentativeTemplatesSetImpl(const Template* const* templates,
                                                    const std::uint8_t* templates_inviolable_flags,
                                                    std::int32_t templates_count,
                                                    std::int32_t* choosen_set_indexes_out, std::int32_t set_size) = 0;

  // Busy flags; each is set only while one call of its group runs.
  std::atomic<bool> _processing_busy{false};
  std::atomic<bool> _matching_busy{false};
  std::atomic<bool> _template_loading_busy{false};
};

}  // namespace lumivex
}  // namespace zorb
