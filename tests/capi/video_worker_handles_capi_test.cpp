// Handle and pointer checks of the video worker exports, through the public
// header: a NULL, foreign or other-kind worker handle, a NULL database array
// and a bad template handle give a coded error with the operation's wrap
// code, return the operation's failure value and reach no worker.
#include <gtest/gtest.h>


#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "capi_test_util.hpp"
#include "lumivex/video_worker.h"
#include "recognition/template_impl.hpp"
#include "sample/raw_sample.hpp"
#include "utils/functional_wrap_stream.hpp"
#include "videoworker/video_worker.hpp"

using capi_test::suffix;
using zorb::lumivex::apiObject;
using zorb::lumivex::VideoWorker;

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// Do-nothing functions with the signatures the worker's constructor takes; only their addresses
// are used, and `add` also passes `trampoline` as the callback of every registration.
void trampoline(void*, void*, void*, uint64_t, void* const*, void* const*, int32_t, void* const*, void* const*) {}
// The match form has an extra `uint64_t` and pointer pair and is given as the third constructor
// argument.
void matchTrampoline(void*, void*, void*, uint64_t, void* const*, void* const*, uint64_t, void* const*, void* const*,
                     int32_t, void* const*, void* const*) {}

// An engine that counts every call that reaches it.
class CountingEngine : public VideoWorker {
 public:
  // Builds the base with the do-nothing functions in the four function slots and `nullptr` as the
  // fifth argument.
  CountingEngine()
      : VideoWorker(reinterpret_cast<const void*>(&trampoline), reinterpret_cast<const void*>(&trampoline),
                    reinterpret_cast<const void*>(&matchTrampoline), reinterpret_cast<const void*>(&trampoline),
                    nullptr) {}
  // As every engine's: the pulls end first, while all they reach is whole.
  ~CountingEngine() override {
    releasePulls();
    stopCallbackThread();
  }

  // Each counted override bumps `calls` through the comma operator and then returns a fixed value,
  // so any call that reaches the engine shows in `calls`; `getStreamsCount` also shows it as the
  // result 1.
  std::string getMethodName() override { return ++calls, "12v50"; }
  std::int32_t getStreamsCount() override { return ++calls, 1; }
  std::int32_t getTrackingConveyorSize(std::int32_t) override { return ++calls, 0; }
  void setDatabase(std::int32_t, std::int32_t count, const std::uint64_t*, const std::uint64_t*,
                   const zorb::lumivex::TemplateImpl* const*, const float*) override {
    ++calls;
    // Only the count is kept, so a test can tell which `setDatabase` call got through and with how
    // many elements; the arrays are never read.
    database_count = count;
  }
  void setParameter(const std::string&, double) override { ++calls; }
  std::int32_t addVideoFrame(const imaget::ImagePtr&, std::int32_t, std::uint64_t) override { return ++calls, 1; }
  void addDepthFrame(const zorb::lumivex::DepthMapRecord&, std::int32_t, std::uint64_t) override { ++calls; }
  void addIRFrame(const zorb::lumivex::IRFrameRecord&, std::int32_t, std::uint64_t) override { ++calls; }
  // `zeroQuery` and `makeTemplateHandle` leave `calls` unchanged, unlike the other overrides.
  std::int32_t zeroQuery() override { return 0; }
  std::int32_t resetStream(std::int32_t) override { return ++calls, 3; }
  void resetTrackerOnStream(std::int32_t) override { ++calls; }
  apiObject* makeTemplateHandle(const std::shared_ptr<zorb::lumivex::TemplateImpl>&) override { return nullptr; }
  void toggleProcessing(std::int32_t, std::int32_t) override { ++calls; }

  // Stays 0 as long as every refused export stopped before the engine.
  int calls = 0;
  // -1 means `setDatabase` never reached this engine; any reached call overwrites it with its
  // count.
  int database_count = -1;
};

// A template whose two overrides report success by clearing the exception out-parameter and write
// nothing; here it serves only as a live handle of the Template kind.
class FixedTemplate : public zorb::lumivex::TemplateImpl {
 public:
  void getMethodName(zorb::stl_wraps::WrapOStream&, zorb::lumivex::apiException** out) override { *out = nullptr; }
  void save(zorb::stl_wraps::WrapOStream&, zorb::lumivex::apiException** out) override { *out = nullptr; }
};

// Write callback that counts its calls in the `int` behind `stream` and ignores the bytes, so a
// nonzero `written` after the sweep means some export wrote.
void collect(void* stream, const void*, uint64_t) { ++*static_cast<int*>(stream); }

// One export: its operation's wrap code, its failure value and a call with
// the given worker handle (result as a number).
struct Export {
  const char* name;
  std::uint32_t wrap_code;
  // Compared exactly with what `run` returns: -1 for the counts, the frame additions and the
  // callback registrations, 0 for the exports that return nothing and report 0.0.
  double failure;
  // Takes the worker handle and the exception out-parameter, which may be `nullptr`.
  std::function<double(HVideoWorker, HApiException*)> run;
};

// Builds the 32 calls of the sweep; `written` is the counter given to `setThisVW` and to the
// `getMethodName` write callback.
std::vector<Export> exports(int* written) {
  // Static, so the frame buffers outlive the returned lambdas, which capture nothing and use them
  // at run time: 4 x 4 pixels of 3 bytes, 48 bytes in all.
  static std::vector<unsigned char> rgb(4 * 4 * 3, 1);
  // 16 values, one per pixel of the 4 x 4 depth and IR frames; both use this buffer.
  static std::vector<std::uint16_t> depth(16, 500);
  // Wraps a callback registration: `trampoline` as the callback, `nullptr` as the second pointer,
  // and -1 as the failure value.
  const auto add = [](const char* name, std::uint32_t code, int32_t (*f)(HVideoWorker, void*, void*, HApiException*)) {
    return Export{name, code, -1, [f](HVideoWorker w, HApiException* x) {
                    return double(f(w, reinterpret_cast<void*>(&trampoline), nullptr, x));
                  }};
  };
  // Wraps a removal, which returns nothing: 1 as the `int` argument, and 0.0 reported so that it
  // matches the failure value 0.
  const auto remove = [](const char* name, std::uint32_t code, void (*f)(HVideoWorker, int32_t, HApiException*)) {
    return Export{name, code, 0, [f](HVideoWorker w, HApiException* x) {
                    f(w, 1, x);
                    return 0.0;
                  }};
  };
  return {
      {"setThisVW", 0xbacc7d2b, 0,
       [written](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_setThisVW)(w, written, x);
         return 0.0;
       }},
      {"getMethodName", 0x0b4bd807, 0,
       [written](HVideoWorker w, HApiException* x) {
         // `collect` counts into `written` each time a name is written, so a refused call leaves
         // `written` at 0.
         LUMIVEX_OBJ(VideoWorker_getMethodName)(w, written, collect, x);
         return 0.0;
       }},
      {"getStreamsCount", 0x523c49dc, -1,
       [](HVideoWorker w, HApiException* x) { return double(LUMIVEX_OBJ(VideoWorker_getStreamsCount)(w, x)); }},
      {"getTrackingConveyorSize", 0x8ccfe2b5, -1,
       [](HVideoWorker w, HApiException* x) {
         return double(LUMIVEX_OBJ(VideoWorker_getTrackingConveyorSize)(w, 0, x));
       }},
      {"addVideoFrame", 0x576b4a64, -1,
       [](HVideoWorker w, HApiException* x) {
         return double(LUMIVEX_OBJ(VideoWorker_addVideoFrame)(w, rgb.data(), 4, 4, 1, 0, x));
       }},
      {"addVideoFrameWithTimestamp", 0x576b4a64, -1,
       [](HVideoWorker w, HApiException* x) {
         return double(LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp)(w, rgb.data(), 4, 4, 1, 0, 5, x));
       }},
      {"addVideoFrameWithTimestamp_with_crop", 0x576b4a64, -1,
       [](HVideoWorker w, HApiException* x) {
         return double(LUMIVEX_OBJ(VideoWorker_addVideoFrameWithTimestamp_with_crop)(w, rgb.data(), 4, 4, 1, 0, -1,
                                                                                      -1, -1, -1, 0, 5, x));
       }},
      {"addDepthFrame", 0xba8dee39, 0,
       [](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_addDepthFrame)(w, 4, 4, 0, 0, 1, 1, 60, 45, 1, depth.data(), 8, 0, 5, x);
         return 0.0;
       }},
      {"addIRFrame", 0xf6f1a6d0, 0,
       [](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_addIRFrame)(w, 4, 4, 1, 2, 3, 4, 5, 6, depth.data(), 8, 0, 5, x);
         return 0.0;
       }},
      {"resetTrackerOnStream", 0xabdd1d27, 0,
       [](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_resetTrackerOnStream)(w, 0, x);
         return 0.0;
       }},
      {"checkExceptions", 0x2433fe99, 0,
       [](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_checkExceptions)(w, x);
         return 0.0;
       }},
      add("addTrackingCallback", 0x9817fc90, LUMIVEX_OBJ(VideoWorker_addTrackingCallback)),
      add("addTrackingCallbackU", 0x606c6ea2, LUMIVEX_OBJ(VideoWorker_addTrackingCallbackU)),
      remove("removeTrackingCallback", 0xdb0807db, LUMIVEX_OBJ(VideoWorker_removeTrackingCallback)),
      add("addMatchFoundCallback", 0x397b11cb, LUMIVEX_OBJ(VideoWorker_addMatchFoundCallback)),
      remove("removeMatchFoundCallback", 0x5d834b48, LUMIVEX_OBJ(VideoWorker_removeMatchFoundCallback)),
      add("addStiPersonOutdatedCallbackU", 0x473d4766, LUMIVEX_OBJ(VideoWorker_addStiPersonOutdatedCallbackU)),
      remove("removeStiPersonOutdatedCallback", 0xb12186a9, LUMIVEX_OBJ(VideoWorker_removeStiPersonOutdatedCallback)),
      add("addTrackingLostCallback", 0xbd144f1e, LUMIVEX_OBJ(VideoWorker_addTrackingLostCallback)),
      add("addTrackingLostCallbackU", 0x1485a005, LUMIVEX_OBJ(VideoWorker_addTrackingLostCallbackU)),
      remove("removeTrackingLostCallback", 0xaffcadc1, LUMIVEX_OBJ(VideoWorker_removeTrackingLostCallback)),
      {"toggleProcessing", 0x1fb1bc9e, 0,
       [](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_toggleProcessing)(w, 0, 1, x);
         return 0.0;
       }},
      {"toggleSomething", 0x1fb1bc9e, 0,
       [](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_toggleSomething)(w, 0, 3, x);
         return 0.0;
       }},
      {"setDatabase", 0xbf634cad, 0,
       [](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_setDatabase)(w, 0, 0, nullptr, nullptr, nullptr, nullptr, x);
         return 0.0;
       }},
      {"setParameter", 0xb7f41ac2, 0,
       [](HVideoWorker w, HApiException* x) {
         LUMIVEX_OBJ(VideoWorker_setParameter)(w, "search_k", 3, x);
         return 0.0;
       }},
      add("addMatchFoundCallbackExt", 0x015a5cf2, LUMIVEX_OBJ(VideoWorker_addMatchFoundCallbackExt)),
      add("addMatchFoundCallbackU", 0x739e1959, LUMIVEX_OBJ(VideoWorker_addMatchFoundCallbackU)),
      add("addTemplateCreatedCallback", 0x0947c93b, LUMIVEX_OBJ(VideoWorker_addTemplateCreatedCallback)),
      add("addTemplateCreatedCallbackU", 0x71724ea6, LUMIVEX_OBJ(VideoWorker_addTemplateCreatedCallbackU)),
      remove("removeTemplateCreatedCallback", 0xa4c5153e, LUMIVEX_OBJ(VideoWorker_removeTemplateCreatedCallback)),
      {"resetStream", 0xadf363f9, 0,
       [](HVideoWorker w, HApiException* x) { return double(LUMIVEX_OBJ(VideoWorker_resetStream)(w, 0, x)); }},
      {"poolTrackResults", 0xd44c51d2, 0,
       [](HVideoWorker w, HApiException* x) {
         // The pointer result becomes 1.0 when non-null and 0.0 when NULL, so the failure value 0
         // stands for a NULL result.
         return LUMIVEX_OBJ(VideoWorker_poolTrackResults)(w, -2, x) != nullptr ? 1.0 : 0.0;
       }},
  };
}

TEST(VideoWorkerHandles, EveryExportRefusesABadWorkerHandle) {
  CountingEngine engine;
  CountingEngine other_worker;  // reached only through its own handle
  zorb::lumivex::RawSample other_kind;
  // Distinct values, so a write through the sample's handle would show as a changed center at the
  // end of the test.
  other_kind._rrect = cv::RotatedRect(cv::Point2f(5, 6), cv::Size2f(7, 8), 9);
  // Its address is no object of this library; it serves as the foreign handle.
  int not_an_object = 0;
  int written = 0;
  ApiExc e;
  // Each bad handle with the code and message its refusal must carry; every export's message then
  // ends in its own wrap-code suffix, so these three rows cover all 32 exports.
  const struct {
    const char* what;
    HVideoWorker handle;
    std::uint32_t code;
    std::string message;
  } bad[] = {
      {"NULL", nullptr, 0x1c9e5a27, "Assertion 'worker' failed (NULL VideoWorker handle), error code: 0x1c9e5a27."},
      {"foreign", reinterpret_cast<HVideoWorker>(&not_an_object), 0x6a4f0d39,
       "Assertion 'apiObject::isLive(worker)' failed (not a live object of this library), error code: 0x6a4f0d39."},
      {"other kind", reinterpret_cast<HVideoWorker>(static_cast<apiObject*>(&other_kind)), 0x3b81c6e5,
       "Assertion 'kind(worker) == VideoWorker' failed (a live handle of another kind), error code: 0x3b81c6e5."},
  };
  const std::vector<Export> all = exports(&written);
  // Pins the table's size, so an export added or dropped from the list is noticed here.
  EXPECT_EQ(all.size(), 32u);
  for (const Export& x : all) {
    for (const auto& b : bad) {
      SCOPED_TRACE(std::string(x.name) + " with a " + b.what + " worker");
      // The failure value must come back even though the handle check stops the call before any
      // worker.
      EXPECT_EQ(x.run(b.handle, e()), x.failure);
      EXPECT_EQ(e.code(), b.code);
      // Several exports share a wrap code: the three `addVideoFrame` forms, and `toggleProcessing`
      // with `toggleSomething`.
      EXPECT_EQ(e.message(), b.message + suffix(x.wrap_code));
      // No exception argument: the same failure value, nothing reached.
      EXPECT_EQ(x.run(b.handle, nullptr), x.failure);
    }
  }
  // Together with the next two checks this shows that no export wrote through the counter, reached
  // either engine or changed the other-kind object.
  EXPECT_EQ(written, 0);
  EXPECT_EQ(engine.calls + other_worker.calls, 0);
  EXPECT_EQ(other_kind._rrect.center, cv::Point2f(5, 6));
  // The same calls on the worker's own handle reach it.
  const auto good = reinterpret_cast<HVideoWorker>(static_cast<apiObject*>(&engine));
  // `all[2]` is `getStreamsCount`, whose override returns 1 and counts exactly one call.
  EXPECT_EQ(all[2].run(good, e()), 1.0);
  // A null handle means no exception was stored; the message is streamed only when the check
  // fails.
  EXPECT_EQ(e.handle, nullptr) << e.message();
  EXPECT_EQ(engine.calls, 1);
}

TEST(VideoWorkerHandles, TheDatabaseArraysAndTemplatesAreCheckedBeforeTheWorkerIsReached) {
  CountingEngine engine;
  // The handle is the engine's `apiObject` base address, the same form the bad-handle test uses
  // for its good handle.
  const auto w = reinterpret_cast<HVideoWorker>(static_cast<apiObject*>(&engine));
  FixedTemplate t1, t2;
  zorb::lumivex::RawSample not_a_template;
  int not_an_object = 0;
  const std::uint64_t ids[] = {1, 2};
  const float thresholds[] = {0.5f, 0.5f};
  // Element 0 is a valid template in every element array, so the check must reach element 1 to
  // refuse.
  void* const good[] = {static_cast<apiObject*>(&t1), static_cast<apiObject*>(&t2)};
  void* const null_element[] = {static_cast<apiObject*>(&t1), nullptr};
  void* const foreign_element[] = {static_cast<apiObject*>(&t1), &not_an_object};
  void* const other_element[] = {static_cast<apiObject*>(&t1), static_cast<apiObject*>(&not_a_template)};
  // Shared tail of the four NULL-array messages; each message starts with its array's parameter
  // name.
  const std::string required = "' failed (a required pointer is NULL), error code: 0x58d2f7a4.";
  struct Case {
    const char* what;
    const std::uint64_t* element_ids;
    const std::uint64_t* person_ids;
    void* const* templates;
    const float* thresholds;
    std::uint32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"element_ids", nullptr, ids, good, thresholds, 0x58d2f7a4, "Assertion 'element_ids" + required},
      {"person_ids", ids, nullptr, good, thresholds, 0x58d2f7a4, "Assertion 'person_ids" + required},
      {"templates", ids, ids, nullptr, thresholds, 0x58d2f7a4, "Assertion 'templates" + required},
      {"distance_thresholds", ids, ids, good, nullptr, 0x58d2f7a4, "Assertion 'distance_thresholds" + required},
      {"NULL template", ids, ids, null_element, thresholds, 0x1c9e5a27,
       "Assertion 'templates[i]' failed (NULL Template handle), error code: 0x1c9e5a27."},
      {"foreign template", ids, ids, foreign_element, thresholds, 0x6a4f0d39,
       "Assertion 'apiObject::isLive(templates[i])' failed (not a live object of this library), error code: "
       "0x6a4f0d39."},
      {"other-kind template", ids, ids, other_element, thresholds, 0x3b81c6e5,
       "Assertion 'kind(templates[i]) == Template' failed (a live handle of another kind), error code: 0x3b81c6e5."},
  };
  ApiExc e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Count 2, so both elements of each array are checked before anything reaches the engine.
    LUMIVEX_OBJ(VideoWorker_setDatabase)(w, 0, 2, c.element_ids, c.person_ids, c.templates, c.thresholds, e());
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message + suffix(0xbf634cad));
    // Repeated with no exception argument; `engine.calls` after the loop shows that neither form
    // reached the engine.
    LUMIVEX_OBJ(VideoWorker_setDatabase)(w, 0, 2, c.element_ids, c.person_ids, c.templates, c.thresholds, nullptr);
  }
  EXPECT_EQ(engine.calls, 0);
  // With all four arrays valid and live, the call reaches the engine, which records count 2.
  LUMIVEX_OBJ(VideoWorker_setDatabase)(w, 0, 2, ids, ids, good, thresholds, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  EXPECT_EQ(engine.database_count, 2);
  // No elements: the arrays are not needed.
  LUMIVEX_OBJ(VideoWorker_setDatabase)(w, 0, 0, nullptr, nullptr, nullptr, nullptr, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  // `database_count` goes from 2 to 0, which shows that the empty call reached the engine rather
  // than being refused.
  EXPECT_EQ(engine.database_count, 0);
}

TEST(VideoWorkerHandles, TheErrorStreamWriteTakesOnlyALiveErrorStream) {
  std::ostringstream text;
  // A live error stream over `text`; the export takes it as a `WrapOStream` pointer.
  zorb::stl_wraps::WrapOStreamImpl stream(text);
  LUMIVEX_OBJ(VideoWorker_errStreamWriteFunc)(static_cast<zorb::stl_wraps::WrapOStream*>(&stream), "ab", 2);
  EXPECT_EQ(text.str(), "ab");
  // A sample, a foreign address and NULL are not error streams.
  zorb::lumivex::RawSample sample;
  int not_an_object = 0;
  // The export has no exception argument, so a refusal is silent, and the only check is that
  // `text` still reads "ab".
  for (void* other : {static_cast<void*>(static_cast<apiObject*>(&sample)), static_cast<void*>(&not_an_object),
                      static_cast<void*>(nullptr)})
    LUMIVEX_OBJ(VideoWorker_errStreamWriteFunc)(other, "cd", 2);
  EXPECT_EQ(text.str(), "ab");
}

}  // namespace
