/*
 * Exercises the recognizer's C exports in two ways. A stub subclass of Recognizer returns fixed
 * values from each override, so the tests can trace how an export copies a result into its output
 * pointers and which fields the older export forms leave out. They also check that a failed
 * argument check or assertion becomes an exception handle carrying an error code and the export's
 * own wrap code, while the outputs stay untouched. The last test builds a throwaway distribution
 * on disk for one method and creates a real recognizer through the service exports. It then
 * round-trips a template through save and load before searching an index. Handles are made by
 * casting through apiObject, and each exception handle that is read is taken into a unique_ptr so
 * it is freed.
 */
#include "lumivex/recognizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <cstring>

#include "data/method_table.hpp"
#include "lumivex/lumivex_service.h"
#include "recognition/method_parts.hpp"
#include "recognition/recognition_methods.hpp"
#include "recognition/recognition_methods.hpp"
#include "recognition/recognizer.hpp"
#include "sample/raw_sample.hpp"
#include "support/recognizer_test_parts.hpp"
#include "support/test_paths.hpp"
#include "utils/algorithms_cache.hpp"
#include <cstdlib>
#include <fstream>

using namespace zorb::lumivex;

namespace {

// A recognizer whose per-method work is trivial; the exports reach it through
// the interface operations.
class ExportTestRecognizer : public Recognizer {
 public:
  // Asserts a positive capacity; even when that holds, it returns no index.
  TemplatesIndex* createResizableIndex(std::uint64_t capacity, std::int32_t) override {
    NYX_ASSERT(capacity > 0, 0x6d1b0a01);
    return nullptr;
  }
  std::string methodName() const override { return "Method_12.30"; }
  Template* processingImpl(const RawSample&) override { return makeTemplate(); }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream&) override { return makeTemplate(); }
  // The fixed point is in the order distance, FAR, FRR, score, as the ROC exports below show; the
  // score 0.75 can come back only through the _v2 form.
  ROCCurvePoint verifyMatchImpl(const Template*, const Template*) override { return ROCCurvePoint{0.5, 0.25, 0.125, 0.75}; }
  DistanceFunction getDistanceFunction() const override { return nullptr; }
  // Asserts at least one search thread; a count of 0 makes the export report this assertion text
  // followed by its own wrap code.
  TemplatesIndex* createIndexImpl(std::int32_t search_threads_count, std::uint64_t, const Template* const*) override {
    NYX_ASSERT(search_threads_count > 0, 0xb1a6559e);
    return nullptr;
  }
  // Does no search; it only keeps the scores pointer it is handed in last_scores.
  void searchImpl(bool, std::uint64_t, const Template* const*, TemplatesIndex&, std::int64_t,
                  const SearchResultPtrs& results) override {
    last_scores = results.scores;
  }
  // Each ROC override echoes its argument into one field, so a test can see which field an export
  // fills: distance first here, FAR second, FRR third, score fourth; the other fields are fixed.
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double d) override { return {d, 0.1, 0.2, 0.3}; }
  ROCCurvePoint getROCCurvePointByFARImpl(double d) override {
    // A desired FAR of 1.5 fails this assertion; OlderFormsDropTheScore checks the resulting
    // message text word for word.
    NYX_ASSERT_T(d <= 1.0, "desired_far <= 1.0", 0xb1fe42d2);
    return {1.0, d, 0.2, 0.3};
  }
  ROCCurvePoint getROCCurvePointByFRRImpl(double d) override { return {1.0, 0.1, d, 0.3}; }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double d) override { return {1.0, 0.1, 0.2, d}; }
  Template* cloneTemplate(const Template*) override { return nullptr; }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t,
                                            std::int32_t* out, std::int32_t) override {
    // Writes a fixed index so the test can see that the export passes its output array through.
    out[0] = 3;
  }

  // Starts at a non-null marker; searchImpl overwrites it with the scores pointer it receives.
  const float* last_scores = reinterpret_cast<const float*>(1);

 private:
  // Each call allocates a new row from the storage below and wraps it in a heap method6, which the
  // caller must free.
  Template* makeTemplate() {
    auto row = storage.allocate();
    return new methods::method6(row.second, row.first);
  }
  FeatureStorage<float32_template_type> storage{128, 128, 0};
};

// Casts through apiObject* first, so the handle is the address of the apiObject base, which is the
// address the exports turn the handle back into.
HRecognizer handle(ExportTestRecognizer& r) {
  return reinterpret_cast<HRecognizer>(static_cast<apiObject*>(&r));
}

// Target of the write callback: it counts the calls and appends every byte written.
struct Written {
  int calls = 0;
  std::string bytes;
};

void writeInto(void* stream, const void* data, uint64_t size) {
  auto* w = static_cast<Written*>(stream);
  ++w->calls;
  w->bytes.append(static_cast<const char*>(data), size);
}

// Read callback that fills nothing; the stub's loadTemplateImpl never reads the stream.
void readNothing(void*, void*, uint64_t) {}

// Takes ownership of an exception handle so that it is freed at the end of the full expression,
// after its code or message has been read.
std::unique_ptr<apiException> taken(HApiException e) { return std::unique_ptr<apiException>(reinterpret_cast<apiException*>(e)); }

}  // namespace

TEST(RecognizerExportsTest, StreamBodiesAndTheNameWrite) {
  ExportTestRecognizer recognizer;
  Written w;
  HApiException e = nullptr;
  // The whole name arrives in a single write call.
  LUMIVEX_OBJ(Recognizer_getMethodName)(handle(recognizer), &w, &writeInto, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.bytes, "Method_12.30");
  // A NULL write callback is refused before any write: calls stays at 1 and the exception carries
  // the export's code.
  LUMIVEX_OBJ(Recognizer_getMethodName)(handle(recognizer), &w, nullptr, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(taken(e)->code, 0x419bd3ebu);
  EXPECT_EQ(w.calls, 1);
  // A NULL stream and a NULL read callback are each refused with a NULL template, and each gets a
  // different code.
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
  // Any non-null stream passes the check; the stub ignores it and makes a fresh template.
  HTemplate a = LUMIVEX_OBJ(Recognizer_loadTemplate)(handle(recognizer), &recognizer, &readNothing, &e);
  ASSERT_NE(a, nullptr) << (e ? taken(e)->message : "");
  double d1 = -1, far1 = -1, frr1 = -1, s1 = -1, d2 = -1, far2 = -1, frr2 = -1;
  LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(handle(recognizer), a, a, &d1, &far1, &frr1, &s1, &e);
  // The older verifyMatch form fills the same distance, FAR and FRR as _v2 but has no score
  // output.
  LUMIVEX_OBJ(Recognizer_verifyMatch)(handle(recognizer), a, a, &d2, &far2, &frr2, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(far1, far2);
  EXPECT_EQ(frr1, frr2);
  EXPECT_EQ(s1, 0.75);

  double d = -1, far = -1, frr = -1, s = -1;
  // FAR 0.01 lands in the second field of the point and FRR 0.02 in the third, while the stub's
  // fixed score 0.3 still comes back through the _v2 form.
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
  // 1.5 fails the FAR assertion, so the export leaves every output at its -1 sentinel, and the
  // message adds the export's wrap code after the assertion's own error code.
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
  // Capacity 0 trips the stub's assertion; this export has no exception argument, so only the NULL
  // result is observable.
  EXPECT_EQ(LUMIVEX_OBJ(Recognizer_createResizableIndex)(handle(recognizer), 0, 1), nullptr);

  std::int32_t chosen[1] = {-1};
  const std::uint8_t flags[1] = {0};
  // The stub fills chosen with 3 and the export passes it through to the caller's array.
  LUMIVEX_OBJ(Recognizer_chooseRepresentativeTemplatesSet)(handle(recognizer), &a, flags, 1, chosen, 1, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(chosen[0], 3);
  apiObject* owned = reinterpret_cast<apiObject*>(a);
  // The template was created with new in makeTemplate; it is deleted through its apiObject base,
  // which is the same address the export returned.
  delete owned;
}

TEST(RecognizerExportsTest, ARealRecognizerThroughTheHeader) {
  // A distribution with the test parts of one method.
  const std::string root = lumivex_test::makeTempDir() + "/";
  // Lays out conf/rec for the configuration and share/method6 for the method parts; the paths in
  // the ini below are relative to root.
  ASSERT_EQ(std::system(("mkdir -p '" + root + "conf/rec' '" + root + "share/method6'").c_str()), 0);
  const int method = cnnrimpl::methodIndex(findMethodByImplName("method6"));
  // Writes one file per part; the loop below names each one as share/method6/partN.bin in the ini.
  const auto parts = lumivex_test::recparts::writeMethodParts(root + "share/method6", method);
  // YAML configuration selecting method6 with a fixed roc table; the part keys are appended to it
  // below.
  std::string ini = "%YAML:1.0\nrecognizer_impl_name: \"method6\"\nroc: [0, 0.0, 0.5, 0.0, 1000, 1.0, 1.0, 1.0]\n";
  for (std::size_t i = 0; i < parts.size(); ++i)
    ini += "part" + std::to_string(i) + ": \"share/method6/part" + std::to_string(i) + ".bin\"\n";
  std::ofstream(root + "conf/rec/recognizer.xml") << ini;

  HApiException e = nullptr;
  // The service is given the conf/rec directory, while the recognizer reads the ini by its full
  // path.
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)((root + "conf/rec").c_str(), 0, nullptr, &e);
  ASSERT_NE(service, nullptr);
  auto* recognizer = static_cast<HRecognizer>(LUMIVEX_OBJ(LumivexService_createRecognizer2)(
      service, (root + "conf/rec/recognizer.xml").c_str(), 0, nullptr, nullptr, 1, 0, 1, &e));
  ASSERT_NE(recognizer, nullptr) << (e ? taken(e)->message : "");

  Written name;
  LUMIVEX_OBJ(Recognizer_getMethodName)(recognizer, &name, &writeInto, &e);
  EXPECT_EQ(name.calls, 1);
  EXPECT_FALSE(name.bytes.empty());

  // A random 220x220 grey image with two key points and a 120x120 box around (100, 100) is enough
  // to produce a template.
  cv::Mat img(220, 220, CV_8UC1);
  cv::randu(img, 0, 255);
  nyx::fitter::NyxKeyPoints kp = nyx::fitter::keyPointsFromTwoPoints({70, 80}, {140, 82});
  bool too_small = false;
  RawSample sample(imaget::makeImageFromMat(img, false, false), kp, cv::RotatedRect({100, 100}, {120, 120}, 0), 0,
                   0, too_small, nyx::fitter::NyxKeyPoints(), 0, 0, 0, 1.f, 1.f);
  HTemplate made = LUMIVEX_OBJ(Recognizer_processing)(recognizer, static_cast<apiObject*>(&sample), &e);
  ASSERT_NE(made, nullptr) << (e ? taken(e)->message : "");

  // Saved through the template export, loaded back through the recognizer's.
  Written saved;
  // The saved bytes become the input of a sequential reader, which copies each requested size and
  // advances its offset.
  LUMIVEX_OBJ(Template_save)(made, &saved, &writeInto, &e);
  ASSERT_EQ(e, nullptr);
  struct Reader {
    std::string bytes;
    std::size_t at = 0;
  } reader{saved.bytes};
  auto read = [](void* stream, void* data, uint64_t size) {
    auto* r = static_cast<Reader*>(stream);
    std::memcpy(data, r->bytes.data() + r->at, size);
    r->at += size;
  };
  HTemplate loaded = LUMIVEX_OBJ(Recognizer_loadTemplate)(recognizer, &reader, read, &e);
  ASSERT_NE(loaded, nullptr) << (e ? taken(e)->message : "");
  double d = -1, far = -1, frr = -1, score = -1;
  LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(recognizer, made, loaded, &d, &far, &frr, &score, &e);
  // A template and its reloaded copy match at distance 0, so the round trip through save and load
  // keeps the template intact.
  EXPECT_EQ(d, 0.0);

  // Search with k above the index size: the extra ranks keep their values
  // except the index, which is -1.
  HTemplate both[2] = {made, loaded};
  HTemplatesIndex index = LUMIVEX_OBJ(Recognizer_createIndex)(recognizer, 2, both, 1, &e);
  ASSERT_NE(index, nullptr) << (e ? taken(e)->message : "");
  std::int64_t indexes[3] = {7, 7, 7};
  float distances[3] = {5, 5, 5}, fars[3] = {5, 5, 5}, frrs[3] = {5, 5, 5};
  // One query, made, is searched against an index of two templates with k = 3, so the third rank
  // has no template.
  LUMIVEX_OBJ(Recognizer_search)(recognizer, 0, 1, &made, index, 3, indexes, distances, fars, frrs, &e);
  ASSERT_EQ(e, nullptr);
  EXPECT_GE(indexes[0], 0);
  EXPECT_EQ(indexes[2], -1);
  EXPECT_EQ(distances[2], 5.0f);

  // Objects are released in the reverse order of creation: the index and the templates before the
  // recognizer, and the recognizer before the service.
  for (void* object : {static_cast<void*>(index), static_cast<void*>(loaded), static_cast<void*>(made),
                       static_cast<void*>(recognizer), static_cast<void*>(service)})
    LUMIVEX_OBJ(apiObject_destructor)(object);
  // Releases the shared algorithms cache once every object that used it is gone.
  nyx::utils::releaseAlgorithmsCache();
}
