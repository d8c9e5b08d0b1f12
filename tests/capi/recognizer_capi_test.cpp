#include "lumivex/recognizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "recognition/recognition_methods.hpp"
#include "recognition/recognizer.hpp"
#include "service/raw_sample.hpp"

using namespace zorb::lumivex;

namespace {

// A recognizer whose per-method work is trivial; the exports reach it through
// the interface operations.
class ExportTestRecognizer : public Recognizer {
 public:
  TemplatesIndex* createResizableIndex(std::uint64_t capacity, std::int32_t) override {
    NYX_ASSERT(capacity > 0, 0x6d1b0a01);
    return nullptr;
  }
  std::string methodName() const override { return "Method_12.30"; }
  Template* processingImpl(const RawSample&) override { return makeTemplate(); }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream&) override { return makeTemplate(); }
  ROCCurvePoint verifyMatchImpl(const Template*, const Template*) override { return ROCCurvePoint{0.5, 0.25, 0.125, 0.75}; }
  DistanceFunction getDistanceFunction() const override { return nullptr; }
  TemplatesIndex* createIndexImpl(std::int32_t search_threads_count, std::uint64_t, const Template* const*) override {
    NYX_ASSERT(search_threads_count > 0, 0xb1a6559e);
    return nullptr;
  }
  void searchImpl(bool, std::uint64_t, const Template* const*, TemplatesIndex&, std::int64_t,
                  const SearchResultPtrs& results) override {
    last_scores = results.scores;
  }
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double d) override { return {d, 0.1, 0.2, 0.3}; }
  ROCCurvePoint getROCCurvePointByFARImpl(double d) override {
    NYX_ASSERT_T(d <= 1.0, "desired_far <= 1.0", 0xb1fe42d2);
    return {1.0, d, 0.2, 0.3};
  }
  ROCCurvePoint getROCCurvePointByFRRImpl(double d) override { return {1.0, 0.1, d, 0.3}; }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double d) override { return {1.0, 0.1, 0.2, d}; }
  Template* cloneTemplate(const Template*) override { return nullptr; }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t,
                                            std::int32_t* out, std::int32_t) override {
    out[0] = 3;
  }

  const float* last_scores = reinterpret_cast<const float*>(1);

 private:
  Template* makeTemplate() {
    auto row = storage.allocate();
    return new methods::method6(row.second, row.first);
  }
  FeatureStorage<float32_template_type> storage{128, 128, 0};
};

HRecognizer handle(ExportTestRecognizer& r) {
  return reinterpret_cast<HRecognizer>(static_cast<apiObject*>(&r));
}

struct Written {
  int calls = 0;
  std::string bytes;
};

void writeInto(void* stream, const void* data, uint64_t size) {
  auto* w = static_cast<Written*>(stream);
  ++w->calls;
  w->bytes.append(static_cast<const char*>(data), size);
}

void readNothing(void*, void*, uint64_t) {}

std::unique_ptr<apiException> taken(HApiException e) { return std::unique_ptr<apiException>(reinterpret_cast<apiException*>(e)); }

}  // namespace

TEST(RecognizerExportsTest, StreamBodiesAndTheNameWrite) {
  ExportTestRecognizer recognizer;
  Written w;
  HApiException e = nullptr;
  LUMIVEX_OBJ(Recognizer_getMethodName)(handle(recognizer), &w, &writeInto, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.bytes, "Method_12.30");
  LUMIVEX_OBJ(Recognizer_getMethodName)(handle(recognizer), &w, nullptr, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(taken(e)->code, 0x419bd3ebu);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(LUMIVEX_OBJ(Recognizer_loadTemplate)(handle(recognizer), nullptr, &readNothing, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(taken(e)->code, 0x1bd8dcccu);
  EXPECT_EQ(LUMIVEX_OBJ(Recognizer_loadTemplate)(handle(recognizer), &w, nullptr, &e), nullptr);
  EXPECT_EQ(taken(e)->code, 0x1c414d47u);
}

TEST(RecognizerExportsTest, OlderFormsDropTheScore) {
  ExportTestRecognizer recognizer;
  RawSample sample;
  HApiException e = nullptr;
  // No exception argument: nothing is made and the recognizer stays usable.
  EXPECT_EQ(LUMIVEX_OBJ(Recognizer_processing)(handle(recognizer), &sample, nullptr), nullptr);
  HTemplate a = LUMIVEX_OBJ(Recognizer_loadTemplate)(handle(recognizer), &recognizer, &readNothing, &e);
  ASSERT_NE(a, nullptr) << (e ? taken(e)->message : "");
  double d1 = -1, far1 = -1, frr1 = -1, s1 = -1, d2 = -1, far2 = -1, frr2 = -1;
  LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(handle(recognizer), a, a, &d1, &far1, &frr1, &s1, &e);
  LUMIVEX_OBJ(Recognizer_verifyMatch)(handle(recognizer), a, a, &d2, &far2, &frr2, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(far1, far2);
  EXPECT_EQ(frr1, frr2);
  EXPECT_EQ(s1, 0.75);

  double d = -1, far = -1, frr = -1, s = -1;
  LUMIVEX_OBJ(Recognizer_getROCCurvePointByFAR)(handle(recognizer), 0.01, &d, &far, &frr, &e);
  EXPECT_EQ(far, 0.01);
  LUMIVEX_OBJ(Recognizer_getROCCurvePointByFRR_v2)(handle(recognizer), 0.02, &d, &far, &frr, &s, &e);
  EXPECT_EQ(frr, 0.02);
  EXPECT_EQ(s, 0.3);
  LUMIVEX_OBJ(Recognizer_getROCCurvePointByDistanceThreshold)(handle(recognizer), 0.7, &d, &far, &frr, &e);
  EXPECT_EQ(d, 0.7);
  LUMIVEX_OBJ(Recognizer_getROCCurvePointByScoreThreshold)(handle(recognizer), 0.9, &d, &far, &frr, &s, &e);
  EXPECT_EQ(s, 0.9);
  EXPECT_EQ(e, nullptr);

  d = far = frr = s = -1;
  LUMIVEX_OBJ(Recognizer_getROCCurvePointByFAR_v2)(handle(recognizer), 1.5, &d, &far, &frr, &s, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(taken(e)->message,
            "Assertion 'desired_far <= 1.0' failed, error code: 0xb1fe42d2. wrap code: 0x01b8477c. sdk version: "
            "3.26.0.");
  EXPECT_EQ(far, -1);
  EXPECT_EQ(s, -1);

  HTemplatesIndex none = LUMIVEX_OBJ(Recognizer_createIndex)(handle(recognizer), 1, &a, 0, &e);
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(taken(e)->message,
            "Assertion 'search_threads_count > 0' failed, error code: 0xb1a6559e. wrap code: 0x24aa467a. sdk "
            "version: 3.26.0.");
  EXPECT_EQ(LUMIVEX_OBJ(Recognizer_createResizableIndex)(handle(recognizer), 0, 1), nullptr);

  std::int32_t chosen[1] = {-1};
  const std::uint8_t flags[1] = {0};
  LUMIVEX_OBJ(Recognizer_chooseRepresentativeTemplatesSet)(handle(recognizer), &a, flags, 1, chosen, 1, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(chosen[0], 3);
  apiObject* owned = reinterpret_cast<apiObject*>(a);
  delete owned;
}
