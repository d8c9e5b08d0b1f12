/*
 * Checks how a unit type and an optional config Context resolve to a model modification, version
 * and folder, and how those values are written back into the Context. resolveUnitConfig picks
 * modification and version and writes "model_path", "model_version", a template method for
 * recognition units and an ONNX library path. applyUnitDefaults then adds per-unit keys, using the
 * ResolvedUnit the first call returned. Refusals throw library errors with fixed codes and
 * messages, and the Context is compared as JSON before and after to show nothing was written.
 * missingModelMessage builds the hint shown when a model file is absent.
 */
#include "modules/unit_config.hpp"
#include "modules/unit_factory.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "data/context.hpp"
#include "data/context_json.hpp"
#include "utils/error.hpp"

namespace m = nyx::modules;
using nyx::data::contextFromJson;
using nyx::data::contextToJson;
using nyx::data::context::v2::Context;

namespace {

// Joined as text with no normalising, so expected paths keep the ".." and the doubled slash after
// it.
const std::string kRoot = "/opt/lv/conf/../../";

Context config(const std::string& json) { return contextFromJson(json); }

// Typed reads of one key through at().
std::string str(const Context& c, const char* key) { return c.at(key).get<std::string>(); }
std::int64_t i64(const Context& c, const char* key) { return c.at(key).get<std::int64_t>(); }
double dbl(const Context& c, const char* key) { return c.at(key).get<double>(); }

// Resolution followed by the per-unit settings, as the block factory runs them.
m::ResolvedUnit complete(const std::string& unitType, Context& c, const std::string& libDir = "") {
  // Resolution runs first, then defaults; the defaults step takes the ResolvedUnit from the first.
  const m::ResolvedUnit unit = m::resolveUnitConfig(unitType, c, kRoot, libDir);
  m::applyUnitDefaults(unitType, c, unit, kRoot, libDir);
  return unit;
}

template <class F>
nyx::utils::rassert::Error errorOf(F&& f) {
  try {
    f();
  } catch (const nyx::utils::rassert::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no library error thrown";
  return nyx::utils::rassert::Error(0u, "");
}

}  // namespace

TEST(UnitConfigTest, UnitTypeAloneResolvesToNewestModel) {
  Context c = config(R"({"unit_type":"FACE_DETECTOR"})");
  // Given nothing but the type, modification ssyv and version 4 are picked, and the file is the
  // version number plus ".enc" in the modification folder. The picked modification is not written
  // back, and an empty library directory adds no "ONNXRuntime".
  const m::ResolvedUnit unit = m::resolveUnitConfig("FACE_DETECTOR", c, kRoot, "");
  EXPECT_EQ(unit.modification, "ssyv");
  EXPECT_EQ(unit.version, 4);
  EXPECT_EQ(unit.modelFolder, kRoot + "/share/processing_block/face_detector/ssyv/");
  EXPECT_EQ(str(c, "model_path"), kRoot + "/share/processing_block/face_detector/ssyv/4.enc");
  EXPECT_EQ(i64(c, "model_version"), 4);
  EXPECT_FALSE(c.contains("modification"));
  EXPECT_FALSE(c.contains("template_extractor_method"));
  EXPECT_FALSE(c.contains("ONNXRuntime"));
}

TEST(UnitConfigTest, RefusalsCarryCodesAndMessagesAndWriteNothing) {
  struct Case {
    const char* unitType;
    const char* json;
    std::uint32_t code;
    const char* message;
  };
  // Unit types and modifications must match in case: "face_detector" and "FDA" fail although
  // "FACE_DETECTOR" and "fda" exist. Versions outside the listed range fail, such as 0 and -2
  // against 1 to 4. A version of 3.0 is read as 3 and fails against light's 1 to 2.
  const Case cases[] = {
      {"face_detector", R"({"unit_type":"face_detector"})", 0xdb764015u,
       "Assertion 'is_existing_unit_type' failed (Unknown unit type face_detector for "
       "zorb::ProcessingBlock ), error code: 0xdb764015."},
      {"FACE_DETECTOR", R"({"version":0})", 0xc0bd450fu,
       "Assertion 'is_existing_version' failed (Unknown version 0 for ssyv. Select the version "
       "from 1 to 4.), error code: 0xc0bd450f."},
      {"FACE_DETECTOR", R"({"version":-2})", 0xc0bd450fu,
       "Assertion 'is_existing_version' failed (Unknown version -2 for ssyv. Select the version "
       "from 1 to 4.), error code: 0xc0bd450f."},
      {"GENDER_ESTIMATOR", R"({"modification":"light","version":3.0})", 0xc0bd450fu,
       "Assertion 'is_existing_version' failed (Unknown version 3 for light. Select the version "
       "from 1 to 2.), error code: 0xc0bd450f."},
      {"FACE_FITTER", R"({"modification":"FDA"})", 0x18ba1f8eu,
       "Assertion 'is_existing_modification' failed (Unknown modification FDA for FACE_FITTER. "
       "Specify one of the following modifications fda, tddfa_faster, tddfa, mesh, ), error "
       "code: 0x18ba1f8e."},
      {"MATCHER_MODULE", R"({"modification":"1000M"})", 0x18ba1f8eu,
       "Assertion 'is_existing_modification' failed (Unknown modification 1000M for "
       "MATCHER_MODULE. Specify one of the following modifications 1000, 100, 50, 30, 1000m, "
       "100m, 50m, 30m, ), error code: 0x18ba1f8e."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    Context c = config(tc.json);
    const std::string before = contextToJson(c);
    // A library directory is passed, so a write of "ONNXRuntime" would show in the JSON comparison
    // if resolution got that far.
    const auto e = errorOf([&] { m::resolveUnitConfig(tc.unitType, c, kRoot, "/lib/ort/"); });
    EXPECT_EQ(e.code, tc.code);
    EXPECT_EQ(std::string(e.what()), tc.message);
    EXPECT_EQ(contextToJson(c), before);
  }
}

TEST(UnitConfigTest, WronglyTypedValuesFailBeforeAnyWrite) {
  // Each config has one key of the wrong type. A std::runtime_error is expected, and the Context
  // must be unchanged.
  const char* cases[] = {
      R"({"modification":4})",
      R"({"version":"4"})",
      R"({"@sdk_path":1})",
      R"({"ONNXRuntime":{"library_path":7}})",
      R"({"ONNXRuntime":5})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    Context c = config(json);
    const std::string before = contextToJson(c);
    EXPECT_THROW(m::resolveUnitConfig("MATCHER_MODULE", c, kRoot, "/lib/ort/"), std::runtime_error);
    EXPECT_EQ(contextToJson(c), before);
  }
  // A config that is a number rather than an object is refused too.
  Context scalar;
  scalar = std::int64_t{3};
  EXPECT_THROW(m::resolveUnitConfig("FACE_DETECTOR", scalar, kRoot, ""), std::runtime_error);
}

TEST(UnitConfigTest, CallerModelPathStaysButModelVersionIsRewritten) {
  // A caller's model_path is kept, but model_version is replaced by the resolved version, so 9
  // becomes 1.
  Context c = config(
      R"({"modification":"light","version":1,"model_path":"/m/age.enc","model_version":9})");
  const m::ResolvedUnit unit = m::resolveUnitConfig("AGE_ESTIMATOR", c, kRoot, "");
  EXPECT_EQ(unit.version, 1);
  EXPECT_EQ(str(c, "model_path"), "/m/age.enc");
  EXPECT_EQ(i64(c, "model_version"), 1);
}

TEST(UnitConfigTest, RecognitionMethodAndModelPathKinds) {
  Context extractor = config("{}");
  // The extractor's method is "1000_1", modification and version joined by an underscore. Its
  // model path is a folder rather than an .enc file.
  m::resolveUnitConfig("FACE_TEMPLATE_EXTRACTOR", extractor, kRoot, "");
  EXPECT_EQ(str(extractor, "template_extractor_method"), "1000_1");
  EXPECT_EQ(str(extractor, "model_path"),
            kRoot + "/share/processing_block/face_template_extractor/1000/1/");

  // For the matcher the path is a file, 30m/1.enc, and the method is 30m_1.
  Context matcher = config(R"({"modification":"30m"})");
  m::resolveUnitConfig("MATCHER_MODULE", matcher, kRoot, "");
  EXPECT_EQ(str(matcher, "template_extractor_method"), "30m_1");
  EXPECT_EQ(str(matcher, "model_path"), kRoot + "/share/processing_block/matcher_module/30m/1.enc");

  // A caller's method is kept as given.
  Context given = config(R"({"template_extractor_method":"12v50"})");
  m::resolveUnitConfig("TEMPLATE_INDEX", given, kRoot, "");
  EXPECT_EQ(str(given, "template_extractor_method"), "12v50");

  Context other = config("{}");
  m::resolveUnitConfig("AGE_ESTIMATOR", other, kRoot, "");
  EXPECT_FALSE(other.contains("template_extractor_method"));
}

TEST(UnitConfigTest, SdkPathReplacesDataRoot) {
  Context c = config(R"({"@sdk_path":"/sdk"})");
  // "@sdk_path" replaces kRoot as the root of the resolved folder.
  const m::ResolvedUnit unit = complete("PATTERN_DETECTOR", c);
  EXPECT_EQ(unit.sdkRoot, "/sdk");
  EXPECT_EQ(unit.modelFolder, "/sdk/share/processing_block/pattern_detector/one_color/");
  // The pattern detector always uses the mesh fitter model, whatever was written before.
  EXPECT_EQ(str(c, "model_path"), "/sdk/share/processing_block//face_fitter/mesh/1.enc");
}

TEST(UnitConfigTest, OnnxLibraryDirectoryFillsOnlyAnEmptyPath) {
  // The library directory is written only when "ONNXRuntime" is absent or its "library_path" is
  // empty. Other keys such as "use_cuda" are kept, a caller's path is kept, and an empty directory
  // adds nothing.
  Context absent = config("{}");
  m::resolveUnitConfig("FACE_DETECTOR", absent, kRoot, "/opt/lv/lib/");
  EXPECT_EQ(contextToJson(absent.at("ONNXRuntime")), R"({"library_path":"/opt/lv/lib/"})");

  Context emptyPath = config(R"({"ONNXRuntime":{"library_path":"","use_cuda":true}})");
  m::resolveUnitConfig("FACE_DETECTOR", emptyPath, kRoot, "/opt/lv/lib/");
  EXPECT_EQ(str(emptyPath.at("ONNXRuntime"), "library_path"), "/opt/lv/lib/");
  EXPECT_TRUE(emptyPath.at("ONNXRuntime").at("use_cuda").get<bool>());

  Context given = config(R"({"ONNXRuntime":{"library_path":"/mine/"}})");
  m::resolveUnitConfig("FACE_DETECTOR", given, kRoot, "/opt/lv/lib/");
  EXPECT_EQ(str(given.at("ONNXRuntime"), "library_path"), "/mine/");

  Context none = config("{}");
  m::resolveUnitConfig("FACE_DETECTOR", none, kRoot, "");
  EXPECT_FALSE(none.contains("ONNXRuntime"));
}

TEST(UnitConfigTest, LivenessDefaultsByModificationAndVersion) {
  // Version 3 of 2d writes model_version 4 and a 0.56 threshold, while the file path keeps 3.enc.
  Context v3 = config(R"({"modification":"2d","version":3})");
  complete("LIVENESS_ESTIMATOR", v3);
  EXPECT_EQ(i64(v3, "model_version"), 4);
  EXPECT_DOUBLE_EQ(dbl(v3, "confidence_threshold"), 0.56);
  EXPECT_EQ(str(v3, "model_path"), kRoot + "/share/processing_block/liveness_estimator/2d/3.enc");

  // A configured threshold stays, written back as a double.
  Context kept = config(R"({"modification":"2d","version":3,"confidence_threshold":0.7})");
  complete("LIVENESS_ESTIMATOR", kept);
  EXPECT_DOUBLE_EQ(dbl(kept, "confidence_threshold"), 0.7);
  // The integer threshold 1 is written back as the double 1.0, and version 5 gives model_version
  // 6.
  Context integral = config(R"({"modification":"2d","version":5,"confidence_threshold":1})");
  complete("LIVENESS_ESTIMATOR", integral);
  EXPECT_DOUBLE_EQ(dbl(integral, "confidence_threshold"), 1.0);
  EXPECT_EQ(i64(integral, "model_version"), 6);

  // Version 1 of 2d gets a folder key instead, and no threshold.
  Context v1 = config(R"({"modification":"2d","version":1})");
  complete("LIVENESS_ESTIMATOR", v1);
  EXPECT_EQ(str(v1, "models_folder_path"), kRoot + "/share/processing_block/liveness_estimator/2d/1/");
  EXPECT_FALSE(v1.contains("confidence_threshold"));

  // Default modification: the ensemble, version 3.
  Context ensemble = config(R"({"model_path_part_1":"/mine.enc"})");
  // The given part path is overwritten with one in the default version folder 3.
  complete("LIVENESS_ESTIMATOR", ensemble);
  EXPECT_DOUBLE_EQ(dbl(ensemble, "confidence_threshold"), 0.81);
  EXPECT_EQ(i64(ensemble, "model_version"), 3);
  const std::string folder = kRoot + "/share/processing_block/liveness_estimator/2d_ensemble/";
  EXPECT_EQ(str(ensemble, "model_path_part_1"), folder + "3/part1.enc");
  EXPECT_EQ(str(ensemble, "model_path_part_2"), folder + "3/part2.enc");

  // heavy writes model_version 2, but its part paths are in folder 1.
  Context heavy = config(R"({"modification":"2d_ensemble_heavy"})");
  complete("LIVENESS_ESTIMATOR", heavy);
  EXPECT_EQ(i64(heavy, "model_version"), 2);
  EXPECT_DOUBLE_EQ(dbl(heavy, "confidence_threshold"), 0.58);
  EXPECT_EQ(str(heavy, "model_path_part_1"),
            kRoot + "/share/processing_block/liveness_estimator/2d_ensemble_heavy/1/part1.enc");

  Context light = config(R"({"modification":"2d_light"})");
  complete("LIVENESS_ESTIMATOR", light);
  EXPECT_EQ(i64(light, "model_version"), 3);
  EXPECT_DOUBLE_EQ(dbl(light, "confidence_threshold"), 0.52);

  // 2d_additional_check writes model_version 2 and no threshold.
  Context check = config(R"({"modification":"2d_additional_check"})");
  complete("LIVENESS_ESTIMATOR", check);
  EXPECT_EQ(i64(check, "model_version"), 2);
  EXPECT_FALSE(check.contains("confidence_threshold"));
}

TEST(UnitConfigTest, FitterModelVersionsAreRemapped) {
  // model_version follows the modification: mesh 1, tddfa and tddfa_faster 2, fda 3.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"mesh", 1}, {"tddfa", 2}, {"tddfa_faster", 2}, {"fda", 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.first);
    Context c = config(std::string(R"({"modification":")") + tc.first + "\"}");
    complete("FACE_FITTER", c);
    EXPECT_EQ(i64(c, "model_version"), tc.second);
  }
}

TEST(UnitConfigTest, FaceDetectorDefaultsByModification) {
  // The given part path is overwritten. uld parts sit in folder 1, and precision_level 1 is added.
  Context uld = config(R"({"modification":"uld","model_path_part_1":"/mine.enc"})");
  complete("FACE_DETECTOR", uld);
  const std::string folder = kRoot + "/share/processing_block/face_detector/uld/1/";
  EXPECT_EQ(str(uld, "model_path_part_1"), folder + "part1.enc");
  EXPECT_EQ(str(uld, "model_path_part_3"), folder + "part3.enc");
  EXPECT_EQ(i64(uld, "precision_level"), 1);

  // blf_front adds a 0.5 confidence threshold and keeps the given iou of 0.4. blf_back adds
  // neither, and plain writes model_version 3.
  Context front = config(R"({"modification":"blf_front","iou_threshold":0.4})");
  complete("FACE_DETECTOR", front);
  EXPECT_DOUBLE_EQ(dbl(front, "confidence_threshold"), 0.5);
  EXPECT_DOUBLE_EQ(dbl(front, "iou_threshold"), 0.4);

  Context back = config(R"({"modification":"blf_back"})");
  complete("FACE_DETECTOR", back);
  EXPECT_FALSE(back.contains("confidence_threshold"));
  EXPECT_FALSE(back.contains("iou_threshold"));

  Context plain = config(R"({"modification":"plain"})");
  complete("FACE_DETECTOR", plain);
  EXPECT_EQ(i64(plain, "model_version"), 3);
}

TEST(UnitConfigTest, CascadeElementsAreResolvedAsFaceDetectors) {
  // Each "face_detectors" element is resolved like a standalone face detector. An empty element
  // gets ssyv 4 and the library directory, and a blf_front element gets its 0.5 threshold.
  Context c = config(
      R"({"modification":"cascade","face_detectors":[{},{"modification":"blf_front"}]})");
  complete("FACE_DETECTOR", c, "/opt/lv/lib/");
  const Context& first = c.at("face_detectors")[0];
  EXPECT_EQ(str(first, "model_path"), kRoot + "/share/processing_block/face_detector/ssyv/4.enc");
  EXPECT_EQ(i64(first, "model_version"), 4);
  EXPECT_EQ(str(first.at("ONNXRuntime"), "library_path"), "/opt/lv/lib/");
  const Context& second = c.at("face_detectors")[1];
  EXPECT_DOUBLE_EQ(dbl(second, "confidence_threshold"), 0.5);

  // An unknown modification inside an element is refused with the same code as at the top level.
  Context bad = config(R"({"modification":"cascade","face_detectors":[{"modification":"x"}]})");
  EXPECT_EQ(errorOf([&] { complete("FACE_DETECTOR", bad); }).code, 0x18ba1f8eu);

  // A cascade without "face_detectors" throws std::out_of_range.
  Context missing = config(R"({"modification":"cascade"})");
  EXPECT_THROW(complete("FACE_DETECTOR", missing), std::out_of_range);
}

TEST(UnitConfigTest, QualityAndPoseSettings) {
  // The default quality unit gets model_version 2 and "sdk_path" set to kRoot. A caller's
  // "sdk_path" is kept, and estimation writes none.
  Context icao = config("{}");
  complete("QUALITY_ASSESSMENT_ESTIMATOR", icao);
  EXPECT_EQ(i64(icao, "model_version"), 2);
  EXPECT_EQ(str(icao, "sdk_path"), kRoot);
  Context own = config(R"({"version":1,"sdk_path":"/elsewhere"})");
  complete("QUALITY_ASSESSMENT_ESTIMATOR", own);
  EXPECT_EQ(str(own, "sdk_path"), "/elsewhere");
  Context estimation = config(R"({"modification":"estimation"})");
  complete("QUALITY_ASSESSMENT_ESTIMATOR", estimation);
  EXPECT_FALSE(estimation.contains("sdk_path"));

  // The pose label map defaults to a file in the heavy folder; a caller's label map is kept.
  Context pose = config("{}");
  complete("HUMAN_POSE_ESTIMATOR", pose);
  EXPECT_EQ(str(pose, "label_map"),
            kRoot + "/share/processing_block/human_pose_estimator/heavy/label_map_keypoints.txt");
  Context poseOwn = config(R"({"label_map":"/l.txt"})");
  complete("HUMAN_POSE_ESTIMATOR", poseOwn);
  EXPECT_EQ(str(poseOwn, "label_map"), "/l.txt");
}

TEST(UnitConfigTest, MissingModelMessageHints) {
  // Version 1 of ssyv gets the hint about outdated models, and version 4 the hint to reinstall the
  // latest ones. For the liveness unit's 2d version 1, the legacy notice is given, with the
  // download sentence only when a non-empty address is passed.
  EXPECT_EQ(m::missingModelMessage("FACE_DETECTOR", "ssyv", 1),
            "Can't find model file for unit_type: FACE_DETECTOR with modification: ssyv and "
            "version: 1\nMake sure that Base models from Outdated models component was selected "
            "when installing the distribution\n");
  EXPECT_EQ(m::missingModelMessage("FACE_DETECTOR", "ssyv", 4),
            "Can't find model file for unit_type: FACE_DETECTOR with modification: ssyv and "
            "version: 4\nPlease reinstall Base models from Latest models component\n");
  EXPECT_EQ(m::missingModelMessage("LIVENESS_ESTIMATOR", "2d", 1, "https://models.example/legacy"),
            "Can't find model file for unit_type: LIVENESS_ESTIMATOR with modification: 2d and "
            "version: 1\nThis model is legacy and we do not recommend using it. However you can "
            "download legacy models here: https://models.example/legacy\n");
  EXPECT_EQ(m::missingModelMessage("LIVENESS_ESTIMATOR", "2d", 1, ""),
            "Can't find model file for unit_type: LIVENESS_ESTIMATOR with modification: 2d and "
            "version: 1\nThis model is legacy and we do not recommend using it.\n");
  // The default build names no address.
  EXPECT_EQ(m::legacyModelsAddress, "");
  // The three-argument form gives the same text as passing an empty address.
  EXPECT_EQ(m::missingModelMessage("LIVENESS_ESTIMATOR", "2d", 1), m::missingModelMessage("LIVENESS_ESTIMATOR", "2d", 1, ""));
}
