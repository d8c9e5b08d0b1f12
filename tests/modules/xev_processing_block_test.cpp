/*
 * Tests the xev ProcessingBlock front end. It reads unit_type from the caller's configuration,
 * resolves modification and version, writes paths and settings into a configuration of its own
 * while leaving the caller's untouched, and passes that to the maker for the matched block class.
 * RecordingMakers replaces the maker of every class in the unit table with one that records the
 * class and configuration it received and returns a ScriptedBlock, so tests can inspect what the
 * factory wrote without real models. Request-time behaviour is driven through ScriptedBlock and
 * GateBlock: conversion of thrown exceptions, restoring the request after a failed run, and
 * refusing a second concurrent call on one object.
 */
#include "modules/xev_processing_block.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "data/context.hpp"
#include "data/context_json.hpp"
#include "inference/adapter_onnx.hpp"
#include "modules/unit_config.hpp"
#include "modules/unit_factory.hpp"
#include "support/error_capture.hpp"
#include "utils/api_object.hpp"
#include "utils/error.hpp"

namespace m = nyx::modules;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::contextFromJson;
using nyx::data::contextToJson;
using nyx::data::context::v2::Context;
using FrontEnd = zorb::lumivex::xev::ProcessingBlock;

namespace {

// The root does not exist, so a model file is never found. The front end joins it with the models
// directory as plain text, which is why every expected path is built from kModels.
const std::string kRoot = "/nonexistent/lv/conf/../../";
const std::string kModels = kRoot + "/share/processing_block/";

// Every block class the unit table names.
const char* const kBlockClasses[] = {
    "nyx::modules::BodyDetectionModule",
    "nyx::modules::UldCNNDetectorModule",
    "nyx::modules::FaceDetectionModule",
    "nyx::modules::BLFDetectionModule",
    "nyx::modules::CascadeDetectionModule",
    "nyx::modules::FakeDetectorSingleFaceModule",
    "nyx::modules::EmotionsEstimationModule",
    "nyx::modules::FitterModule",
    "nyx::modules::AgeEstimationModule",
    "nyx::modules::GenderEstimationModule",
    "nyx::modules::MaskEstimationModule",
    "nyx::modules::GlassesEstimationModule",
    "nyx::modules::EyeOpenessEstimationModule",
    "nyx::modules::FaceRecognizerModule",
    "nyx::modules::MatcherModule",
    "nyx::modules::TemplateIndexModule2",
    "nyx::modules::VerificationModule",
    "nyx::modules::LivenessPadPipeline",
    "nyx::modules::PadEstimationModule",
    "nyx::modules::LivenessEnsembleModule",
    "zorb::lumivex::xev::LivenessEstimator",
    "nyx::modules::PatternDetectionModule",
    "nyx::modules::ObjectDetectionYOLOXLModule",
    "zorb::lumivex::xev::QualityAssessmentEstimator",
    "zorb::lumivex::xev::QualityIcaoEstimator",
    "nyx::modules::TotalQualityFaceEstimationModule",
    "nyx::modules::HpeResnetV1DModule",
};

// Test-only block: "throw" in the request picks a failure
// ("library", "runtime", "range", "api", "int"); otherwise it marks the
// request with "ran". Counts live instances.
class ScriptedBlock : public m::ProcessingBlock {
 public:
  // Counting live instances lets tests check that blocks are destroyed when the front end is reset
  // or construction fails part way.
  explicit ScriptedBlock(std::atomic<int>* live) : live_(live) { ++*live_; }
  ~ScriptedBlock() override { --*live_; }

  void process(Context& request) override {
    // "throw" is optional. When it is absent, mode is empty and the block only marks the request
    // with "ran".
    const std::string mode =
        nyx::data::context::v2::getContextValue<std::string>(request, "throw", "");
    if (mode == "library")
      throw nyx::utils::rassert::Error(0x1a2b3c4d, "Error 'block failed', error code: 0x1a2b3c4d.");
    if (mode == "runtime") throw std::runtime_error("runtime failure");
    if (mode == "range") throw std::out_of_range("range failure");
    if (mode == "api") throw zorb::lumivex::apiException(0x0badc0de, "api failure text");
    // A thrown value of no exception type, used to exercise the front end's catch-all conversion.
    if (mode == "int") throw 42;
    request["ran"] = true;
    // The block changes the request before throwing, so a test can check that the front end puts
    // the request back as it was.
    if (mode == "after_writing") {
      request.erase("image");
      request["objects"][0]["age"] = 30L;
      throw std::runtime_error("failed after writing");
    }
  }

 private:
  std::atomic<int>* live_;
};

// Stands in for every block class: records the class and the configuration it
// was given, and builds a ScriptedBlock. "test_fail" in the configuration
// makes construction fail instead, as a block that cannot load its model
// would ("open" opens "model_path" like a block reading its model).
class RecordingMakers {
 public:
  // scopes holds one ScopedBlockMaker per class, so all replacements end when the fixture is
  // destroyed. The lambdas capture this, so the object must outlive every construction they serve.
  RecordingMakers() {
    for (const char* name : kBlockClasses) {
      const std::string className = name;
      scopes.push_back(std::make_unique<m::ScopedBlockMaker>(
          className, [this, className](Context& config) { return make(className, config); }));
    }
  }

  std::vector<std::string> classes;
  std::vector<Context> configs;
  std::atomic<int> live{0};

 private:
  std::unique_ptr<m::ProcessingBlock> make(const std::string& className, Context& config) {
    classes.push_back(className);
    // The configuration is stored before any failure is raised, so tests can inspect the settings
    // even when construction fails.
    configs.push_back(config);
    const std::string fail =
        nyx::data::context::v2::getContextValue<std::string>(config, "test_fail", "");
    if (fail == "open") {
      // The file is really opened, and under kRoot this never succeeds, which reproduces a missing
      // model file.
      const std::string path = config.at("model_path").get<std::string>();
      std::ifstream model(path, std::ios::binary);
      if (!model) throw std::runtime_error("Cannot open model file " + path);
    }
    if (fail == "runtime") throw std::runtime_error("model header damaged");
    // std::system_error is used so the front end's handling of its composed what() text can be
    // checked.
    if (fail == "system")
      throw std::system_error(std::make_error_code(std::errc::io_error), "read failed");
    if (fail == "library")
      throw nyx::utils::rassert::Error(0x0c0ffee0, "Error 'bad model', error code: 0x0c0ffee0.");
    if (fail == "range") throw std::out_of_range("model index");
    if (fail == "api") throw zorb::lumivex::apiException(0x0a0a0a0a, "api refusal");
    // Every block shares the fixture's live counter.
    return std::make_unique<ScriptedBlock>(&live);
  }

  std::vector<std::unique_ptr<m::ScopedBlockMaker>> scopes;
};

Context config(const std::string& json) { return contextFromJson(json); }

// Returns the JSON text of one key, so expected values are written as JSON literals, with strings
// in quotes.
std::string json(const Context& c, const char* key) { return contextToJson(c.at(key)); }

// The apiException a call throws ("<none>" message when it throws none).
zorb::lumivex::apiException apiErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const zorb::lumivex::apiException& e) {
    return e;
  }
  return zorb::lumivex::apiException(0, "<none>");
}

class FrontEndTest : public ::testing::Test {
 protected:
  // Each test gets fresh makers, so the recorded classes and configurations and the live count
  // start empty.
  RecordingMakers makers;
};

}  // namespace

TEST_F(FrontEndTest, UnitTypeAloneBuildsTheNewestFaceDetector) {
  const Context caller = config(R"({"unit_type":"FACE_DETECTOR"})");
  auto block = std::make_unique<FrontEnd>(caller, kRoot);
  EXPECT_EQ(block->unitType(), "FACE_DETECTOR");
  // With only unit_type given, the default modification ssyv and its highest version 4 are chosen,
  // which gives the path face_detector/ssyv/4.enc.
  ASSERT_EQ(makers.classes, std::vector<std::string>{"nyx::modules::FaceDetectionModule"});
  const Context& built = makers.configs[0];
  EXPECT_EQ(built.at("model_path").get<std::string>(), kModels + "face_detector/ssyv/4.enc");
  EXPECT_EQ(built.at("model_version").get<std::int64_t>(), 4);
  // The front end leaves the caller's configuration unchanged.
  EXPECT_EQ(contextToJson(caller), R"({"unit_type":"FACE_DETECTOR"})");
  EXPECT_EQ(makers.live, 1);
  Context request = config("{}");
  block->process(request);
  EXPECT_TRUE(request.at("ran").get<bool>());
  // Destroying the front end destroys its block, which brings the live count back to zero.
  block.reset();
  EXPECT_EQ(makers.live, 0);
}

// The row's block gets the settings the factory wrote; the caller's
// configuration stays as it was.
TEST_F(FrontEndTest, EachRowBuildsItsBlockWithItsSettings) {
  struct Case {
    const char* config;
    const char* blockClass;
    // Each setting is compared as JSON text.
    std::vector<std::pair<const char*, std::string>> settings;  // key -> JSON text
  };
  // The model_version the factory writes need not equal the requested version: 2d version 3 gets
  // model_version 4. confidence_threshold defaults to 0.56 unless the caller gives one. 2d version
  // 1 gets a models folder, and multi-file models get numbered part paths. For PATTERN_DETECTOR,
  // "@sdk_path" sets the root and the caller's model_path is replaced.
  // QUALITY_ASSESSMENT_ESTIMATOR defaults to QualityIcaoEstimator and gets
  // QualityAssessmentEstimator at version 1. label_map passes through unchanged.
  const Case cases[] = {
      {R"({"unit_type":"LIVENESS_ESTIMATOR","modification":"2d","version":3})",
       "nyx::modules::PadEstimationModule",
       {{"model_version", "4"}, {"confidence_threshold", "0.56"}}},
      {R"({"unit_type":"LIVENESS_ESTIMATOR","modification":"2d","version":3,"confidence_threshold":0.7})",
       "nyx::modules::PadEstimationModule",
       {{"model_version", "4"}, {"confidence_threshold", "0.7"}}},
      {R"({"unit_type":"LIVENESS_ESTIMATOR","modification":"2d","version":1})",
       "nyx::modules::LivenessPadPipeline",
       {{"models_folder_path", "\"" + kModels + "liveness_estimator/2d/1/\""}}},
      {R"({"unit_type":"LIVENESS_ESTIMATOR","modification":"2d_additional_check"})",
       "zorb::lumivex::xev::LivenessEstimator",
       {{"model_version", "2"}}},
      {R"({"unit_type":"LIVENESS_ESTIMATOR","modification":"2d_ensemble_heavy"})",
       "nyx::modules::LivenessEnsembleModule",
       {{"model_version", "2"},
        {"model_path_part_2",
         "\"" + kModels + "liveness_estimator/2d_ensemble_heavy/1/part2.enc\""}}},
      {R"({"unit_type":"FACE_FITTER","modification":"tddfa_faster"})",
       "nyx::modules::FitterModule",
       {{"model_version", "2"}}},
      {R"({"unit_type":"FACE_DETECTOR","modification":"uld"})",
       "nyx::modules::UldCNNDetectorModule",
       {{"precision_level", "1"},
        {"model_path_part_3", "\"" + kModels + "face_detector/uld/1/part3.enc\""}}},
      {R"({"unit_type":"FACE_DETECTOR","modification":"blf_front"})",
       "nyx::modules::BLFDetectionModule",
       {{"confidence_threshold", "0.5"}, {"iou_threshold", "0.3"}}},
      {R"({"unit_type":"FACE_DETECTOR","modification":"plain"})",
       "nyx::modules::FakeDetectorSingleFaceModule",
       {{"model_version", "3"}}},
      {R"({"unit_type":"PATTERN_DETECTOR","model_path":"/mine.enc","@sdk_path":"/sdk"})",
       "nyx::modules::PatternDetectionModule",
       {{"model_path", R"("/sdk/share/processing_block//face_fitter/mesh/1.enc")"}}},
      {R"({"unit_type":"QUALITY_ASSESSMENT_ESTIMATOR"})",
       "zorb::lumivex::xev::QualityIcaoEstimator",
       {{"sdk_path", "\"" + kRoot + "\""}}},
      {R"({"unit_type":"QUALITY_ASSESSMENT_ESTIMATOR","version":1})",
       "zorb::lumivex::xev::QualityAssessmentEstimator",
       {{"sdk_path", "\"" + kRoot + "\""}}},
      {R"({"unit_type":"QUALITY_ASSESSMENT_ESTIMATOR","modification":"estimation"})",
       "nyx::modules::TotalQualityFaceEstimationModule",
       {{"model_version", "1"}}},
      {R"({"unit_type":"HUMAN_POSE_ESTIMATOR","label_map":"/l.txt"})",
       "nyx::modules::HpeResnetV1DModule",
       {{"label_map", R"("/l.txt")"}}},
      {R"({"unit_type":"FACE_TEMPLATE_EXTRACTOR","modification":"50m"})",
       "nyx::modules::FaceRecognizerModule",
       {{"template_extractor_method", R"("50m_1")"},
        {"model_path", "\"" + kModels + "face_template_extractor/50m/1/\""}}},
      {R"({"unit_type":"OBJECT_DETECTOR"})",
       "nyx::modules::ObjectDetectionYOLOXLModule",
       {{"model_path", "\"" + kModels + "object_detector/ssyx/1.enc\""}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config);
    // makers is shared across the loop, so its records are cleared before each case, and each case
    // must build exactly one block.
    makers.classes.clear();
    makers.configs.clear();
    const Context caller = config(tc.config);
    const std::string before = contextToJson(caller);
    FrontEnd block(caller, kRoot);
    // The caller's configuration is compared as JSON text before and after, so any write into it
    // fails the case.
    EXPECT_EQ(contextToJson(caller), before);
    ASSERT_EQ(makers.classes, std::vector<std::string>{tc.blockClass});
    for (const auto& setting : tc.settings)
      EXPECT_EQ(json(makers.configs[0], setting.first), setting.second) << setting.first;
  }
}

TEST_F(FrontEndTest, OnnxLibraryDirectoryReachesTheBlock) {
  // The library directory is global, so its previous value is saved here and set back after
  // construction, before the checks.
  const std::string previous = nyx::cnn::onnxLibraryDirectory();
  nyx::cnn::setOnnxLibraryDirectory("/opt/lv/lib/liblumivex.so");
  const Context caller = config(R"({"unit_type":"AGE_ESTIMATOR"})");
  FrontEnd block(caller, kRoot);
  nyx::cnn::setOnnxLibraryDirectory(previous.empty() ? std::string() : previous + "liblumivex.so");
  // Setting the file path "/opt/lv/lib/liblumivex.so" yields the directory "/opt/lv/lib/". That is
  // why the restore above appends the file name to the saved directory.
  EXPECT_EQ(json(makers.configs.at(0), "ONNXRuntime"), R"({"library_path":"/opt/lv/lib/"})");
  // The ONNXRuntime setting goes only into the block's configuration, never into the caller's.
  EXPECT_FALSE(caller.contains("ONNXRuntime"));
}

TEST_F(FrontEndTest, CascadeElementsAreResolvedBeforeTheBlockIsBuilt) {
  const Context caller = config(R"({"unit_type":"FACE_DETECTOR","modification":"cascade",)"
                                R"("face_detectors":[{},{"modification":"uld","version":1}]})");
  FrontEnd block(caller, kRoot);
  ASSERT_EQ(makers.classes, std::vector<std::string>{"nyx::modules::CascadeDetectionModule"});
  const Context& detectors = makers.configs[0].at("face_detectors");
  // Each face_detectors element is resolved as its own face detector. The empty element gets the
  // default ssyv version 4 file, and the uld element gets its part paths and precision level. Only
  // the cascade class itself is built by a maker.
  EXPECT_EQ(json(detectors[0], "model_path"), "\"" + kModels + "face_detector/ssyv/4.enc\"");
  EXPECT_EQ(json(detectors[0], "model_version"), "4");
  EXPECT_EQ(json(detectors[1], "model_path_part_1"),
            "\"" + kModels + "face_detector/uld/1/part1.enc\"");
  EXPECT_EQ(json(detectors[1], "precision_level"), "1");
  EXPECT_EQ(contextToJson(caller.at("face_detectors")),
            R"([{},{"modification":"uld","version":1}])");

  // An element with a modification face detectors do not have stops the
  // construction before any block is built.
  makers.classes.clear();
  const Context bad = config(
      R"({"unit_type":"FACE_DETECTOR","modification":"cascade","face_detectors":[{"modification":"ssyx"}]})");
  // "ssyx" is a modification under OBJECT_DETECTOR but not under FACE_DETECTOR, so this element
  // fails with the unknown-modification code.
  EXPECT_EQ(codeOf([&] { FrontEnd b(bad, kRoot); }), 0x18ba1f8eu);
  EXPECT_TRUE(makers.classes.empty());
  // The live count is 1 because the first front end's block is still alive.
  EXPECT_EQ(makers.live, 1);  // the first front end's block only
}

TEST_F(FrontEndTest, ConfigurationRefusals) {
  struct Case {
    const char* config;
    std::uint32_t code;
    const char* message;
  };
  // Unit type and modification names are both case-sensitive, and version 0 falls below the range
  // 1 to 4. The messages list the valid choices, so adding a face detector modification changes
  // the expected text.
  const Case cases[] = {
      {R"({"unit_type":"face_detector"})", 0xdb764015u,
       "Assertion 'is_existing_unit_type' failed (Unknown unit type face_detector for "
       "zorb::ProcessingBlock ), error code: 0xdb764015."},
      {R"({"unit_type":"FACE_DETECTOR","version":0})", 0xc0bd450fu,
       "Assertion 'is_existing_version' failed (Unknown version 0 for ssyv. Select the version "
       "from 1 to 4.), error code: 0xc0bd450f."},
      {R"({"unit_type":"FACE_DETECTOR","modification":"SSYV"})", 0x18ba1f8eu,
       "Assertion 'is_existing_modification' failed (Unknown modification SSYV for FACE_DETECTOR. "
       "Specify one of the following modifications ssyv, ssyv_light, uld, blf_front, blf_back, "
       "cascade, plain, ), error code: 0x18ba1f8e."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config);
    const Context caller = config(tc.config);
    EXPECT_EQ(codeOf([&] { FrontEnd b(caller, kRoot); }), tc.code);
    EXPECT_EQ(messageOf([&] { FrontEnd b(caller, kRoot); }), tc.message);
  }
  // None of these refusals reached a maker.
  EXPECT_TRUE(makers.classes.empty());
}

TEST_F(FrontEndTest, UnitTypeIsReadWithTheContextsOwnErrors) {
  // unit_type is read with the Context's own accessors, so their errors come through unchanged. A
  // missing key in an object gives out_of_range "map::at", a scalar or empty Context gives
  // "Context has no item unit_type", and a number in place of text gives a runtime_error.
  const Context noUnit = config(R"({"modification":"ssyv"})");
  EXPECT_THROW({ FrontEnd b(noUnit, kRoot); }, std::out_of_range);
  EXPECT_EQ(messageOf([&] { FrontEnd b(noUnit, kRoot); }), "map::at");

  Context scalar;
  scalar = std::int64_t{7};
  EXPECT_EQ(messageOf([&] { FrontEnd b(scalar, kRoot); }), "Context has no item unit_type");
  EXPECT_EQ(messageOf([&] { FrontEnd b(Context(), kRoot); }), "Context has no item unit_type");

  const Context notText = config(R"({"unit_type":3})");
  EXPECT_THROW({ FrontEnd b(notText, kRoot); }, std::runtime_error);
  EXPECT_TRUE(makers.classes.empty());
}

TEST_F(FrontEndTest, MissingModelNamesTheComponentToInstallAndKeepsTheCause) {
  const std::string outdated =
      "Make sure that Base models from Outdated models component was selected when installing "
      "the distribution\n";
  const std::string latest = "Please reinstall Base models from Latest models component\n";
  struct Case {
    const char* config;
    std::string expected;
  };
  // When a standard runtime or system error escapes a block's construction, the front end throws a
  // plain runtime_error. It names the unit, modification and version, adds advice chosen by model
  // list, and ends with the original text. ssyv version 1 is an outdated record, so the advice
  // points to the outdated component. Version 4 gets the reinstall advice instead.
  // LIVENESS_ESTIMATOR 2d version 1 is legacy, and its message adds the download text only when
  // legacyModelsAddress is non-empty.
  const Case cases[] = {
      {R"({"unit_type":"FACE_DETECTOR","version":1,"test_fail":"open"})",
       "Can't find model file for unit_type: FACE_DETECTOR with modification: ssyv and version: "
       "1\n" +
           outdated + "Cannot open model file " + kModels + "face_detector/ssyv/1.enc"},
      {R"({"unit_type":"FACE_DETECTOR","test_fail":"open"})",
       "Can't find model file for unit_type: FACE_DETECTOR with modification: ssyv and version: "
       "4\n" +
           latest + "Cannot open model file " + kModels + "face_detector/ssyv/4.enc"},
      {R"({"unit_type":"LIVENESS_ESTIMATOR","modification":"2d","version":1,"test_fail":"runtime"})",
       "Can't find model file for unit_type: LIVENESS_ESTIMATOR with modification: 2d and "
       "version: 1\nThis model is legacy and we do not recommend using it." +
           (m::legacyModelsAddress.empty()
                ? std::string()
                : " However you can download legacy models here: " + m::legacyModelsAddress) +
           "\nmodel header damaged"},
      {R"({"unit_type":"GENDER_ESTIMATOR","version":2,"test_fail":"system"})",
       "Can't find model file for unit_type: GENDER_ESTIMATOR with modification: heavy and "
       "version: 2\n" +
           outdated + "read failed: " + std::make_error_code(std::errc::io_error).message()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config);
    const Context caller = config(tc.config);
    try {
      FrontEnd b(caller, kRoot);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      // The typeid check requires exactly runtime_error, not a subclass such as system_error.
      EXPECT_EQ(typeid(e), typeid(std::runtime_error));
      EXPECT_EQ(std::string(e.what()), tc.expected);
    }
  }
  // A value of the wrong type read by the factory itself is reported the same way.
  const Context badThreshold = config(
      R"({"unit_type":"LIVENESS_ESTIMATOR","modification":"2d","version":2,"confidence_threshold":"high"})");
  // A confidence_threshold of "high" fails when the factory reads it as a number. That failure
  // gets the same wrapping, so only the prefix is checked.
  EXPECT_EQ(messageOf([&] { FrontEnd b(badThreshold, kRoot); })
                .rfind("Can't find model file for unit_type: LIVENESS_ESTIMATOR with modification: "
                       "2d and version: 2\n" +
                           outdated,
                       0),
            0u);
  // No block survived any of the failed constructions.
  EXPECT_EQ(makers.live, 0);
}

TEST_F(FrontEndTest, OtherConstructionFailuresPassUnchanged) {
  const Context library = config(R"({"unit_type":"MASK_ESTIMATOR","test_fail":"library"})");
  // Library errors, out_of_range and apiException from a maker keep their own type, code and
  // message. Only the failures checked above are wrapped as a missing model.
  EXPECT_EQ(codeOf([&] { FrontEnd b(library, kRoot); }), 0x0c0ffee0u);
  EXPECT_EQ(messageOf([&] { FrontEnd b(library, kRoot); }),
            "Error 'bad model', error code: 0x0c0ffee0.");

  const Context range = config(R"({"unit_type":"MASK_ESTIMATOR","test_fail":"range"})");
  EXPECT_THROW({ FrontEnd b(range, kRoot); }, std::out_of_range);
  EXPECT_EQ(messageOf([&] { FrontEnd b(range, kRoot); }), "model index");

  const Context api = config(R"({"unit_type":"MASK_ESTIMATOR","test_fail":"api"})");
  const auto e = apiErrorOf([&] { FrontEnd b(api, kRoot); });
  EXPECT_EQ(e.code, 0x0a0a0a0au);
  EXPECT_EQ(e.message, "api refusal");

  // The cascade's own lookup of its elements is not a missing model either.
  const Context cascade = config(R"({"unit_type":"FACE_DETECTOR","modification":"cascade"})");
  // Without face_detectors, the cascade's lookup throws out_of_range, which is passed on
  // unwrapped.
  EXPECT_THROW({ FrontEnd b(cascade, kRoot); }, std::out_of_range);
  EXPECT_EQ(makers.live, 0);
}

TEST_F(FrontEndTest, UnitWhoseBlockIsNotBuiltFailsWithACode) {
  const m::ScopedBlockMaker hidden("nyx::modules::EmotionsEstimationModule", nullptr);
  const Context caller = config(R"({"unit_type":"EMOTION_ESTIMATOR"})");
  // A null maker hides the class. The front end reports the block class, unit type and
  // modification, using the same code the factory test expects.
  EXPECT_EQ(codeOf([&] { FrontEnd b(caller, kRoot); }), 0x6b1e0c57u);
  EXPECT_EQ(messageOf([&] { FrontEnd b(caller, kRoot); }),
            "Error 'The block nyx::modules::EmotionsEstimationModule for unit_type: "
            "EMOTION_ESTIMATOR with modification: heavy is not available in this build', error "
            "code: 0x6b1e0c57.");
  EXPECT_TRUE(makers.classes.empty());
}

TEST_F(FrontEndTest, BlockFailuresAreConvertedAndLeaveTheFlagClear) {
  FrontEnd block(config(R"({"unit_type":"EYE_OPENNESS_ESTIMATOR"})"), kRoot);
  struct Case {
    const char* mode;
    const char* message;
  };
  const Case asRuntimeError[] = {
      {"library", "Error 'block failed', error code: 0x1a2b3c4d."},
      {"runtime", "runtime failure"},
      {"range", "range failure"},
      {"api", "api failure text"},
  };
  // Library errors, runtime and range errors and apiException all leave process as a plain
  // runtime_error carrying the original text.
  for (const auto& tc : asRuntimeError) {
    SCOPED_TRACE(tc.mode);
    Context request;
    request["throw"] = tc.mode;
    try {
      block.process(request);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(typeid(e), typeid(std::runtime_error));
      EXPECT_EQ(std::string(e.what()), tc.message);
    }
    Context next = config("{}");
    // Running a plain request after each failure shows that the front end's busy state is cleared
    // on every failure path.
    block.process(next);
    EXPECT_TRUE(next.at("ran").get<bool>());
  }
  Context request;
  request["throw"] = "int";
  const auto e = apiErrorOf([&] { block.process(request); });
  // A thrown int carries no text, so it becomes an apiException with a fixed wrap code.
  EXPECT_EQ(e.code, 0x5f356979u);
  EXPECT_EQ(e.message, "Error: '...' exception, wrap code: 0x5f356979");
  Context next = config("{}");
  block.process(next);
  EXPECT_TRUE(next.at("ran").get<bool>());
}

TEST_F(FrontEndTest, FailedBlockGivesTheCallerItsContextBack) {
  // A block on no base of the library: the front end restores the request.
  FrontEnd block(config(R"({"unit_type":"EYE_OPENNESS_ESTIMATOR"})"), kRoot);
  Context request = config(R"({"image":{"format":"NDARRAY"},"objects":[{"id":0}]})");
  request["throw"] = std::string("after_writing");
  const Context before(request);
  EXPECT_EQ(messageOf([&] { block.process(request); }), "failed after writing");
  // The block erased "image" and changed "objects" before throwing, yet the request equals the
  // copy taken beforehand.
  EXPECT_TRUE(request == before);
}

namespace {

// Holds its first run until released, so a second caller meets a busy block.
class GateBlock : public m::ProcessingBlock {
 public:
  void process(Context& request) override {
    // Only the first call waits. It signals entered and then blocks until release, so the test
    // knows the block is inside process when the second call arrives.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      release.get_future().wait();
    }
    request["ran"] = true;
  }
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> release;
};

}  // namespace

TEST(FrontEndConcurrencyTest, SecondConcurrentCallIsRefusedAtOnce) {
  GateBlock* gate = nullptr;
  // The maker keeps a raw pointer to the block it builds. The pointer stays valid while the front
  // end owns that block.
  const m::ScopedBlockMaker maker("nyx::modules::FaceDetectionModule", [&gate](Context&) {
    auto block = std::make_unique<GateBlock>();
    gate = block.get();
    return block;
  });
  FrontEnd block(config(R"({"unit_type":"FACE_DETECTOR"})"), kRoot);
  ASSERT_NE(gate, nullptr);

  Context first = config("{}");
  std::thread runner([&] { block.process(first); });
  // Waiting on entered guarantees the first call holds the block before the second call starts.
  gate->entered.get_future().wait();
  Context second = config("{}");
  const auto busy = [&] { block.process(second); };
  // The second call is refused at once with an assertion error rather than waiting for the first.
  EXPECT_EQ(codeOf(busy), 0xff837ac1u);
  EXPECT_EQ(messageOf(busy),
            "Assertion 'success' failed (ProcessingBlock FACE_DETECTOR can't be run in two "
            "threads by the same object in the same time. ), error code: 0xff837ac1.");
  EXPECT_FALSE(second.contains("ran"));
  gate->release.set_value();
  // The first call is released and joined before its result is read.
  runner.join();
  EXPECT_TRUE(first.at("ran").get<bool>());

  Context third = config("{}");
  block.process(third);
  EXPECT_TRUE(third.at("ran").get<bool>());
  // Only two calls reached the block: the first and the third.
  EXPECT_EQ(gate->calls, 2);  // the refused call never reached the block
}

TEST_F(FrontEndTest, DescribeIsTheSharedSelfDescription) {
  FrontEnd block(config(R"({"unit_type":"GLASSES_ESTIMATOR","modification":"sunglasses"})"), kRoot);
  const Context description = block.describe();
  // The description carries the literal "_type" and "_modification" rather than this block's
  // sunglasses values, plus a 36-character id.
  EXPECT_EQ(json(description, "type"), R"("_type")");
  EXPECT_EQ(json(description, "modification"), R"("_modification")");
  EXPECT_EQ(description.at("id").get<std::string>().size(), 36u);
}
