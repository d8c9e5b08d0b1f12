/*
 * Tests three engine-building helpers. keepLiveness2DEstimator keeps a single-frame 2D liveness
 * estimator and otherwise deletes it and raises a coded error. createEngineRecognizers creates a
 * free recognizer, the processing ones and a matching one in that order, then compares their
 * method names. The real components from makeEngineComponents must report factory failures with a
 * code.
 */
#include "videoworker/engine_components.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error_capture.hpp"

using namespace zorb::lumivex;
using namespace zorb::lumivex::korrinvideoworker;

namespace {

// Destructions counted across both estimator doubles; reset at the start of the test.
int destroyed = 0;

// A 2D liveness estimator of another kind (several frames, say).
struct OtherKind : Liveness2DEstimatorImpl {
  // Of the kind keepLiveness2DEstimator rejects. The rejected object is deleted, which brings
  // destroyed to 1.
  ~OtherKind() override { ++destroyed; }
  void estimateLiveness(const apiObject*, std::int32_t*, float*, apiException**) override {}
};

// Of the kind that is kept. The returned shared_ptr owns this very object, so reset destroys it
// and destroyed reaches 2.
struct SingleFrame : Liveness2DEstimator {
  ~SingleFrame() override { ++destroyed; }
  std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject*) override { return {1, 1.f}; }
};

TEST(EngineComponentsTest, OnlyASingleFrameLivenessEstimatorIsKept) {
  destroyed = 0;
  EXPECT_EQ(lumivex_test::messageOf([] { keepLiveness2DEstimator(new OtherKind); }),
            "Error 'error creating VideoWorker: liveness_2d_config names an estimator of another kind', error code: "
            "0x5b2e9c31.");
  EXPECT_EQ(destroyed, 1);
  auto* made = new SingleFrame;
  std::shared_ptr<Liveness2DEstimator> kept = keepLiveness2DEstimator(made);
  EXPECT_EQ(kept.get(), made);
  kept.reset();
  EXPECT_EQ(destroyed, 2);
}

// A recognizer that only has a method name.
class NamedRecognizer : public Recognizer {
 public:
  explicit NamedRecognizer(std::string name) : _name(std::move(name)) {}
  TemplatesIndex* createResizableIndex(std::uint64_t, std::int32_t) override { return nullptr; }
  std::string methodName() const override { return _name; }
  Template* processingImpl(const RawSample&) override { return nullptr; }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream&) override { return nullptr; }
  ROCCurvePoint verifyMatchImpl(const Template*, const Template*) override { return {}; }
  DistanceFunction getDistanceFunction() const override { return nullptr; }
  TemplatesIndex* createIndexImpl(std::int32_t, std::uint64_t, const Template* const*) override { return nullptr; }
  void searchImpl(bool, std::uint64_t, const Template* const*, TemplatesIndex&, std::int64_t,
                  const SearchResultPtrs&) override {}
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByFARImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByFRRImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double) override { return {}; }
  Template* cloneTemplate(const Template*) override { return nullptr; }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t,
                                            std::int32_t*, std::int32_t) override {}

 private:
  std::string _name;
};

// Recognizers named from a script, in creation order; the rest fail.
struct ScriptedComponents : EngineComponents {
  std::vector<std::string> names;
  std::vector<std::string> made;  // "<file> <count> <less memory>"
  std::shared_ptr<Recognizer> createRecognizer(const std::string& ini_file, const ConfigOverrides& o,
                                               bool less_memory) override {
    made.push_back(ini_file + " " + std::to_string(o.count) + " " + (less_memory ? "1" : "0"));
    return std::make_shared<NamedRecognizer>(names.at(made.size() - 1));
  }
  std::shared_ptr<AgeGenderEstimator> createAgeGenderEstimator(const std::string&) override { throw 1; }
  std::shared_ptr<EmotionsEstimator> createEmotionsEstimator(const std::string&) override { throw 1; }
  std::shared_ptr<Liveness2DEstimator> createLiveness2DEstimator(const std::string&, const PrefixedOverrides&) override {
    throw 1;
  }
  std::shared_ptr<DepthLivenessEstimator> createDepthLivenessEstimator(const std::string&,
                                                                       const PrefixedOverrides&) override {
    throw 1;
  }
  std::shared_ptr<IRLivenessEstimator> createIRLivenessEstimator(const std::string&, const PrefixedOverrides&) override {
    throw 1;
  }
  nyx::data::context::v2::Context readActiveLivenessConfig(const std::string&, const PrefixedOverrides&) override {
    throw 1;
  }
  std::shared_ptr<nyx::fdatracker::FDATrackerWithState> createFDATracker(const nyx::utils::OverridableConfig&,
                                                                         const std::string&) override {
    throw 1;
  }
  void loadFaceQualityModel(const std::string&, FaceQualityModel&) override { throw 1; }
  cv::Ptr<nyx::fitter::IFitter> createFitter(const EngineSettings&) override { throw 1; }
  CachedDetector loadDetector(const std::string&) override { throw 1; }
  std::shared_ptr<nyx::FaceTrackerAndSeparateLandmarksDetection> createKorrinTracker(
      const cv::Ptr<nyx::fitter::IFitter>&, const nyx::FaceTrackerParams&, cv::Size, std::int32_t) override {
    throw 1;
  }
};

// In the third case the first processing recognizer (m7) and the matching one (m8) both differ
// from the free m9. The matching assertion is still the one reported, so matching is compared
// before the processing list. The fourth case differs only in the second processing recognizer.
TEST(EngineComponentsTest, RecognizersInOrderWithTheirFlagsThenMethodsCompared) {
  const char* keys[] = {"k"};
  const double values[] = {1};
  const ConfigOverrides overrides{1, keys, values};
  struct Case {
    std::vector<std::string> names;  // free, processing..., matching
    bool less_memory;
    std::uint32_t code;  // 0: built
    const char* message;
  } cases[] = {
      {{"m9", "m9", "m9", "m9"}, true, 0, nullptr},
      {{"m9", "m9", "m9", "m9"}, false, 0, nullptr},
      {{"m9", "m7", "m9", "m8"}, true, 0xa59a6150,
       "Assertion '_free_recognizer->getMethodName() == _matching_block.recognizer4matching->getMethodName()' "
       "failed, error code: 0xa59a6150."},
      {{"m9", "m9", "m7", "m9"}, true, 0x5dce475f,
       "Assertion '_free_recognizer->getMethodName() == _processing_block.recognizers4processing[i]->getMethodName()' "
       "failed, error code: 0x5dce475f."},
  };
  for (const Case& c : cases) {
    ScriptedComponents components;
    components.names = c.names;
    std::string message;
    try {
      EngineRecognizers r = createEngineRecognizers(components, "rec.xml", overrides, 2, c.less_memory);
      ASSERT_EQ(r.processing.size(), 2u);
      EXPECT_EQ(r.matching->methodName(), "m9");
    } catch (const nyx::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code);
      message = e.what();
    }
    // For building cases the message stays empty and is not checked.
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
    const std::string flag = c.less_memory ? "1" : "0";
    // The same four calls are expected in every case, failures included, so all recognizers are
    // created before any name is compared. Only the two processing ones receive less_memory, and
    // each call gets the override count 1.
    const std::vector<std::string> made = {"rec.xml 1 0", "rec.xml 1 " + flag, "rec.xml 1 " + flag, "rec.xml 1 0"};
    EXPECT_EQ(components.made, made);
  }
}

// Each call with a path that does not exist must give codeOf a result other than 0xffffffff. The
// label names the failing call in the message.
TEST(EngineComponentsTest, FactoryFailuresPassThrough) {
  std::unique_ptr<EngineComponents> components = makeEngineComponents();
  const std::string missing = "/nonexistent/vw_components/x.xml";
  const PrefixedOverrides none;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"age-gender", [&] { components->createAgeGenderEstimator(missing); }},
      {"emotions", [&] { components->createEmotionsEstimator(missing); }},
      {"recognizer", [&] { components->createRecognizer(missing, ConfigOverrides{0, nullptr, nullptr}, false); }},
      {"2d liveness", [&] { components->createLiveness2DEstimator(missing, none); }},
      {"depth liveness", [&] { components->createDepthLivenessEstimator(missing, none); }},
      {"infrared liveness", [&] { components->createIRLivenessEstimator(missing, none); }},
      {"active liveness", [&] { components->readActiveLivenessConfig(missing, none); }},
  };
  for (const auto& c : calls) EXPECT_NE(lumivex_test::codeOf(c.second), 0xffffffffu) << c.first;
}

}  // namespace
