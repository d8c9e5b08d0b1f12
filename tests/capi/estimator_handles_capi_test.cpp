// Handle and pointer checks of the estimator exports, through the public
// header: a NULL, foreign or other-kind estimator handle, a sample address
// that is no live object and a NULL output give a coded error with the
// operation's wrap code, return the failure value and write nothing.
#include "lumivex/estimators.h"

#include <gtest/gtest.h>


#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capi_test_util.hpp"
#include "estimators/age_gender_estimator.hpp"
#include "estimators/depth_liveness_estimator_simple.hpp"
#include "estimators/emotions_estimator.hpp"
#include "estimators/face_attributes_estimator.hpp"
#include "estimators/liveness_2d_estimator.hpp"
#include "estimators/liveness_estimator.hpp"
#include "estimators/quality_estimator.hpp"
#include "sample/raw_sample.hpp"
#include "utils/error.hpp"
#include "utils/overridable_config.hpp"

using capi_test::suffix;
using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::RawSample;

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// Counts the writes without keeping their data; expectNothingWritten requires that count to be 0.
struct Sink {
  int calls = 0;
  // The function is static so it can be passed as a C write callback, with the Sink as its stream
  // argument.
  static void write(void* stream, const void*, uint64_t) { ++static_cast<Sink*>(stream)->calls; }
};

// Estimators that answer at once, counting what reaches them.
class StubAgeGender : public zorb::lumivex::AgeGenderEstimator {
 public:
  using AgeGenderEstimator::estimateAgeGender;
  // Counts every call, so a test can prove that a refused export never reached the estimator. The
  // counter is mutable because this override is const.
  AgeGender estimateAgeGender(const RawSample&) const override {
    ++calls;
    return {1, 30.f, 1};
  }
  mutable int calls = 0;
};

class StubEmotions : public zorb::lumivex::EmotionsEstimator {
 public:
  using EmotionsEstimator::estimateEmotions;
  Emotions estimateEmotions(const RawSample&) const override {
    ++calls;
    return Emotions{1, {1.f}, {NEUTRAL}};
  }
  mutable int calls = 0;
};

class StubQuality : public zorb::lumivex::QualityEstimator {
 public:
  // Counts calls for the same reason as the other stubs.
  Quality estimate(const RawSample&) override {
    ++calls;
    return {1, 1, 1, 1, 1, 1};
  }
  int calls = 0;
};

class StubLiveness2D : public zorb::lumivex::Liveness2DEstimator {
 public:
  // Counts every call that reaches the two-dimensional liveness step.
  std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject*) override {
    ++calls;
    return {1, 0.5f};
  }
  int calls = 0;
};

// Takes every call as the wrapping procedure does: a null exception argument
// is refused before anything happens.
class StubAttributes : public zorb::lumivex::FaceAttributesEstimatorImpl {
 public:
  // Throwing here means a missing exception argument never reaches a counter. Otherwise the slot
  // is cleared, which signals success.
  static void start(apiException** out) {
    if (out == nullptr) throw nyx::utils::rassert::Error(0xf5c088db, "no exception argument");
    *out = nullptr;
  }
  void getTaskName(zorb::stl_wraps::WrapOStream&, apiException** out) override { start(out); }
  void estimateMaskedFace(const apiObject*, std::int32_t*, float*, apiException** out) override {
    start(out);
    ++calls;
  }
  void estimateEyesOpenness(const apiObject*, std::int32_t*, std::int32_t*, float*, float*,
                            apiException** out) override {
    start(out);
    ++calls;
  }
  void estimateBackgroundUniformity(const apiObject*, std::int32_t*, float*, apiException**) override {}
  void process(nyx::data::context::v2::Context&) override {}
  int calls = 0;
};

// Names and values are paired by position, and the count of 8 must match both arrays.
zorb::lumivex::DepthLivenessEstimatorSimple makeDepth() {
  const char* names[] = {"min_face_depth",        "max_face_depth",         "max_face_depth_range",
                         "plane_error_threshold", "sqsurf_error_threshold", "min_face_points",
                         "min_valid_depth_proportion", "max_face_threshold_neighbours"};
  const double values[] = {100, 2000, 50, 1, 1, 50, 0.5, 100};
  const nyx::utils::OverridableConfig config(nullptr, 8, names, values);
  return zorb::lumivex::DepthLivenessEstimatorSimple(config, "", false);
}

// The three kinds of invalid estimator handle that every export must refuse.
enum class Bad { Null, Foreign, OtherKind };

// One export: its estimator kind, wrap code, failure value and a call with
// the given estimator and sample (result as a number).
struct Export {
  const char* name;
  const char* kind;
  std::uint32_t wrap_code;
  // The value the export returns on failure, compared as a double. It is 0 for every export except
  // LivenessEstimator_estimateLiveness, whose failure value is -1.
  double failure;
  // Gives every export one signature, so a single loop can drive them all. Exports that return
  // nothing yield 0.0.
  std::function<double(void*, void*, HApiException*)> run;
};

class EstimatorHandles : public ::testing::Test {
 protected:
  // The list is rebuilt on each call. Its lambdas capture this, so every output lands in the
  // fixture's ints, floats and sink, which expectNothingWritten inspects.
  // LivenessEstimator_estimateLiveness and getTaskName ignore the sample argument.
  std::vector<Export> exports() {
    return {
        {"AgeGenderEstimator_estimateAgeGender", "AgeGenderEstimator", 0xf598f521, 0,
         [this](void* h, void* s, HApiException* x) {
           // Writes to ints[0], ints[1] and floats[0], so any write shows up as a changed -7.
           LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(h, s, &ints[0], &ints[1], &floats[0], x);
           return 0.0;
         }},
        {"EmotionsEstimator_estimateEmotions", "EmotionsEstimator", 0x6e9b43c0, 0,
         [this](void* h, void* s, HApiException* x) {
           return double(LUMIVEX_OBJ(EmotionsEstimator_estimateEmotions)(h, s, &sink, Sink::write, x));
         }},
        {"QualityEstimator_estimateQuality", "QualityEstimator", 0x72f64e15, 0,
         [this](void* h, void* s, HApiException* x) {
           LUMIVEX_OBJ(QualityEstimator_estimateQuality)(h, s, &ints[0], &ints[1], &ints[2], &ints[3], x);
           return 0.0;
         }},
        {"FaceQualityEstimator_estimateQuality", "FaceQualityEstimator", 0xd015be11, 0,
         [](void* h, void* s, HApiException* x) {
           return double(LUMIVEX_OBJ(FaceQualityEstimator_estimateQuality)(h, s, x));
         }},
        {"LivenessEstimator_addSample", "LivenessEstimator", 0x9964e6fc, 0,
         [](void* h, void* s, HApiException* x) {
           LUMIVEX_OBJ(LivenessEstimator_addSample)(h, s, x);
           return 0.0;
         }},
        {"LivenessEstimator_estimateLiveness", "LivenessEstimator", 0xf5294100, -1,
         [](void* h, void*, HApiException* x) { return double(LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(h, x)); }},
        {"DepthLivenessEstimator_estimateLiveness", "DepthLivenessEstimator", 0x92633481, 0,
         [this](void* h, void* s, HApiException* x) {
           // Both this export and the IR one read the fixture's depth buffer, and they share one
           // wrap code in this table.
           return double(LUMIVEX_OBJ(DepthLivenessEstimator_estimateLiveness)(h, s, 10, 10, 0, 0, 1, 1, 60, 45, 1,
                                                                             depth.data(), 0, x));
         }},
        {"IRLivenessEstimator_estimateLiveness", "IRLivenessEstimator", 0x92633481, 0,
         [this](void* h, void* s, HApiException* x) {
           return double(LUMIVEX_OBJ(IRLivenessEstimator_estimateLiveness)(h, s, 10, 10, depth.data(), 20, x));
         }},
        {"Liveness2DEstimator_estimateLiveness", "Liveness2DEstimator", 0xb9d3bf4c, 0,
         [this](void* h, void* s, HApiException* x) {
           LUMIVEX_OBJ(Liveness2DEstimator_estimateLiveness)(h, s, &ints[0], &floats[0], x);
           return 0.0;
         }},
        {"FaceAttributesEstimator_getTaskName", "FaceAttributesEstimator", 0xd6767a8a, 0,
         [this](void* h, void*, HApiException* x) {
           // Writes through the Sink, so even a one-byte write would raise sink.calls.
           LUMIVEX_OBJ(FaceAttributesEstimator_getTaskName)(h, &sink, Sink::write, x);
           return 0.0;
         }},
        {"FaceAttributesEstimator_estimateMaskedFace", "FaceAttributesEstimator", 0x9784237a, 0,
         [this](void* h, void* s, HApiException* x) {
           LUMIVEX_OBJ(FaceAttributesEstimator_estimateMaskedFace)(h, s, &ints[0], &floats[0], x);
           return 0.0;
         }},
        {"FaceAttributesEstimator_estimateEyesOpenness", "FaceAttributesEstimator", 0x9bedcc14, 0,
         [this](void* h, void* s, HApiException* x) {
           LUMIVEX_OBJ(FaceAttributesEstimator_estimateEyesOpenness)(h, s, &ints[0], &ints[1], &floats[0],
                                                                     &floats[1], x);
           return 0.0;
         }},
    };
  }

  // Foreign is the address of an int, which is not a library object. OtherKind is a live RawSample
  // cast to its apiObject base: live, but not an estimator.
  void* badHandle(Bad b) {
    switch (b) {
      case Bad::Null:
        return nullptr;
      case Bad::Foreign:
        return &not_an_object;
      case Bad::OtherKind:
        return static_cast<apiObject*>(&other_kind);
    }
    // Only an out-of-range Bad value reaches this line, and the return keeps the function from
    // falling off its end.
    return nullptr;
  }

  // Every output starts at -7 or 0 writes, so a write by any failing call changes a value checked
  // here.
  void expectNothingWritten() {
    EXPECT_EQ(ints, (std::vector<std::int32_t>{-7, -7, -7, -7}));
    EXPECT_EQ(floats, (std::vector<float>{-7.f, -7.f}));
    EXPECT_EQ(sink.calls, 0);
  }

  std::vector<std::int32_t> ints = std::vector<std::int32_t>(4, -7);
  std::vector<float> floats = std::vector<float>(2, -7.f);
  // 100 depth values, all 500, read by the depth and IR exports.
  std::vector<std::uint16_t> depth = std::vector<std::uint16_t>(100, 500);
  Sink sink;
  int not_an_object = 0;
  // A live sample, so that only the estimator handle is invalid in the first test.
  RawSample sample;
  RawSample other_kind;  // a live object-interface object of another kind
  // Shared by every call in a test; each e() frees the exception left by the previous call.
  ApiExc e;
};

TEST_F(EstimatorHandles, EveryExportRefusesABadEstimatorHandle) {
  // Gives other_kind known values, so the test can show that using it as an estimator handle left
  // it untouched.
  other_kind._rrect = cv::RotatedRect(cv::Point2f(5, 6), cv::Size2f(7, 8), 9);
  for (const Export& x : exports()) {
    // For each bad handle: the expected error code and the message text before the suffix. Only
    // the Null message names the export's estimator kind.
    struct Case {
      Bad bad;
      std::uint32_t code;
      std::string message;
    } cases[] = {
        {Bad::Null, 0x1c9e5a27, std::string("Assertion 'estimator' failed (NULL ") + x.kind +
                                    " handle), error code: 0x1c9e5a27."},
        {Bad::Foreign, 0x6a4f0d39,
         "Assertion 'apiObject::isLive(estimator)' failed (not a live object of this library), error code: "
         "0x6a4f0d39."},
        {Bad::OtherKind, 0x3b81c6e5, std::string("Assertion 'kind(estimator) == ") + x.kind +
                                         "' failed (a live handle of another kind), error code: 0x3b81c6e5."},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(x.name) + " " + std::to_string(static_cast<int>(c.bad)));
      // A refused call returns the export's failure value and always leaves an exception.
      EXPECT_EQ(x.run(badHandle(c.bad), &sample, e()), x.failure);
      ASSERT_NE(e.handle, nullptr);
      EXPECT_EQ(e.code(), c.code);
      // The error code inside the text belongs to the failed check, while the suffix carries the
      // export's wrap code.
      EXPECT_EQ(e.message(), c.message + suffix(x.wrap_code));
      // No exception argument: the Part's value for it, nothing else.
      EXPECT_EQ(x.run(badHandle(c.bad), &sample, nullptr), 0.0);
      expectNothingWritten();
      // The rectangle keeps its values, so the other-kind handle was not treated as an estimator.
      EXPECT_EQ(other_kind._rrect.center, cv::Point2f(5, 6));
      EXPECT_EQ(other_kind._rrect.angle, 9.f);
    }
  }
}

TEST_F(EstimatorHandles, ASampleThatIsNoLiveObjectIsRefusedBeforeTheEstimatorLooksAtIt) {
  StubAgeGender age_gender;
  StubEmotions emotions;
  StubQuality quality;
  zorb::lumivex::LivenessEstimator liveness;
  zorb::lumivex::DepthLivenessEstimatorSimple depth_liveness = makeDepth();
  StubLiveness2D liveness_2d;
  StubAttributes attributes;
  // (export, estimator, whether the estimator's first check is its sample
  // check)
  struct Entry {
    const char* name;
    apiObject* estimator;
    bool sample_checked_first;
  };
  // Entries marked false are checked only for a sample that is no live object; their NULL and
  // other-kind sample handling is not tested here.
  const std::vector<Entry> estimators = {
      {"AgeGenderEstimator_estimateAgeGender", &age_gender, true},
      {"EmotionsEstimator_estimateEmotions", &emotions, true},
      {"QualityEstimator_estimateQuality", &quality, true},
      {"LivenessEstimator_addSample", &liveness, true},
      {"DepthLivenessEstimator_estimateLiveness", &depth_liveness, false},
      {"Liveness2DEstimator_estimateLiveness", &liveness_2d, false},
      {"FaceAttributesEstimator_estimateMaskedFace", &attributes, false},
      {"FaceAttributesEstimator_estimateEyesOpenness", &attributes, false},
  };
  const std::vector<Export> all = exports();
  for (const Entry& entry : estimators) {
    SCOPED_TRACE(entry.name);
    const Export* x = nullptr;
    // Looks up the export by name. ASSERT_NE stops this entry if no export matches.
    for (const Export& candidate : all)
      if (std::string(candidate.name) == entry.name) x = &candidate;
    ASSERT_NE(x, nullptr);
    // The address of an int is passed as the sample, which is not a live object.
    EXPECT_EQ(x->run(entry.estimator, &not_an_object, e()), x->failure);
    EXPECT_EQ(e.code(), 0x6a4f0d39u);
    EXPECT_EQ(e.message(),
              "Assertion 'apiObject::isLive(sample)' failed (not a live object of this library), error code: "
              "0x6a4f0d39." +
                  suffix(x->wrap_code));
    expectNothingWritten();
    // A NULL sample and a live object of another kind keep the estimators'
    // own check.
    if (entry.sample_checked_first) {
      // A NULL sample and a live sample of another kind both get this same code, not the liveness
      // check's code.
      EXPECT_EQ(x->run(entry.estimator, nullptr, e()), x->failure);
      EXPECT_EQ(e.code(), 0x6001ae69u);
      // liveness_2d serves here as a live object that is not a sample.
      EXPECT_EQ(x->run(entry.estimator, static_cast<apiObject*>(&liveness_2d), e()), x->failure);
      EXPECT_EQ(e.code(), 0x6001ae69u);
    }
  }
  // No stub counted a call, so every refusal happened before any estimator work.
  EXPECT_EQ(age_gender.calls + emotions.calls + quality.calls + liveness_2d.calls + attributes.calls, 0);
  // The liveness estimator recorded no sample from its refused addSample calls.
  EXPECT_FALSE(liveness.algorithm().hasPrevious());
}

TEST_F(EstimatorHandles, ANullOutputIsRefusedBeforeAnythingIsWritten) {
  StubAgeGender age_gender;
  StubQuality quality;
  StubAttributes attributes;
  zorb::lumivex::DepthLivenessEstimatorSimple depth_liveness = makeDepth();
  // The locals start at -7, so any write before a refusal would show in the checks below.
  std::int32_t i0 = -7, i1 = -7, i2 = -7, i3 = -7;
  float f0 = -7, f1 = -7;
  void* s = &sample;
  struct Case {
    const char* argument;
    std::uint32_t wrap_code;
    std::function<void(HApiException*)> run;
  };
  // Each case passes NULL for exactly one output. Its argument field is the name that the
  // assertion message must contain.
  const std::vector<Case> cases = {
      {"age", 0xf598f521,
       [&](HApiException* x) {
         LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(&age_gender, s, nullptr, &i1, &f0, x);
       }},
      {"gender", 0xf598f521,
       [&](HApiException* x) {
         LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(&age_gender, s, &i0, nullptr, &f0, x);
       }},
      {"age_years", 0xf598f521,
       [&](HApiException* x) {
         LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(&age_gender, s, &i0, &i1, nullptr, x);
       }},
      {"lighting", 0x72f64e15,
       [&](HApiException* x) {
         LUMIVEX_OBJ(QualityEstimator_estimateQuality)(&quality, s, nullptr, &i1, &i2, &i3, x);
       }},
      {"flare", 0x72f64e15,
       [&](HApiException* x) {
         LUMIVEX_OBJ(QualityEstimator_estimateQuality)(&quality, s, &i0, &i1, &i2, nullptr, x);
       }},
      {"verdict", 0x9784237a,
       [&](HApiException* x) {
         LUMIVEX_OBJ(FaceAttributesEstimator_estimateMaskedFace)(static_cast<apiObject*>(&attributes), s, nullptr,
                                                                 &f0, x);
       }},
      {"score", 0x9784237a,
       [&](HApiException* x) {
         LUMIVEX_OBJ(FaceAttributesEstimator_estimateMaskedFace)(static_cast<apiObject*>(&attributes), s, &i0,
                                                                 nullptr, x);
       }},
      {"left_verdict", 0x9bedcc14,
       [&](HApiException* x) {
         LUMIVEX_OBJ(FaceAttributesEstimator_estimateEyesOpenness)(static_cast<apiObject*>(&attributes), s, nullptr,
                                                                   &i1, &f0, &f1, x);
       }},
      {"right_score", 0x9bedcc14,
       [&](HApiException* x) {
         LUMIVEX_OBJ(FaceAttributesEstimator_estimateEyesOpenness)(static_cast<apiObject*>(&attributes), s, &i0,
                                                                   &i1, &f0, nullptr, x);
       }},
      {"depth_data", 0x92633481,
       [&](HApiException* x) {
         LUMIVEX_OBJ(DepthLivenessEstimator_estimateLiveness)(static_cast<apiObject*>(&depth_liveness), s, 10, 10, 0,
                                                              0, 1, 1, 60, 45, 1, nullptr, 0, x);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // The error code is the same for every null output, while the suffix carries each export's own
    // wrap code.
    c.run(e());
    EXPECT_EQ(e.code(), 0x58d2f7a4u);
    EXPECT_EQ(e.message(), std::string("Assertion '") + c.argument +
                               "' failed (a required pointer is NULL), error code: 0x58d2f7a4." +
                               suffix(c.wrap_code));
    // The call with no exception argument must also write nothing, and the checks after it cover
    // both calls.
    c.run(nullptr);
    EXPECT_EQ(std::vector<std::int32_t>({i0, i1, i2, i3}), std::vector<std::int32_t>(4, -7));
    EXPECT_EQ(f0, -7.f);
    EXPECT_EQ(f1, -7.f);
  }
  // The stubs counted no calls, so each null output was refused before the estimator ran.
  EXPECT_EQ(age_gender.calls + quality.calls + attributes.calls, 0);
}

}  // namespace
