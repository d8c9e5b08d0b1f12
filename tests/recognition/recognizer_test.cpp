/*
 * Tests the frame that wraps every public Recognizer operation. It covers the out-exception
 * contract, the turning of thrown failures into apiException objects that carry each operation's
 * wrap code, and the busy flags that stop overlapping calls. TestRecognizer sends each per-method
 * operation through a settable hook, so a test can make it throw, or block at a Gate while the
 * test thread makes a second call. operations() gives every public entry point one shared
 * signature, so one table drives the null-out, failure and concurrency tests. A second call must
 * wait until the first has reached the gate, because only then is the first call's flag known to
 * be held.
 */
#include "recognition/recognizer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "recognition/recognition_methods.hpp"
#include "sample/raw_sample.hpp"
#include "support/memory_streams.hpp"
#include "support/other_raw_sample.hpp"

using namespace zorb::lumivex;

namespace {

// Expected messages end with this text after the wrap code, so the tests append it instead of
// repeating it.
const std::string kSuffixVersion = ". sdk version: 3.26.0.";

// Opens when released; a call waiting at the gate first reports that it
// arrived, so a test knows the flag is held.
class Gate {
 public:
  // Arrival is signalled before waiting, so waitArrived returns only once the blocked thread is
  // inside the hook. Each promise can be set once, so a Gate serves a single pass and a single
  // release.
  void pass() {
    arrived.set_value();
    released_future.wait();
  }
  void waitArrived() { arrived.get_future().wait(); }
  void release() { released.set_value(); }

 private:
  std::promise<void> arrived;
  std::promise<void> released;
  // Declared after released, so released exists when this initializer runs; shared so pass can
  // wait on it while release sets the promise.
  std::shared_future<void> released_future = released.get_future().share();
};

// Every per-method operation first runs `hook` (set by the test to block or
// throw), then does a trivial piece of work.
class TestRecognizer : public Recognizer {
 public:
  explicit TestRecognizer(std::string name_) : name(std::move(name_)) {}

  std::function<void()> hook = [] {};
  // Counts entries into run(); the tests expect zero when the frame refuses a call before reaching
  // per-method code. It is atomic because the hook runs on a worker thread in the blocking tests.
  std::atomic<int> impl_calls{0};
  std::int64_t last_k = 0;
  std::uint64_t last_queries_count = 0;
  bool last_acceleration = false;
  // Starts non-null, so the later check for nullptr passes only if searchImpl really stored the
  // null scores pointer it was given.
  const float* last_scores = reinterpret_cast<const float*>(1);

  TemplatesIndex* createResizableIndex(std::uint64_t, std::int32_t) override { return nullptr; }
  std::string methodName() const override { return name; }
  Template* processingImpl(const RawSample&) override { return makeTemplate(); }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream&) override { return makeTemplate(); }
  ROCCurvePoint verifyMatchImpl(const Template*, const Template*) override {
    run();
    return ROCCurvePoint{1, 2, 3, 4};
  }
  DistanceFunction getDistanceFunction() const override { return nullptr; }
  TemplatesIndex* createIndexImpl(std::int32_t, std::uint64_t, const Template* const*) override {
    run();
    return nullptr;
  }
  void searchImpl(bool acceleration, std::uint64_t queries_count, const Template* const*, TemplatesIndex&,
                  std::int64_t k, const SearchResultPtrs& results) override {
    last_acceleration = acceleration;
    last_queries_count = queries_count;
    last_scores = results.scores;
    last_k = k;
    run();
    // Checked after run(), so a k of 0 still enters the hook first; the resulting Error then
    // leaves through the frame with search's wrap code.
    NYX_ASSERT(k > 0, 0x710078b2);
  }
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double d) override { return point(d); }
  ROCCurvePoint getROCCurvePointByFARImpl(double d) override { return point(d); }
  ROCCurvePoint getROCCurvePointByFRRImpl(double d) override { return point(d); }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double d) override { return point(d); }
  Template* cloneTemplate(const Template*) override { return nullptr; }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t,
                                            std::int32_t* out, std::int32_t) override {
    run();
    // Writes the single slot that the operations table's out buffer has.
    out[0] = 7;
  }

 private:
  void run() {
    ++impl_calls;
    hook();
  }
  ROCCurvePoint point(double d) {
    run();
    return ROCCurvePoint{d, d + 1, d + 2, d + 3};
  }
  Template* makeTemplate() {
    run();
    auto row = storage.allocate();
    // Each call takes a new row from this recognizer's storage; callers in this file delete the
    // returned Template.
    return new methods::method6(row.second, row.first);
  }

  std::string name;
  FeatureStorage<float32_template_type> storage{128, 128, 0};
};

// An index that is only ever used for its busy flag.
class FlagOnlyIndex : public TemplatesIndex {
 public:
  // Only search_in_progress is read from this index; the other overrides return fixed values.
  FlagOnlyIndex() : TemplatesIndex(1, 1) {}
  std::string methodName() const override { return "Method_6"; }
  std::uint64_t size() const override { return 1; }
  Template* at(std::uint64_t) const override { return nullptr; }
  void reserveSearchMemory(std::int64_t) override {}
};

using OtherSample = lumivex_test::OtherRawSample;

// Reads the recognizer's three busy flags directly. The tests expect all of them to be clear after
// every call, whether it succeeded or failed.
bool anyFlag(const TestRecognizer& r) {
  return r._processing_busy.load() || r._matching_busy.load() || r._template_loading_busy.load();
}

struct Outcome {
  std::unique_ptr<apiException> error;
  std::uint32_t code() const { return error ? error->code : 0; }
};

// Each public operation through one call shape.
struct Operation {
  const char* name;
  std::function<void(TestRecognizer&, apiException**)> call;
};

// The buffers are static so that the capture-free lambdas can use them after this function
// returns; only the index pointer is captured. Every call returns lambdas that share these same
// buffers.
std::vector<Operation> operations(TemplatesIndex* index) {
  static double d[4];
  static std::int64_t idx[1];
  static float f[4];
  static std::int32_t out[1];
  static lumivex_test::MemorySink sink;
  static lumivex_test::MemorySource source({});
  static RawSample sample;
  return {
      {"getMethodName", [](TestRecognizer& r, apiException** e) { r.getMethodName(sink, e); }},
      {"processing", [](TestRecognizer& r, apiException** e) { delete r.processing(&sample, e); }},
      {"loadTemplate", [](TestRecognizer& r, apiException** e) { delete r.loadTemplate(source, e); }},
      {"verifyMatch",
       [](TestRecognizer& r, apiException** e) { r.verifyMatch(nullptr, nullptr, d, d + 1, d + 2, d + 3, e); }},
      {"createIndex", [](TestRecognizer& r, apiException** e) { r.createIndex(0, nullptr, 1, e); }},
      {"search",
       [index](TestRecognizer& r, apiException** e) {
         // Acceleration on, one query, k of 1, against the given index.
         r.search(1, 1, nullptr, index, 1, idx, f, f + 1, f + 2, f + 3, e);
       }},
      {"byDistance",
       [](TestRecognizer& r, apiException** e) {
         r.getROCCurvePointByDistanceThreshold(1, d, d + 1, d + 2, d + 3, e);
       }},
      {"byFAR", [](TestRecognizer& r, apiException** e) { r.getROCCurvePointByFAR(1, d, d + 1, d + 2, d + 3, e); }},
      {"byFRR", [](TestRecognizer& r, apiException** e) { r.getROCCurvePointByFRR(1, d, d + 1, d + 2, d + 3, e); }},
      {"byScore",
       [](TestRecognizer& r, apiException** e) { r.getROCCurvePointByScoreThreshold(1, d, d + 1, d + 2, d + 3, e); }},
      {"representative",
       [](TestRecognizer& r, apiException** e) { r.chooseRepresentativeTemplatesSet(nullptr, nullptr, 0, out, 1, e); }},
  };
}

// With a null out_exception pointer, each operation raises the assertion directly instead of
// reporting it. It does so before any per-method call and before taking any recognizer or index
// flag.
TEST(RecognizerFrame, NullOutExceptionRaisesAndTouchesNothing) {
  FlagOnlyIndex index;
  for (const Operation& op : operations(&index)) {
    TestRecognizer r("Method_6");
    try {
      op.call(r, nullptr);
      ADD_FAILURE() << op.name << " did not raise";
    } catch (const nyx::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0xf5c088dbu) << op.name;
      EXPECT_EQ(e.message, "Assertion 'out_exception' failed, error code: 0xf5c088db.") << op.name;
    }
    EXPECT_EQ(r.impl_calls, 0) << op.name;
    EXPECT_FALSE(anyFlag(r)) << op.name;
    EXPECT_FALSE(index.search_in_progress.load()) << op.name;
  }
}

// Failures thrown by the per-method operations, by kind, and the wrap code of
// each operation.
TEST(RecognizerFrame, FailuresBecomeExceptionObjectsWithTheOperationsWrapCode) {
  // Each entry is the wrap code of the operation at the same position in operations().
  const std::uint32_t wraps[] = {0x83a5300b, 0x98864ff8, 0xbed5e953, 0xec9182cb, 0x24aa467a, 0xac20607a,
                                 0x321e886c, 0x01b8477c, 0xb072bf51, 0x18b877be, 0x0eb10708};
  struct Kind {
    std::function<void()> raise;
    std::function<std::pair<std::uint32_t, std::string>(std::uint32_t)> expected;
  };
  auto suffix = [](std::uint32_t w) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", w);
    return std::string(" wrap code: 0x") + b + kSuffixVersion;
  };
  // A rassert Error keeps its code and gets the wrap suffix. Another std::exception takes the wrap
  // code and its what() text. An apiException passes through unchanged with no suffix, and a
  // non-exception value gets the wrap code and a fixed text.
  const Kind kinds[] = {
      {[] { throw nyx::utils::rassert::Error(0x12345678, "Error 'x', error code: 0x12345678."); },
       [&](std::uint32_t w) { return std::make_pair(0x12345678u, "Error 'x', error code: 0x12345678." + suffix(w)); }},
      {[] { throw std::runtime_error("plain"); }, [&](std::uint32_t w) { return std::make_pair(w, "plain" + suffix(w)); }},
      {[] { throw apiException(0x0badf00d, "inner"); },
       [](std::uint32_t) { return std::make_pair(0x0badf00du, std::string("inner")); }},
      {[] { throw 5; },
       [&](std::uint32_t w) { return std::make_pair(w, "Error: '...' exception," + suffix(w)); }},
  };
  FlagOnlyIndex index;
  const auto ops = operations(&index);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (std::string(ops[i].name) == "getMethodName") continue;  // calls no per-method hook
    for (const Kind& kind : kinds) {
      TestRecognizer r("Method_6");
      r.hook = kind.raise;
      apiException* e = reinterpret_cast<apiException*>(1);
      ops[i].call(r, &e);
      // Ownership is taken before the assertions, so the object is freed even if one of them
      // fails.
      std::unique_ptr<apiException> owned(e);
      ASSERT_NE(e, nullptr) << ops[i].name;
      const auto want = kind.expected(wraps[i]);
      EXPECT_EQ(e->code, want.first) << ops[i].name;
      EXPECT_EQ(e->message, want.second) << ops[i].name;
      EXPECT_FALSE(anyFlag(r)) << ops[i].name;
      EXPECT_FALSE(index.search_in_progress.load()) << ops[i].name;
    }
  }
}

TEST(RecognizerFrame, SuccessClearsOutExceptionAndStoresResults) {
  TestRecognizer r("Method_12.30");
  // The pointer starts non-null, so a later check for nullptr shows that success actively clears
  // the out pointer.
  apiException* e = reinterpret_cast<apiException*>(1);
  lumivex_test::MemorySink sink;
  r.getMethodName(sink, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), "Method_12.30");
  // A single write of 12 bytes, which is the length of the name.
  EXPECT_EQ(sink.calls, std::vector<std::size_t>{12});

  double d[4] = {};
  r.getROCCurvePointByFAR(0.5, d, d + 1, d + 2, d + 3, &e);
  EXPECT_EQ(e, nullptr);
  // point(0.5) gives {0.5, 1.5, 2.5, 3.5}, copied to the four outputs in order.
  EXPECT_EQ(d[0], 0.5);
  EXPECT_EQ(d[1], 1.5);
  EXPECT_EQ(d[2], 2.5);
  EXPECT_EQ(d[3], 3.5);

  // Outputs keep their old values on failure.
  r.hook = [] { throw std::runtime_error("no"); };
  double v[4] = {9, 9, 9, 9};
  r.verifyMatch(nullptr, nullptr, v, v + 1, v + 2, v + 3, &e);
  std::unique_ptr<apiException> owned(e);
  ASSERT_NE(e, nullptr);
  // Four nines still sum to 36, which shows no output was written when the hook threw inside
  // verifyMatchImpl.
  EXPECT_EQ(v[0] + v[1] + v[2] + v[3], 36.0);
}

TEST(RecognizerFrame, ProcessingRefusesAHandleThatIsNoSample) {
  OtherSample other;
  // Both a null handle and a RawSampleImpl of another type must fail the same cast assertion,
  // carrying processing's wrap code.
  const RawSampleImpl* handles[] = {nullptr, &other};
  for (const RawSampleImpl* h : handles) {
    TestRecognizer r("Method_6");
    apiException* e = nullptr;
    EXPECT_EQ(r.processing(h, &e), nullptr);
    std::unique_ptr<apiException> owned(e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 0x6001ae69u);
    EXPECT_EQ(e->message, "Assertion 'ptr2' failed (wrong sample ), error code: 0x6001ae69. wrap code: 0x98864ff8" +
                              kSuffixVersion);
    EXPECT_FALSE(r._processing_busy.load());
    EXPECT_EQ(r.impl_calls, 0);
  }
}

// Runs `first` on another thread until it is blocked inside its per-method
// operation, calls `second` meanwhile, then lets the first finish.
std::unique_ptr<apiException> whileBlocked(TestRecognizer& r, const std::function<void(apiException**)>& first,
                                           const std::function<void(apiException**)>& second) {
  Gate gate;
  std::atomic<bool> first_entry{true};
  r.hook = [&] {
    // exchange returns true only once, so only the first call blocks. The second call and any
    // later call pass straight through the hook.
    if (first_entry.exchange(false)) gate.pass();
  };
  apiException* first_error = nullptr;
  // The thread captures locals by reference; join before returning keeps them alive.
  std::thread t([&] { first(&first_error); });
  gate.waitArrived();
  apiException* e = nullptr;
  second(&e);
  gate.release();
  t.join();
  // The blocked call must still succeed once released.
  EXPECT_EQ(first_error, nullptr);
  delete first_error;
  return std::unique_ptr<apiException>(e);
}

TEST(RecognizerBusy, SecondProcessingIsRefusedWithTheMethodName) {
  TestRecognizer r("Method_9.300");
  RawSample sample;
  Template* second_result = reinterpret_cast<Template*>(1);
  auto e = whileBlocked(
      r, [&](apiException** ex) { delete r.processing(&sample, ex); },
      [&](apiException** ex) { second_result = r.processing(&sample, ex); });
  // second_result starts non-null, so this shows the refused call returned null.
  EXPECT_EQ(second_result, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 0xdcb77898u);
  EXPECT_EQ(e->message,
            "Error 'Procesing can't be runned in two threads by the same recognizer object in the same time "
            "(Method_9.300).', error code: 0xdcb77898. wrap code: 0x98864ff8. sdk version: 3.26.0.");
  EXPECT_FALSE(anyFlag(r));
  // The flag is free again.
  apiException* ex = nullptr;
  // A call made after the refusal succeeds, showing that neither call left the flag set.
  std::unique_ptr<Template> t(r.processing(&sample, &ex));
  EXPECT_EQ(ex, nullptr);
  EXPECT_NE(t, nullptr);
}

// (blocked operation, concurrent operation, code the second gets; 0 = succeeds)
TEST(RecognizerBusy, GroupsBlockOnlyTheirOwnMembers) {
  FlagOnlyIndex index;
  const auto ops = operations(&index);
  auto op = [&](const char* name) {
    for (const Operation& o : ops)
      if (std::string(o.name) == name) return o.call;
    throw std::logic_error(name);
  };
  struct Case {
    const char* first;
    const char* second;
    std::uint32_t code;
  };
  // The refusal code depends on the refused (second) operation. A refused search gets one code
  // whether search or verifyMatch holds the flag, while a refused verifyMatch or representative
  // gets another. A code of 0 marks pairs that do not share a flag.
  const Case cases[] = {
      {"search", "verifyMatch", 0xa7cb4e22},       {"search", "search", 0x6de9ea3e},
      {"search", "representative", 0xa7cb4e22},    {"verifyMatch", "search", 0x6de9ea3e},
      {"representative", "verifyMatch", 0xa7cb4e22}, {"loadTemplate", "loadTemplate", 0x0e2929a1},
      {"processing", "verifyMatch", 0},            {"processing", "loadTemplate", 0},
      {"loadTemplate", "processing", 0},           {"search", "byScore", 0},
      {"verifyMatch", "createIndex", 0},           {"search", "processing", 0},
  };
  for (const Case& c : cases) {
    TestRecognizer r("Method_6");
    auto first = op(c.first);
    auto second = op(c.second);
    auto e = whileBlocked(
        r, [&](apiException** ex) { first(r, ex); }, [&](apiException** ex) { second(r, ex); });
    // The message is printed only on a mismatch, to show what the refused call reported.
    EXPECT_EQ(e ? e->code : 0u, c.code) << c.first << " / " << c.second << (e ? e->message : "");
    EXPECT_FALSE(anyFlag(r)) << c.first << " / " << c.second;
    // The index flag must also be clear after every pair, including those where search was
    // refused.
    EXPECT_FALSE(index.search_in_progress.load());
  }
}

// Recognizer a blocks inside search on the shared index. The index's own flag then refuses b, and
// the refusal message names b's method, not a's.
TEST(RecognizerBusy, AnotherRecognizerOnABusyIndexIsRefusedNamingItsOwnMethod) {
  FlagOnlyIndex index;
  TestRecognizer a("Method_6"), b("Method_10.30");
  Gate gate;
  a.hook = [&] { gate.pass(); };
  std::int64_t idx[1];
  float f[4];
  apiException* ea = nullptr;
  // Acceleration off here; only the blocking and the index flag matter.
  std::thread t([&] { a.search(0, 1, nullptr, &index, 1, idx, f, f + 1, f + 2, f + 3, &ea); });
  gate.waitArrived();
  apiException* eb = nullptr;
  b.search(0, 1, nullptr, &index, 1, idx, f, f + 1, f + 2, f + 3, &eb);
  gate.release();
  t.join();
  std::unique_ptr<apiException> owned(eb);
  EXPECT_EQ(ea, nullptr);
  ASSERT_NE(eb, nullptr);
  EXPECT_EQ(eb->code, 0x94a29ed7u);
  EXPECT_EQ(eb->message,
            "Error 'Search in one TemplatesIndex can't be runned in two threads in the same time (Method_10.30).', "
            "error code: 0x94a29ed7. wrap code: 0xac20607a. sdk version: 3.26.0.");
  // The second recognizer's own flag was not kept.
  EXPECT_FALSE(b._matching_busy.load());
  EXPECT_FALSE(index.search_in_progress.load());
}

TEST(RecognizerSearch, ArgumentsAndFailures) {
  FlagOnlyIndex index;
  TestRecognizer r("Method_6");
  std::int64_t idx[1];
  float f[4];
  apiException* e = nullptr;

  // An acceleration of 7 arrives as true, a query count of -1 arrives as the largest uint64 value,
  // and the null scores pointer is forwarded unchanged.
  r.search(7, -1, nullptr, &index, 3, idx, f, f + 1, f + 2, nullptr, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(r.last_acceleration);
  EXPECT_EQ(r.last_queries_count, ~std::uint64_t(0));
  EXPECT_EQ(r.last_k, 3);
  EXPECT_EQ(r.last_scores, nullptr);

  // k of 0 passes the frame but fails the assertion in searchImpl. Both the recognizer flag and
  // the index flag must still be released.
  r.search(0, 1, nullptr, &index, 0, idx, f, f + 1, f + 2, f + 3, &e);
  std::unique_ptr<apiException> k0(e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "Assertion 'k > 0' failed, error code: 0x710078b2. wrap code: 0xac20607a. sdk version: 3.26.0.");
  EXPECT_FALSE(r._matching_busy.load());
  EXPECT_FALSE(index.search_in_progress.load());

  // A null index is refused before any flag is looked at: even a busy one.
  r._matching_busy = true;
  const int calls = r.impl_calls;
  r.search(0, 1, nullptr, nullptr, 1, idx, f, f + 1, f + 2, f + 3, &e);
  std::unique_ptr<apiException> nul(e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x610f8926u);
  EXPECT_EQ(e->message,
            "Assertion 'templates_index_ptr' failed (cast error: got wrong TemplatesIndex ), error code: 0x610f8926."
            " wrap code: 0xac20607a. sdk version: 3.26.0.");
  EXPECT_TRUE(r._matching_busy.load());  // not this call's flag: left to its holder
  // No per-method code ran for the null index.
  EXPECT_EQ(r.impl_calls, calls);
}

}  // namespace
