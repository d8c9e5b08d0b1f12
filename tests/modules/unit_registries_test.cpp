/*
 * Pins the contents of the static unit registries: unit types and their model folders, each
 * folder's modifications with their highest versions, template method unit types, outdated and
 * legacy model records, class name tables, liveness state names, data type and colour space
 * tables, and template modification labels. The folder map and the modification map are used
 * together: a unit type gives a folder, and that folder keys the modification list, so the two
 * maps must stay in step. Some tables are also checked by address to be the very objects the data
 * blobs use.
 */
#include "modules/unit_registries.hpp"

#include <gtest/gtest.h>

#include "data/data_blobs.hpp"
#include "data/image_blob.hpp"

#include <algorithm>

namespace m = nyx::modules;

TEST(UnitRegistriesTest, UnitTypesAreUpperCaseOnlyWithTheirFolders) {
  // Eighteen unit types, keyed in upper case only, so the lower-case spelling has no entry.
  EXPECT_EQ(m::unitTypeFolders.size(), 18u);
  EXPECT_EQ(m::unitTypeFolders.count("FACE_DETECTOR"), 1u);
  EXPECT_EQ(m::unitTypeFolders.count("face_detector"), 0u);
  EXPECT_EQ(m::unitTypeFolders.at("QUALITY_ASSESSMENT_ESTIMATOR"), "quality_face_estimation");
  EXPECT_EQ(m::unitTypeFolders.at("HUMAN_BODY_DETECTOR"), "body_detector");
  // Every folder has a non-empty list with one version per modification, each at least 1.
  for (const auto& unit : m::unitTypeFolders) {
    SCOPED_TRACE(unit.first);
    // Each folder named by a unit type must key an entry in unitModifications.
    const auto& entry = m::unitModifications.at(unit.second);
    ASSERT_FALSE(entry.first.empty());
    // The two lists are parallel: position i of the version list is the highest version of
    // modification i.
    ASSERT_EQ(entry.first.size(), entry.second.size());
    for (auto v : entry.second) EXPECT_GE(v, 1);
  }
  // The counts of unit types and modification entries are equal.
  EXPECT_EQ(m::unitModifications.size(), 18u);
}

TEST(UnitRegistriesTest, DefaultModificationsAndHighestVersions) {
  struct Case {
    const char* folder;
    const char* modification;
    std::size_t position;
    int highest;
  };
  // Position 0 of each list is the modification used when none is given. So face_detector defaults
  // to ssyv, whose highest version is 4, while plain sits at position 6 with only version 1.
  const Case cases[] = {
      {"face_detector", "ssyv", 0, 4},       {"face_detector", "plain", 6, 1},
      {"gender_estimator", "heavy", 0, 3},   {"gender_estimator", "light", 1, 2},
      {"liveness_estimator", "2d_ensemble", 0, 3}, {"liveness_estimator", "2d", 1, 5},
      {"liveness_estimator", "2d_additional_check", 3, 2},
      {"liveness_estimator", "2d_ensemble_heavy", 5, 1},
      {"quality_face_estimation", "assessment", 0, 2},
      {"face_template_extractor", "1000", 0, 1}, {"matcher_module", "1000m", 4, 1},
      {"template_index", "1000", 0, 1},      {"verification_module", "30m", 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.modification);
    const auto& entry = m::unitModifications.at(c.folder);
    // Checking the size first keeps the indexing below from reading past the list.
    ASSERT_GT(entry.first.size(), c.position);
    EXPECT_EQ(entry.first[c.position], c.modification);
    EXPECT_EQ(entry.second[c.position], c.highest);
  }
  // The comparison is on an ordered vector, so the order of these unit types is part of what is
  // checked.
  EXPECT_EQ(m::templateMethodUnitTypes,
            (std::vector<std::string>{"FACE_TEMPLATE_EXTRACTOR", "MATCHER_MODULE", "TEMPLATE_INDEX",
                                      "VERIFICATION_MODULE"}));
  EXPECT_EQ(m::processingBlockModelsDir, "/share/processing_block/");
}

TEST(UnitRegistriesTest, ModelListsCompareWholeRecords) {
  // find uses ModelRecord equality, so a record matches only when version, modification and unit
  // type all agree. The ssyv records with version 4, or with HUMAN_BODY_DETECTOR, do not match.
  auto in = [](const std::vector<m::ModelRecord>& list, const m::ModelRecord& r) {
    return std::find(list.begin(), list.end(), r) != list.end();
  };
  EXPECT_EQ(m::outdatedModels.size(), 6u);
  EXPECT_TRUE(in(m::outdatedModels, {1, "ssyv", "FACE_DETECTOR"}));
  EXPECT_FALSE(in(m::outdatedModels, {4, "ssyv", "FACE_DETECTOR"}));
  EXPECT_FALSE(in(m::outdatedModels, {1, "ssyv", "HUMAN_BODY_DETECTOR"}));
  EXPECT_TRUE(in(m::outdatedModels, {2, "2d_light", "LIVENESS_ESTIMATOR"}));
  // The only legacy record is version 1 of LIVENESS_ESTIMATOR "2d".
  EXPECT_EQ(m::legacyModels, (std::vector<m::ModelRecord>{{1, "2d", "LIVENESS_ESTIMATOR"}}));
}

TEST(UnitRegistriesTest, ClassAndStateNames) {
  // detectorClassName is a per-type constant, and FaceDetectionModule and BLFDetectionModule share
  // "face".
  EXPECT_STREQ(m::detectorClassName<m::BodyDetectionModule>, "body");
  EXPECT_STREQ(m::detectorClassName<m::FaceDetectionModule>, "face");
  EXPECT_STREQ(m::detectorClassName<m::BLFDetectionModule>, "face");
  EXPECT_STREQ(m::detectorClassName<m::HeadDetectionModule>, "head");
  EXPECT_STREQ(m::detectorClassName<m::HandDetectionModule>, "hand");

  // The object class table has 80 positions. Only 34 of them carry a name; the others, such as 4
  // and 79, hold empty strings.
  ASSERT_EQ(m::objectDetectorClasses.size(), 80u);
  EXPECT_EQ(m::objectDetectorClasses[0], "body");
  EXPECT_EQ(m::objectDetectorClasses[4], "");
  EXPECT_EQ(m::objectDetectorClasses[67], "phone");
  EXPECT_EQ(m::objectDetectorClasses[76], "scissors");
  EXPECT_EQ(m::objectDetectorClasses[79], "");
  EXPECT_EQ(std::count_if(m::objectDetectorClasses.begin(), m::objectDetectorClasses.end(),
                          [](const std::string& s) { return !s.empty(); }),
            34);

  EXPECT_EQ(m::emotionClasses, (std::vector<std::string>{"ANGRY", "DISGUSTED", "SCARED", "HAPPY",
                                                         "NEUTRAL", "SAD", "SURPRISED"}));
  // Every network emotion maps to a distinct interface number.
  std::vector<int> numbers;
  // The sorted numbers must be exactly 0 to 6, so no two labels share a number and none is
  // skipped. NEUTRAL maps to 0 although it is fifth in emotionClasses.
  for (const auto& e : m::emotionClasses) numbers.push_back(m::emotionIndices.at(e));
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m::emotionIndices.at("NEUTRAL"), 0);
  EXPECT_EQ(m::emotionIndices.at("SAD"), 6);

  // Several codes can share one name: 0 and 12 both give BAD_IMAGE_BLUR. Codes outside the table,
  // above at 14 or below at -1, give UNKNOWN_STATE.
  EXPECT_EQ(m::livenessStateName(0), "BAD_IMAGE_BLUR");
  EXPECT_EQ(m::livenessStateName(12), "BAD_IMAGE_BLUR");
  EXPECT_EQ(m::livenessStateName(1), "REAL");
  EXPECT_EQ(m::livenessStateName(13), "BAD_IMAGE_FLARE");
  EXPECT_EQ(m::livenessStateName(14), "UNKNOWN_STATE");
  EXPECT_EQ(m::livenessStateName(-1), "UNKNOWN_STATE");

  ASSERT_EQ(m::gestureClasses.size(), 11u);
  EXPECT_EQ(m::gestureClasses.front(), "background");
  EXPECT_EQ(m::gestureClasses.back(), "closed_fist");
}

TEST(UnitRegistriesTest, DtypesColourSpacesAndTemplateLabels) {
  ASSERT_EQ(m::dtypeDepths.size(), m::depthDtypes.size());
  // With equal sizes and every depth mapping back to its name, the two tables are exact inverses.
  for (const auto& d : m::dtypeDepths) EXPECT_EQ(m::depthDtypes.at(d.second), d.first);
  EXPECT_EQ(m::dtypeDepths.at("uint8_t"), 0);
  EXPECT_EQ(m::dtypeDepths.at("float"), 5);
  EXPECT_EQ(m::dtypeDepths.at("double"), 6);

  EXPECT_EQ(m::colorSpaceNames.count("YUV_NV21"), 1u);
  EXPECT_EQ(m::colorSpaceNames.count("RGBA"), 0u);
  EXPECT_EQ(m::colorSpaceNames.size(), 5u);
  // One table each, shared with the Context blobs.
  EXPECT_EQ(&m::dtypeDepths, &nyx::data::dtypeDepthTable());
  EXPECT_EQ(&m::depthDtypes, &nyx::data::depthDtypeTable());
  EXPECT_EQ(&m::colorSpaceNames, &nyx::data::colorSpaces());

  const auto& l = m::templateModificationLabels.at("12v50");
  // Each label entry holds a feature count, a small feature count and begin and end labels. 12v50
  // and 12v1000 share 512 features but differ in the small count, 48 against 64.
  EXPECT_EQ(l.featureCount, 512u);
  EXPECT_EQ(l.smallFeatureCount, 48u);
  EXPECT_EQ(l.beginLabel, 0xdfad2449u);
  EXPECT_EQ(l.endLabel, 0x0419295au);
  EXPECT_EQ(m::templateModificationLabels.at("12v1000").smallFeatureCount, 64u);
  EXPECT_EQ(m::templateModificationLabels.size(), 4u);
  // The same values as the recognition method table's rows.
  EXPECT_EQ(m::templateModificationLabels.at("12v100").beginLabel, 0x2a7ef13eu);
  EXPECT_EQ(m::templateModificationLabels.at("12v30").endLabel, 0xdcdc2d95u);
  EXPECT_EQ(m::templateModificationLabels.at("12v1000").featureCount, 512u);
}
