/*
 * Tests the unit factory: the table lookup from unit type, modification and version to a block
 * class name, the rule that every admitted unit has such a row, the exception for an unknown unit
 * type, and how block makers are replaced. Test makers build TaggedBlock instances, which write
 * their tag into the request, so emotionBlockTag can tell which maker built a block by reading
 * that tag back. A ScopedBlockMaker installs a maker for one class for its lifetime and brings
 * back the previous maker when destroyed, so nested scopes unwind one level at a time in reverse
 * order.
 */
#include "modules/unit_factory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "utils/api_object.hpp"
#include "data/context.hpp"
#include "modules/unit_config.hpp"
#include "modules/unit_registries.hpp"
#include "support/error_capture.hpp"

namespace m = nyx::modules;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

namespace {

// Minimal block whose only effect is writing its tag under "tag", so a test can see which
// installed maker produced it.
class TaggedBlock : public m::ProcessingBlock {
 public:
  explicit TaggedBlock(std::string tag_) : tag(std::move(tag_)) {}
  void process(Context& request) override { request["tag"] = tag; }
  std::string tag;
};

m::BlockMaker makerTagged(const std::string& tag) {
  // The maker ignores the configuration it receives. It captures tag by value, so it stays usable
  // after the caller's string is gone.
  return [tag](Context&) { return std::make_unique<TaggedBlock>(tag); };
}

// Builds an EMOTION_ESTIMATOR block and returns the tag it writes.
std::string emotionBlockTag() {
  Context config;
  config["unit_type"] = "EMOTION_ESTIMATOR";
  // createUnitBlock takes an already resolved unit, so resolution runs first. Both calls get the
  // same root "/r" and the same empty last argument.
  const m::ResolvedUnit unit = m::resolveUnitConfig("EMOTION_ESTIMATOR", config, "/r", "");
  auto block = m::createUnitBlock("EMOTION_ESTIMATOR", config, unit, "/r", "");
  Context request;
  block->process(request);
  // The tag read back identifies which maker is currently installed for the EMOTION_ESTIMATOR
  // block class.
  return request.at("tag").get<std::string>();
}

}  // namespace

TEST(UnitFactoryTest, RowsAreMatchedByTypeThenModificationThenVersion) {
  struct Case {
    const char* unitType;
    const char* modification;
    std::int64_t version;
    const char* blockClass;
  };
  // An empty blockClass means unitBlockClass finds no row. This happens for "ssyx" under
  // FACE_DETECTOR, for "other" under QUALITY_ASSESSMENT_ESTIMATOR and for the lower-case type
  // "face_detector", so type matching is case-sensitive. The version can pick the class:
  // LIVENESS_ESTIMATOR "2d" gives LivenessPadPipeline at version 1 and PadEstimationModule at
  // version 5. FACE_FITTER maps both "fda" and "other" to FitterModule.
  const Case cases[] = {
      {"HUMAN_BODY_DETECTOR", "ssyv", 1, "nyx::modules::BodyDetectionModule"},
      {"FACE_DETECTOR", "uld", 1, "nyx::modules::UldCNNDetectorModule"},
      {"FACE_DETECTOR", "ssyv", 2, "nyx::modules::FaceDetectionModule"},
      {"FACE_DETECTOR", "ssyv_light", 1, "nyx::modules::FaceDetectionModule"},
      {"FACE_DETECTOR", "blf_back", 1, "nyx::modules::BLFDetectionModule"},
      {"FACE_DETECTOR", "cascade", 1, "nyx::modules::CascadeDetectionModule"},
      {"FACE_DETECTOR", "plain", 1, "nyx::modules::FakeDetectorSingleFaceModule"},
      {"FACE_DETECTOR", "ssyx", 1, ""},
      {"FACE_FITTER", "fda", 1, "nyx::modules::FitterModule"},
      {"FACE_FITTER", "other", 1, "nyx::modules::FitterModule"},
      {"EYE_OPENNESS_ESTIMATOR", "light", 1, "nyx::modules::EyeOpenessEstimationModule"},
      {"TEMPLATE_INDEX", "30m", 1, "nyx::modules::TemplateIndexModule2"},
      {"LIVENESS_ESTIMATOR", "2d", 1, "nyx::modules::LivenessPadPipeline"},
      {"LIVENESS_ESTIMATOR", "2d", 5, "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR", "2d_light", 9, "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR", "2d_ensemble", 7, "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR", "2d_ensemble_light", 2, "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR", "2d_additional_check", 1, "zorb::lumivex::xev::LivenessEstimator"},
      {"QUALITY_ASSESSMENT_ESTIMATOR", "assessment", 1,
       "zorb::lumivex::xev::QualityAssessmentEstimator"},
      {"QUALITY_ASSESSMENT_ESTIMATOR", "assessment", 2, "zorb::lumivex::xev::QualityIcaoEstimator"},
      {"QUALITY_ASSESSMENT_ESTIMATOR", "estimation", 1,
       "nyx::modules::TotalQualityFaceEstimationModule"},
      {"QUALITY_ASSESSMENT_ESTIMATOR", "other", 1, ""},
      {"OBJECT_DETECTOR", "ssyx", 1, "nyx::modules::ObjectDetectionYOLOXLModule"},
      {"face_detector", "ssyv", 4, ""},
  };
  for (const auto& tc : cases) {
    // The trace names the failing row, since the loop alone reports only the assertion.
    SCOPED_TRACE(std::string(tc.unitType) + " " + tc.modification + " " +
                 std::to_string(tc.version));
    EXPECT_EQ(m::unitBlockClass(tc.unitType, tc.modification, tc.version), tc.blockClass);
  }
}

TEST(UnitFactoryTest, EveryAdmittedUnitHasARow) {
  for (const auto& unit : m::unitTypeFolders) {
    // In each folder's entry, the first list holds modification names and the second holds each
    // modification's highest version at the same position. Every version from 1 up to that highest
    // must resolve to a non-empty class.
    const m::ModificationVersions& entry = m::unitModifications.at(unit.second);
    for (std::size_t i = 0; i < entry.first.size(); ++i)
      for (std::int64_t v = 1; v <= entry.second[i]; ++v)
        EXPECT_NE(m::unitBlockClass(unit.first, entry.first[i], v), "")
            << unit.first << " " << entry.first[i] << " " << v;
  }
}

TEST(UnitFactoryTest, UnitTypeWithoutRowIsAnApiException) {
  Context config;
  m::ResolvedUnit unit;
  unit.modification = "x";
  unit.version = 1;
  try {
    // The resolved unit is filled in by hand, so only the unit type lookup can fail here.
    m::createUnitBlock("NO_SUCH_UNIT", config, unit, "/r", "");
    ADD_FAILURE() << "no throw";
  } catch (const zorb::lumivex::apiException& e) {
    EXPECT_EQ(e.code, 0x18ba1f8eu);
    EXPECT_EQ(e.message, "Unknown unit type NO_SUCH_UNIT for zorb::ProcessingBlock");
  }
  // When the factory refuses the unit type, it leaves the configuration empty.
  EXPECT_TRUE(config.isEmpty());
}

TEST(UnitFactoryTest, MakersAreScopedAndRestoredInReverseOrder) {
  // Each scope replaces the maker for EmotionsEstimationModule, the class that EMOTION_ESTIMATOR
  // resolves to here.
  const m::ScopedBlockMaker outer("nyx::modules::EmotionsEstimationModule", makerTagged("outer"));
  EXPECT_EQ(emotionBlockTag(), "outer");
  {
    const m::ScopedBlockMaker inner("nyx::modules::EmotionsEstimationModule", makerTagged("inner"));
    EXPECT_EQ(emotionBlockTag(), "inner");
    {
      // A null maker hides the class, so building fails with this code instead of falling back to
      // an outer maker.
      const m::ScopedBlockMaker hidden("nyx::modules::EmotionsEstimationModule", nullptr);
      EXPECT_EQ(codeOf(emotionBlockTag), 0x6b1e0c57u);
    }
    // Leaving the hidden scope brings back "inner", not the original maker, so restoration goes
    // back exactly one level.
    EXPECT_EQ(emotionBlockTag(), "inner");
  }
  EXPECT_EQ(emotionBlockTag(), "outer");
}

TEST(UnitFactoryTest, MakerForAClassNoUnitUsesIsRefused) {
  const auto install = [] {
    // No unit row names HeadDetectionModule, so installing a maker for it is refused with this
    // assertion code and message.
    m::setBlockMaker("nyx::modules::HeadDetectionModule", makerTagged("x"));
  };
  EXPECT_EQ(codeOf(install), 0x2d94f3a8u);
  EXPECT_EQ(messageOf(install),
            "Assertion 'is_unit_block_class' failed (No unit is served by the block class "
            "nyx::modules::HeadDetectionModule), error code: 0x2d94f3a8.");
}

TEST(UnitFactoryTest, NullBlockFromAMakerIsRefused) {
  // A maker that returns an empty pointer makes block creation fail with its own code instead of
  // yielding a block.
  const m::ScopedBlockMaker none("nyx::modules::EmotionsEstimationModule",
                                 [](Context&) { return std::unique_ptr<m::ProcessingBlock>(); });
  EXPECT_EQ(codeOf(emotionBlockTag), 0x4e0b6a1du);
}
