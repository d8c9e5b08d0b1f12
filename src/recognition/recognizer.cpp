/*
 * Implements the recognizer's public operations as thin wrappers. Each runs its body inside
 * wrapApiCall with its wrap code, so anything the body throws is reported through out_exception,
 * and returns the lambda's result. processing, loadTemplate and the three matching operations
 * first hold a BusyFlag for their group, so a second concurrent call on the same object fails at
 * once instead of waiting. search also holds the index's BusyGuard. createIndex and the ROC
 * queries take no flag, and storePoint copies an ROCCurvePoint into four output pointers.
 */
#include "recognition/recognizer.hpp"

#include "sample/raw_sample.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {

namespace {

using namespace recognizer_wrap;

// Holds one busy flag for the life of a call: taken by one atomic
// test-and-set, refused at once (with the group's code and sentence followed
// by the recognizer's display name) when another call holds it.
class BusyFlag {
 public:
  // exchange returns the previous value, so only the call that turns false into true goes on. When
  // it throws, the constructor never completes and the destructor never runs, so the flag stays
  // with the call that set it.
  BusyFlag(std::atomic<bool>& flag_, std::uint32_t code, const char* sentence, const Recognizer& recognizer)
      : flag(flag_) {
    if (flag.exchange(true, std::memory_order_acquire))
      throw nyx::utils::rassert::Error(code, busyMessage(code, sentence, recognizer.methodName()));
  }
  // The release store pairs with the acquire exchange, so the next holder sees the work done under
  // the flag.
  ~BusyFlag() { flag.store(false, std::memory_order_release); }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  // The sentence ends with an open parenthesis that the name and ')' close. The code is 8
  // zero-padded lowercase hex digits, so code 0x1a with name m ends in "(m).', error code:
  // 0x0000001a."
  static std::string busyMessage(std::uint32_t code, const char* sentence, const std::string& name) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(code));
    return std::string("Error '") + sentence + name + ").', error code: 0x" + digits + ".";
  }

  // This is a reference to the recognizer's own flag, so the recognizer must outlive the guard.
  std::atomic<bool>& flag;
};

constexpr char kProcessingBusy[] =
    "Procesing can't be runned in two threads by the same recognizer object in the same time (";
constexpr char kTemplateLoadingBusy[] =
    "Template loading can't be runned in two threads by the same recognizer object in the same time (";
constexpr char kMatchingBusy[] =
    "Matching can't be runned in two threads by the same recognizer object in the same time (";

// All four pointers are dereferenced without a check, so callers must pass a valid address for
// each.
void storePoint(const ROCCurvePoint& p, double* distance, double* far, double* frr, double* score) {
  *distance = p.distance;
  *far = p.far;
  *frr = p.frr;
  *score = p.score;
}

}  // namespace

Recognizer::~Recognizer() = default;

void Recognizer::getMethodName(stl_wraps::WrapOStream& stream, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kGetMethodName, [&] {
    const std::string name = methodName();
    stream.write(name.data(), name.size());
  });
}

Template* Recognizer::processing(const RawSampleImpl* sample, apiException** out_exception) {
  return wrapApiCall<Template*>(out_exception, kProcessing, [&]() -> Template* {
    // The flag is taken before the sample is checked, so a null sample is reported only when no
    // other processing call is running.
    BusyFlag busy(_processing_busy, 0xdcb77898, kProcessingBusy, *this);
    NYX_ASSERT_TD(sample != nullptr, "ptr2", 0x6001ae69, "wrong sample" << " ");
    return processingImpl(toRawSample(*sample));
  });
}

Template* Recognizer::loadTemplate(stl_wraps::WrapIStream& stream, apiException** out_exception) {
  return wrapApiCall<Template*>(out_exception, kLoadTemplate, [&]() -> Template* {
    BusyFlag busy(_template_loading_busy, 0x0e2929a1, kTemplateLoadingBusy, *this);
    return loadTemplateImpl(stream);
  });
}

void Recognizer::verifyMatch(const Template* a, const Template* b, double* distance, double* far, double* frr,
                             double* score, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kVerifyMatch, [&] {
    BusyFlag busy(_matching_busy, 0xa7cb4e22, kMatchingBusy, *this);
    storePoint(verifyMatchImpl(a, b), distance, far, frr, score);
  });
}

TemplatesIndex* Recognizer::createIndex(std::uint64_t templates_count, const Template* const* templates,
                                        std::int32_t search_threads_count, apiException** out_exception) {
  return wrapApiCall<TemplatesIndex*>(out_exception, kCreateIndex, [&] {
    // No busy flag is taken here. The arguments are reordered for createIndexImpl, with the thread
    // count first.
    return createIndexImpl(search_threads_count, templates_count, templates);
  });
}

void Recognizer::search(std::int32_t acceleration, std::int32_t queries_count, const Template* const* queries,
                        TemplatesIndex* templates_index, std::int64_t k, std::int64_t* result_indexes,
                        float* result_distances, float* result_far, float* result_frr, float* result_scores,
                        apiException** out_exception) {
  wrapApiCall<void>(out_exception, kSearch, [&] {
    // A null index is refused before any flag is touched.
    NYX_ASSERT_TD(templates_index != nullptr, "templates_index_ptr", 0x610f8926,
                  "cast error: got wrong TemplatesIndex" << " ");
    // Guards are taken in this order: the recognizer's matching flag, then the index's guard, and
    // they are released in reverse. name is declared before index_busy, so the string handed over
    // by c_str outlives the guard.
    BusyFlag busy(_matching_busy, 0x6de9ea3e, kMatchingBusy, *this);
    const std::string name = methodName();
    TemplatesIndex::BusyGuard index_busy(*templates_index, TemplatesIndex::BusyUse::Search, name.c_str());
    // The five result arrays are forwarded as pointers, and searchImpl writes through them.
    SearchResultPtrs results;
    results.indices = result_indexes;
    results.distances = result_distances;
    results.far_rates = result_far;
    results.frr_rates = result_frr;
    results.scores = result_scores;
    // queries_count widens through int64 before it becomes unsigned, so a count of -1 sign-extends
    // to 18446744073709551615. acceleration becomes true for any nonzero value.
    searchImpl(acceleration != 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(queries_count)), queries,
               *templates_index, k, results);
  });
}

void Recognizer::getROCCurvePointByDistanceThreshold(double distance, double* distance_out, double* far,
                                                     double* frr, double* score, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kGetROCCurvePointByDistanceThreshold, [&] {
    // The ROC queries take no busy flag here.
    storePoint(getROCCurvePointByDistanceThresholdImpl(distance), distance_out, far, frr, score);
  });
}

void Recognizer::getROCCurvePointByFAR(double desired_far, double* distance, double* far, double* frr,
                                       double* score, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kGetROCCurvePointByFAR,
                    [&] { storePoint(getROCCurvePointByFARImpl(desired_far), distance, far, frr, score); });
}

void Recognizer::getROCCurvePointByFRR(double desired_frr, double* distance, double* far, double* frr,
                                       double* score, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kGetROCCurvePointByFRR,
                    [&] { storePoint(getROCCurvePointByFRRImpl(desired_frr), distance, far, frr, score); });
}

void Recognizer::getROCCurvePointByScoreThreshold(double score_threshold, double* distance, double* far,
                                                  double* frr, double* score, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kGetROCCurvePointByScoreThreshold, [&] {
    storePoint(getROCCurvePointByScoreThresholdImpl(score_threshold), distance, far, frr, score);
  });
}

void Recognizer::chooseRepresentativeTemplatesSet(const Template* const* templates,
                                                  const std::uint8_t* templates_inviolable_flags,
                                                  std::int32_t templates_count,
                                                  std::int32_t* choosen_set_indexes_out, std::int32_t set_size,
                                                  apiException** out_exception) {
  wrapApiCall<void>(out_exception, kChooseRepresentativeTemplatesSet, [&] {
    // This shares the matching flag with verifyMatch and search, so it cannot overlap them on one
    // recognizer.
    BusyFlag busy(_matching_busy, 0xa7cb4e22, kMatchingBusy, *this);
    chooseRepresentativeTemplatesSetImpl(templates, templates_inviolable_flags, templates_count,
                                         choosen_set_indexes_out, set_size);
  });
}

}  // namespace lumivex
}  // namespace zorb
