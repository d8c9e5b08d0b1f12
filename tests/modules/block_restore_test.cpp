// Every block the unit factory can build in this build, driven through the
// front end with a request that fails inside the block once it has started
// writing results: the caller gets back the request it passed. A block that
// joins the factory adds its row to restoreCases().
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "assessment/quality_assessment_estimator.hpp"
#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "data/template.hpp"
#include "inference/model_keys.hpp"
#include "modules/block_test_util.hpp"
#include "modules/liveness_quality/liveness_estimator.hpp"
#include "modules/recognition/template_index_array.hpp"
#include "modules/unit_factory.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/assessment_fakes.hpp"
#include "support/block_templates.hpp"
#include "support/file_bytes.hpp"
#include "support/network_file_writer.hpp"
#include "support/standin_control.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using nyx::data::context::v2::Context;
using FrontEnd = zorb::lumivex::xev::ProcessingBlock;

struct RestoreCase {
  const char* blockClass;  // as the unit table names it
  const char* name;
  std::function<Context()> config;   // front-end configuration
  std::function<Context()> request;  // fails inside the block
};

// A front-end configuration over a generated model file of the test data's
// "onnx" folder (plain file, ONNX Runtime beside the library).
Context unitConfig(const char* unitType, const char* modification, long version, const char* modelFile) {
  Context c;
  c["model_path"] = lumivex_test::dataDir() + "/onnx/" + modelFile;
  c["key_len"] = 0L;
  c["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  c["unit_type"] = std::string(unitType);
  c["modification"] = std::string(modification);
  c["version"] = version;
  return c;
}

// Two faces on a grey image; the second has no "bbox", so a per-object block
// writes its result into the first and then fails.
Context twoFacesSecondWithoutBox() {
  Context r;
  nyx::data::cvMatToBsm(r["image"], cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(100)), true);
  Context first;
  for (double v : {0.1, 0.1, 0.6, 0.6}) first["bbox"].push_back(v);
  first["id"] = 0L;
  r["objects"].push_back(std::move(first));
  Context second;
  second["id"] = 1L;
  r["objects"].push_back(std::move(second));
  return r;
}

// An array of two images, the second of 16-bit pixels: a block that takes
// arrays has written the first one's results when it fails on the second.
Context goodThenSixteenBitImage() {
  Context r;
  for (const int type : {CV_8UC3, CV_16UC3}) {
    Context one;
    nyx::data::cvMatToBsm(one["image"], cv::Mat(16, 16, type, cv::Scalar::all(90)), true);
    one["objects"] = std::string("kept");
    r.push_back(std::move(one));
  }
  return r;
}

// A 16-bit image and an "objects" entry that a detector would replace.
Context sixteenBitImageWithObjects() {
  Context r;
  nyx::data::cvMatToBsm(r["image"], cv::Mat(24, 32, CV_16UC3, cv::Scalar::all(1)), true);
  r["objects"].push_back(Context());
  r["objects"][0]["id"] = 5L;
  return r;
}

// A front-end configuration of a block without model.
Context unitOnly(const char* unitType) {
  Context c;
  c["unit_type"] = std::string(unitType);
  return c;
}

std::shared_ptr<nyx::data::Template> templateOf(const char* format, std::uint32_t seed) {
  return std::make_shared<nyx::data::Template>(lumivex_test::blockTemplate(format, seed));
}

// A front-end configuration of the template extractor over a folder of the
// three generated model parts, each enciphered with its key.
Context extractorConfig() {
  namespace inf = nyx::inference;
  const std::string dir = lumivex_test::makeTempDir();
  const struct {
    const char* model;
    const char* part;
    inf::ModelKeyId first;
    std::size_t index;
  } parts[] = {{"tx_backbone_8x8", "part1", inf::ModelKeyId::BACKBONE_FIRST, 0},
               {"tx_head_large", "part2", inf::ModelKeyId::HEADBONE_FIRST, 0},
               {"tx_head_small", "part3", inf::ModelKeyId::HEADBONE_FIRST, 1}};
  for (const auto& p : parts)
    lumivex_test::netfile::writeFile(
        dir + "/" + p.part + ".enc",
        lumivex_test::netfile::encipher(
            lumivex_test::readFileBytes(lumivex_test::dataDir() + "/onnx/" + p.model + ".onnx"),
            inf::modelKeyAt(p.first, p.index), inf::kModelKeyLength));
  Context c = unitConfig("FACE_TEMPLATE_EXTRACTOR", "1000", 1, "tx_backbone_8x8.onnx");
  c["model_path"] = dir;
  return c;
}

// The liveness pipeline's five parts (plain generated models) under a
// distribution root, as the factory looks for them.
Context livenessPipelineConfig() {
  const std::string root = lumivex_test::makeTempDir();
  const std::string folder = root + "/share/processing_block/liveness_estimator/2d/1/";
  std::filesystem::create_directories(folder);
  const char* parts[] = {"live_det", "live_det", "live_pad", "live_cb1", "live_cb2_half"};
  for (int i = 0; i < 5; ++i)
    lumivex_test::netfile::writeFile(folder + "part" + std::to_string(i + 1) + ".enc",
                                     lumivex_test::readFileBytes(lumivex_test::dataDir() + "/onnx/" + parts[i] +
                                                                 ".onnx"));
  Context c = unitConfig("LIVENESS_ESTIMATOR", "2d", 1, "live_det.onnx");
  c["@sdk_path"] = root;
  return c;
}

// Two faces with fda points; the second is no face, after the first got its
// detection score.
Context livenessSecondNotAFace() {
  Context r;
  nyx::data::cvMatToBsm(r["image"], cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(100)), true);
  for (int k = 0; k < 2; ++k) {
    Context f;
    f["class"] = std::string(k == 0 ? "face" : "plate");
    f["keypoints"]["fitter_type"] = std::string("fda");
    for (int i = 0; i < 21; ++i) {
      Context p;
      p["proj"].push_back(0.3 + 0.05 * (i % 7));
      p["proj"].push_back(0.3 + 0.1 * (i / 7));
      f["keypoints"]["points"].push_back(p);
    }
    r["objects"].push_back(f);
  }
  return r;
}

// The quality-assessment block over stand-in estimators (its real ones need
// model files of every kind), built by the factory for version 1. The
// stand-in maker serves only the configuration named "stand-in"; every
// other one gets the real block.
Context qualityAssessmentConfig() {
  static const m::ScopedBlockMaker standIn("zorb::lumivex::xev::QualityAssessmentEstimator", [](Context& config) {
    namespace xev = zorb::lumivex::xev;
    if (nyx::data::context::v2::getContextValue<std::string>(config, "config_name", "") != "stand-in")
      return std::unique_ptr<m::ProcessingBlock>(new xev::QualityAssessmentEstimator(config));
    return std::unique_ptr<m::ProcessingBlock>(
        new xev::QualityAssessmentEstimator({}, std::make_unique<lumivex_test::FakeAssessmentEstimators>()));
  });
  Context c = unitOnly("QUALITY_ASSESSMENT_ESTIMATOR");
  c["modification"] = std::string("assessment");
  c["version"] = 1L;
  c["config_name"] = std::string("stand-in");
  return c;
}

// The ICAO quality block over stand-in parts, built by the factory's
// default version; as above, only for the configuration named "stand-in".
Context qualityIcaoConfig() {
  static const m::ScopedBlockMaker standIn("zorb::lumivex::xev::QualityIcaoEstimator", [](Context& config) {
    namespace xev = zorb::lumivex::xev;
    if (nyx::data::context::v2::getContextValue<std::string>(config, "config_name", "") != "stand-in")
      return std::unique_ptr<m::ProcessingBlock>(new xev::QualityIcaoEstimator(config));
    return std::unique_ptr<m::ProcessingBlock>(new xev::QualityIcaoEstimator(
        {}, std::make_unique<lumivex_test::FakeIcaoQualityModel>(),
        std::make_unique<lumivex_test::FakeGlassesBlock>(false, 0.1),
        std::make_unique<lumivex_test::FakeAssessmentEstimators>()));
  });
  Context c = unitOnly("QUALITY_ASSESSMENT_ESTIMATOR");
  c["modification"] = std::string("assessment");
  c["config_name"] = std::string("stand-in");
  return c;
}

// Two faces; the second has no pose, after the first got its quality map.
Context qualitySecondFaceWithoutPose() {
  Context r;
  nyx::data::cvMatToBsm(r["image"], cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(100)), true);
  r["objects"].push_back(lumivex_test::assessmentFace(256, 256, {112, 112}, {144, 112}));
  Context second = lumivex_test::assessmentFace(256, 256, {112, 112}, {144, 112});
  second.erase("pose");
  r["objects"].push_back(std::move(second));
  return r;
}

const std::vector<RestoreCase>& restoreCases() {
  static const std::vector<RestoreCase> cases = {
      {"zorb::lumivex::xev::LivenessEstimator", "LivenessOverTheObjectInterfaceSecondRectangleFails",
       [] {
         // The stand-in library plays the object interface.
         static lumivex_test::StandinControl standin;
         zorb::lumivex::xev::LivenessEstimator::setLibraryForTesting(standin.path);
         Context c;
         c["unit_type"] = std::string("LIVENESS_ESTIMATOR");
         c["modification"] = std::string("2d_additional_check");
         return c;
       },
       [] {
         static lumivex_test::StandinControl standin;
         const std::int32_t rects[] = {10, 10, 40, 40, 60, 10, 40, 40};
         standin.setFaces(2, rects);
         standin.fail("RawSample_getRectangle", 1, 0x55, "no rectangle");
         Context r;
         nyx::data::cvMatToBsm(r["image"], cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(100)), true);
         r["objects"] = std::string("kept");
         return r;
       }},
      {"nyx::modules::FaceRecognizerModule", "ExtractorSecondFaceWithATextBox", extractorConfig,
       [] {
         Context r = twoFacesSecondWithoutBox();
         r["objects"][0]["class"] = std::string("face");
         r["objects"][1]["class"] = std::string("face");
         r["objects"][1]["bbox"].push_back(std::string("left"));
         return r;
       }},
      {"nyx::modules::AgeEstimationModule", "AgeSecondFaceWithoutBox",
       [] { return unitConfig("AGE_ESTIMATOR", "heavy", 1, "est_mean_c0.onnx"); }, twoFacesSecondWithoutBox},
      {"nyx::modules::EmotionsEstimationModule", "EmotionsSecondFaceWithoutBox",
       [] { return unitConfig("EMOTION_ESTIMATOR", "heavy", 1, "est_emotions.onnx"); }, twoFacesSecondWithoutBox},
      {"nyx::modules::MaskEstimationModule", "MaskSecondFaceWithoutBox",
       [] { return unitConfig("MASK_ESTIMATOR", "light", 1, "est_mean_c0.onnx"); }, twoFacesSecondWithoutBox},
      {"nyx::modules::GenderEstimationModule", "GenderSecondFaceWithoutBox",
       [] { return unitConfig("GENDER_ESTIMATOR", "heavy", 1, "est_mean_c0.onnx"); }, twoFacesSecondWithoutBox},
      {"nyx::modules::FaceDetectionModule", "SsyvFaceArrayWithASixteenBitImage",
       [] { return unitConfig("FACE_DETECTOR", "ssyv", 4, "ssyv_one_box_100.onnx"); }, goodThenSixteenBitImage},
      {"nyx::modules::BodyDetectionModule", "BodyArrayWithASixteenBitImage",
       [] { return unitConfig("HUMAN_BODY_DETECTOR", "ssyv", 1, "ssyv_one_box_100.onnx"); }, goodThenSixteenBitImage},
      {"nyx::modules::BLFDetectionModule", "BlfFrontSixteenBitImage",
       [] { return unitConfig("FACE_DETECTOR", "blf_front", 1, "blf_one_prior_128.model"); },
       [] {
         Context r;
         nyx::data::cvMatToBsm(r["image"], cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1)), true);
         r["objects"].push_back(Context());
         r["objects"][0]["id"] = 5L;
         return r;
       }},
      {"nyx::modules::EyeOpenessEstimationModule", "EyeOpennessSecondFaceWithoutKeypoints",
       [] { return unitConfig("EYE_OPENNESS_ESTIMATOR", "light", 1, "eye_const_0_2.onnx"); },
       [] {
         Context r;
         nyx::data::cvMatToBsm(r["image"], cv::Mat(100, 150, CV_8UC3, cv::Scalar::all(100)), true);
         Context first;
         for (const char* eye : {"left_eye", "right_eye"}) {
           first["keypoints"][eye]["proj"].push_back(eye[0] == 'l' ? 0.3 : 0.72);
           first["keypoints"][eye]["proj"].push_back(0.4);
         }
         r["objects"].push_back(std::move(first));
         r["objects"].push_back(Context());
         r["objects"][1]["id"] = 1L;
         return r;
       }},
      {"nyx::modules::TotalQualityFaceEstimationModule", "TotalQualitySecondFaceWithoutBox",
       [] { return unitConfig("QUALITY_ASSESSMENT_ESTIMATOR", "estimation", 1, "tq_const.onnx"); },
       [] {
         Context r = twoFacesSecondWithoutBox();
         r["objects"][0]["class"] = std::string("face");
         r["objects"][1]["class"] = std::string("face");
         return r;
       }},
      {"nyx::modules::ObjectDetectionYOLOXLModule", "YoloxlArrayWithASixteenBitImage",
       [] { return unitConfig("OBJECT_DETECTOR", "ssyx", 1, "yoloxl_rows_64.onnx"); }, goodThenSixteenBitImage},
      {"nyx::modules::UldCNNDetectorModule", "UldSixteenBitImage",
       [] {
         Context c = unitConfig("FACE_DETECTOR", "uld", 1, "uld_none_320.onnx");
         c["@sdk_path"] = lumivex_test::dataDir() + "/blocks_root";
         c.erase("key_len");  // the distribution models are enciphered
         return c;
       },
       sixteenBitImageWithObjects},
      {"nyx::modules::CascadeDetectionModule", "CascadeSixteenBitImage",
       [] {
         Context c = unitConfig("FACE_DETECTOR", "cascade", 1, "uld_none_320.onnx");
         c["@sdk_path"] = lumivex_test::dataDir() + "/blocks_root";
         c.erase("key_len");  // the distribution models are enciphered
         Context uld;
         uld["modification"] = std::string("uld");
         uld["@sdk_path"] = lumivex_test::dataDir() + "/blocks_root";
         uld["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
         c["face_detectors"].push_back(std::move(uld));
         return c;
       },
       sixteenBitImageWithObjects},
      {"nyx::modules::GlassesEstimationModule", "GlassesSecondFaceWithoutBox",
       [] { return unitConfig("GLASSES_ESTIMATOR", "anyglasses", 1, "glasses_const_20.onnx"); },
       twoFacesSecondWithoutBox},
      // The candidates are placed before the fitter refuses the image.
      {"nyx::modules::FakeDetectorSingleFaceModule", "PlainDetectorSixteenBitImage",
       [] { return unitConfig("FACE_DETECTOR", "plain", 1, "fda_template_16.onnx"); }, sixteenBitImageWithObjects},
      // The outputs are reset before the frame of 16-bit pixels is refused.
      {"nyx::modules::PatternDetectionModule", "PatternSixteenBitFrame",
       [] {
         Context c = unitConfig("PATTERN_DETECTOR", "one_color", 1, "mesh_face_layout_32.onnx");
         c["@sdk_path"] = lumivex_test::dataDir() + "/blocks_root";
         c.erase("key_len");  // the distribution models are enciphered
         return c;
       },
       [] {
         Context r;
         Context frame;
         nyx::data::cvMatToBsm(frame["image"], cv::Mat(16, 16, CV_16UC3, cv::Scalar::all(1)), true);
         frame["objects"] = std::vector<Context>();
         r["video_frames"].push_back(frame);
         r["info"] = std::string("kept");
         return r;
       }},
      // The second person has no "id": refused once the network has run.
      {"nyx::modules::HpeResnetV1DModule", "PoseSecondPersonWithoutId",
       [] {
         Context c = unitConfig("HUMAN_POSE_ESTIMATOR", "heavy", 1, "pose_zero.onnx");
         c["label_map"] = lumivex_test::sourceDir() + "/tests/support/pose_labels.json";
         return c;
       },
       [] {
         Context r = twoFacesSecondWithoutBox();
         r["objects"][1]["bbox"] = r["objects"][0]["bbox"];
         r["objects"][1].erase("id");
         return r;
       }},
      // The first image's face is fitted before the second image is refused.
      {"nyx::modules::FitterModule", "MeshFitterArrayWithASixteenBitImage",
       [] { return unitConfig("FACE_FITTER", "mesh", 1, "mesh_centre_32.onnx"); },
       [] {
         Context r = goodThenSixteenBitImage();
         r[0]["objects"] = std::vector<Context>();
         r[0]["objects"].push_back(Context());
         r[0]["objects"][0]["class"] = std::string("face");
         return r;
       }},
      // The second template's map gains an empty "template" before the read fails.
      {"nyx::modules::VerificationModule", "VerificationSecondWithoutTemplate",
       [] { return unitOnly("VERIFICATION_MODULE"); },
       [] {
         Context r;
         r["template1"]["template"] = templateOf("1000_1", 1);
         r["template2"]["other"] = 1L;
         return r;
       }},
      // The request gains an empty "queries" before the read fails.
      {"nyx::modules::MatcherModule", "MatcherWithoutQueries",
       [] { return unitOnly("MATCHER_MODULE"); },
       [] {
         static const auto index = std::make_shared<m::TemplateIndexArray>("1000_1", 1, false);
         Context r;
         r["template_index"] = index;
         r["results"] = std::string("kept");
         return r;
       }},
      // The second entry gains an empty "uuid" before the read fails.
      {"nyx::modules::TemplateIndexModule2", "TemplateIndexSecondEntryWithoutUuid",
       [] { return unitOnly("TEMPLATE_INDEX"); },
       [] {
         Context r;
         Context first;
         first["template"] = templateOf("1000_1", 1);
         first["uuid"] = std::string("first");
         r["templates"].push_back(std::move(first));
         Context second;
         second["template"] = templateOf("1000_1", 2);
         r["templates"].push_back(std::move(second));
         return r;
       }},
      {"nyx::modules::LivenessPadPipeline", "LivenessSecondObjectNotAFace", livenessPipelineConfig,
       livenessSecondNotAFace},
      {"nyx::modules::LivenessEnsembleModule", "EnsembleFaceWithoutKeypoints",
       [] {
         Context c = unitConfig("LIVENESS_ESTIMATOR", "2d_ensemble", 1, "pad_split.onnx");
         const std::string root = lumivex_test::makeTempDir();
         const std::string folder = root + "/share/processing_block/liveness_estimator/2d_ensemble/1/";
         std::filesystem::create_directories(folder);
         for (const char* part : {"part1", "part2"})
           lumivex_test::netfile::writeFile(folder + part + ".enc",
                                            lumivex_test::readFileBytes(lumivex_test::dataDir() + "/onnx/" +
                                                                        (part[4] == '1' ? "pad_split" : "ens_split") +
                                                                        ".onnx"));
         c["@sdk_path"] = root;
         return c;
       },
       [] {
         Context r;
         nyx::data::cvMatToBsm(r["image"], cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(100)), true);
         Context f;
         f["class"] = std::string("face");
         r["objects"].push_back(f);
         return r;
       }},
      {"nyx::modules::PadEstimationModule", "PadSixteenBitImage",
       [] { return unitConfig("LIVENESS_ESTIMATOR", "2d", 2, "pad_split.onnx"); },
       [] {
         Context r;
         nyx::data::cvMatToBsm(r["image"], cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1)), true);
         r["objects"].push_back(Context());
         return r;
       }},
      {"zorb::lumivex::xev::QualityAssessmentEstimator", "QualitySecondFaceWithoutPose", qualityAssessmentConfig,
       qualitySecondFaceWithoutPose},
      {"zorb::lumivex::xev::QualityIcaoEstimator", "IcaoSecondFaceWithoutPose", qualityIcaoConfig,
       [] {
         Context r = qualitySecondFaceWithoutPose();
         r["objects"][0]["class"] = std::string("face");
         r["objects"][1]["class"] = std::string("face");
         return r;
       }},
  };
  return cases;
}

TEST(BlockRestore, EveryRegisteredBlockHasACase) {
  for (const std::string& blockClass : m::registeredBlockClasses()) {
    const bool covered = std::any_of(restoreCases().begin(), restoreCases().end(),
                                     [&](const RestoreCase& c) { return blockClass == c.blockClass; });
    EXPECT_TRUE(covered) << blockClass << " has no case in restoreCases()";
  }
}

TEST(BlockRestore, FailedRequestGivesTheCallerItsContextBack) {
  for (const RestoreCase& c : restoreCases()) {
    SCOPED_TRACE(c.name);
    FrontEnd block(c.config(), "/nonexistent/conf/../../");
    Context request = c.request();
    const Context before(request);
    EXPECT_THROW(block.process(request), std::exception);
    EXPECT_TRUE(request == before);
    // The block stays usable.
    Context again = c.request();
    EXPECT_THROW(block.process(again), std::exception);
  }
}

}  // namespace
