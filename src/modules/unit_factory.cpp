/*
 * Maps a resolved unit to the block class that serves it, and builds that block through a registry
 * of makers. unitTable lists rows in priority order, and findUnitRow returns the first row whose
 * type, modification list and version accept the unit. That row's settings adjust the
 * configuration before the maker registered under its block class constructs the block. Makers are
 * added, replaced and removed by class name under a mutex, and ScopedBlockMaker puts back the
 * previous maker when its scope ends. A runtime_error during settings or construction is rethrown
 * with the missing-model hint in front.
 */
#include "modules/unit_factory.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/api_object.hpp"
#include "modules/unit_registries.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using data::context::v2::Context;
using data::context::v2::getContextValue;
using data::context::v2::getRetypedContextValue;

namespace {

// What a row's settings see besides the configuration.
struct RowInput {
  // All members are references, so a RowInput must not outlive the arguments it was built from;
  // each one is made for a single settings call.
  const std::string& unitType;
  const ResolvedUnit& unit;
  const std::string& dataRoot;
  const std::string& onnxLibraryDirectory;
};

using Settings = std::function<void(Context& config, const RowInput& in)>;

// A row accepts a unit when the type matches, the modification is listed (or the list is empty)
// and the version is equal (or the row's version is 0).
struct UnitRow {
  std::string unitType;
  std::vector<std::string> modifications;  // empty: any modification
  std::int64_t version;                    // 0: any version
  Settings settings;                       // empty: none
  std::string blockClass;
};

constexpr std::int64_t kAnyVersion = 0;

void writeModelVersion(Context& config, std::int64_t version) { config["model_version"] = version; }

// conf := fallback: the configured threshold (any number) or the fallback,
// written back as a double.
void defaultThreshold(Context& config, double fallback) {
  const double value = getRetypedContextValue<double>(config, "confidence_threshold", fallback);
  config["confidence_threshold"] = value;
}

Settings modelVersion(std::int64_t version) {
  // The returned setting writes a fixed model_version, replacing any value already in the
  // configuration.
  return [version](Context& config, const RowInput&) { writeModelVersion(config, version); };
}

void faceDetectorSettings(Context& config, const RowInput& in) {
  applyFaceDetectorDefaults(config, in.unit.modification, in.unit.version, in.unit.modelFolder);
}

// Every element of "face_detectors" is resolved as a face detector of its own.
void cascadeSettings(Context& config, const RowInput& in) {
  faceDetectorSettings(config, in);
  // A "face_detectors" value that is not a list is left as it is.
  Context& detectors = config.at("face_detectors");
  if (!detectors.isArray()) return;
  for (Context& element : detectors)
    resolveSubDetectorConfig(in.unitType, in.dataRoot, element, in.onnxLibraryDirectory);
}

// Single-model liveness: model version, then the default threshold.
Settings padLiveness(std::int64_t version, double threshold) {
  return [version, threshold](Context& config, const RowInput&) {
    // padLiveness(4, 0.56), for example, writes model_version 4 and sets confidence_threshold to
    // 0.56 only when none is configured.
    writeModelVersion(config, version);
    defaultThreshold(config, threshold);
  };
}

// Ensemble liveness: the default threshold (none when negative), the two
// part paths under the resolved version, then the model version (none when 0).
Settings ensembleLiveness(double threshold, std::int64_t version) {
  return [threshold, version](Context& config, const RowInput& in) {
    // A negative threshold, as in the any-version rows, leaves confidence_threshold untouched.
    if (threshold >= 0.0) defaultThreshold(config, threshold);
    // With modelFolder "m/" and resolved version 2, the parts are "m/2/part1.enc" and
    // "m/2/part2.enc".
    const std::string base = in.unit.modelFolder + std::to_string(in.unit.version);
    config["model_path_part_1"] = base + "/part1.enc";
    config["model_path_part_2"] = base + "/part2.enc";
    if (version != 0) writeModelVersion(config, version);
  };
}

void livenessPipelineSettings(Context& config, const RowInput& in) {
  // The pipeline's models come from version folder 1, whatever version was resolved.
  config["models_folder_path"] = in.unit.modelFolder + "1" + "/";
}

void patternSettings(Context& config, const RowInput& in) {
  // This points at the mesh fitter model under the SDK root, not at this unit's own model folder.
  config["model_path"] = in.unit.sdkRoot + processingBlockModelsDir + "/face_fitter/mesh/1.enc";
}

void qualityAssessmentSettings(Context& config, const RowInput& in) {
  // A configured sdk_path is kept; otherwise the resolved SDK root is written.
  config["sdk_path"] = getContextValue<std::string>(config, "sdk_path", in.unit.sdkRoot);
}

void poseSettings(Context& config, const RowInput& in) {
  // A configured label_map is kept; otherwise the keypoint label file in the unit's model folder
  // is used.
  if (!config.contains("label_map"))
    config["label_map"] = in.unit.modelFolder + "label_map_keypoints.txt";
}

// The first row matching unit type, modification and version (in this order)
// serves the unit.
const std::vector<UnitRow>& unitTable() {
  // Order matters, because specific rows must precede the catch-all of the same type. For example,
  // LIVENESS_ESTIMATOR "2d_light" version 3 stops at the padLiveness(4, 0.48) row, while version 5
  // falls through to the "2d_light" any-version row with no settings.
  static const std::vector<UnitRow> table = {
      {"HUMAN_BODY_DETECTOR", {}, kAnyVersion, nullptr, "nyx::modules::BodyDetectionModule"},
      {"FACE_DETECTOR",
       {"uld"},
       kAnyVersion,
       faceDetectorSettings,
       "nyx::modules::UldCNNDetectorModule"},
      {"FACE_DETECTOR",
       {"ssyv", "ssyv_light"},
       kAnyVersion,
       faceDetectorSettings,
       "nyx::modules::FaceDetectionModule"},
      {"FACE_DETECTOR",
       {"blf_front", "blf_back"},
       kAnyVersion,
       faceDetectorSettings,
       "nyx::modules::BLFDetectionModule"},
      {"FACE_DETECTOR",
       {"cascade"},
       kAnyVersion,
       cascadeSettings,
       "nyx::modules::CascadeDetectionModule"},
      {"FACE_DETECTOR",
       {"plain"},
       kAnyVersion,
       faceDetectorSettings,
       "nyx::modules::FakeDetectorSingleFaceModule"},
      {"EMOTION_ESTIMATOR", {}, kAnyVersion, nullptr, "nyx::modules::EmotionsEstimationModule"},
      {"FACE_FITTER", {"mesh"}, kAnyVersion, modelVersion(1), "nyx::modules::FitterModule"},
      {"FACE_FITTER",
       {"tddfa", "tddfa_faster"},
       kAnyVersion,
       modelVersion(2),
       "nyx::modules::FitterModule"},
      {"FACE_FITTER", {"fda"}, kAnyVersion, modelVersion(3), "nyx::modules::FitterModule"},
      {"FACE_FITTER", {}, kAnyVersion, nullptr, "nyx::modules::FitterModule"},
      {"AGE_ESTIMATOR", {}, kAnyVersion, nullptr, "nyx::modules::AgeEstimationModule"},
      {"GENDER_ESTIMATOR", {}, kAnyVersion, nullptr, "nyx::modules::GenderEstimationModule"},
      {"MASK_ESTIMATOR", {}, kAnyVersion, nullptr, "nyx::modules::MaskEstimationModule"},
      {"GLASSES_ESTIMATOR", {}, kAnyVersion, nullptr, "nyx::modules::GlassesEstimationModule"},
      {"EYE_OPENNESS_ESTIMATOR",
       {},
       kAnyVersion,
       nullptr,
       "nyx::modules::EyeOpenessEstimationModule"},
      {"FACE_TEMPLATE_EXTRACTOR", {}, kAnyVersion, nullptr, "nyx::modules::FaceRecognizerModule"},
      {"MATCHER_MODULE", {}, kAnyVersion, nullptr, "nyx::modules::MatcherModule"},
      {"TEMPLATE_INDEX", {}, kAnyVersion, nullptr, "nyx::modules::TemplateIndexModule2"},
      {"VERIFICATION_MODULE", {}, kAnyVersion, nullptr, "nyx::modules::VerificationModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d"},
       1,
       livenessPipelineSettings,
       "nyx::modules::LivenessPadPipeline"},
      {"LIVENESS_ESTIMATOR", {"2d"}, 2, padLiveness(1, 0.61), "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR", {"2d"}, 3, padLiveness(4, 0.56), "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR", {"2d"}, 4, padLiveness(5, 0.73), "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR", {"2d"}, 5, padLiveness(6, 0.89), "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_light"},
       1,
       padLiveness(3, 0.52),
       "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_light"},
       2,
       padLiveness(2, 0.29),
       "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_light"},
       3,
       padLiveness(4, 0.48),
       "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_light"},
       4,
       padLiveness(5, 0.6),
       "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_light"},
       kAnyVersion,
       nullptr,
       "nyx::modules::PadEstimationModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_ensemble"},
       1,
       ensembleLiveness(0.45, 0),
       "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_ensemble"},
       2,
       ensembleLiveness(0.49, 0),
       "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_ensemble"},
       3,
       ensembleLiveness(0.81, 0),
       "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_ensemble"},
       kAnyVersion,
       ensembleLiveness(-1.0, 0),
       "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_ensemble_light"},
       1,
       ensembleLiveness(0.39, 0),
       "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_ensemble_light"},
       kAnyVersion,
       ensembleLiveness(0.41, 0),
       "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_ensemble_heavy"},
       1,
       ensembleLiveness(0.58, 2),
       "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR",
       {"2d_ensemble_heavy"},
       kAnyVersion,
       ensembleLiveness(-1.0, 2),
       "nyx::modules::LivenessEnsembleModule"},
      {"LIVENESS_ESTIMATOR", {}, kAnyVersion, nullptr, "zorb::lumivex::xev::LivenessEstimator"},
      {"PATTERN_DETECTOR",
       {},
       kAnyVersion,
       patternSettings,
       "nyx::modules::PatternDetectionModule"},
      {"OBJECT_DETECTOR", {}, kAnyVersion, nullptr, "nyx::modules::ObjectDetectionYOLOXLModule"},
      {"QUALITY_ASSESSMENT_ESTIMATOR",
       {"assessment"},
       1,
       qualityAssessmentSettings,
       "zorb::lumivex::xev::QualityAssessmentEstimator"},
      {"QUALITY_ASSESSMENT_ESTIMATOR",
       {"assessment"},
       kAnyVersion,
       qualityAssessmentSettings,
       "zorb::lumivex::xev::QualityIcaoEstimator"},
      {"QUALITY_ASSESSMENT_ESTIMATOR",
       {"estimation"},
       kAnyVersion,
       nullptr,
       "nyx::modules::TotalQualityFaceEstimationModule"},
      {"HUMAN_POSE_ESTIMATOR", {}, kAnyVersion, poseSettings, "nyx::modules::HpeResnetV1DModule"},
  };
  // The table is built once, on first use, by function-local static initialisation.
  return table;
}

const UnitRow* findUnitRow(const std::string& unitType, const std::string& modification,
                           std::int64_t version) {
  for (const UnitRow& row : unitTable()) {
    if (row.unitType != unitType) continue;
    if (!row.modifications.empty() && std::find(row.modifications.begin(), row.modifications.end(),
                                                modification) == row.modifications.end())
      continue;
    if (row.version != kAnyVersion && row.version != version) continue;
    // The pointer refers into the static table and stays valid for the whole program.
    return &row;
  }
  return nullptr;
}

// A linear scan of every row; several rows may name the same class.
bool isBlockClass(const std::string& className) {
  for (const UnitRow& row : unitTable())
    if (row.blockClass == className) return true;
  return false;
}

// Block class name -> maker. Filled while source files' static makers are
// constructed and by tests; read by every block construction.
struct MakerRegistry {
  // Serialises registration and lookup of makers between threads.
  std::mutex mutex;
  std::unordered_map<std::string, BlockMaker> makers;
};

MakerRegistry& makerRegistry() {
  // Being a function-local static, the registry is constructed by the first caller, even when that
  // caller is a static maker in another source file.
  static MakerRegistry registry;
  return registry;
}

BlockMaker findBlockMaker(const std::string& className) {
  MakerRegistry& registry = makerRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.makers.find(className);
  // The maker is returned by value, so it can be called after the lock is released; an empty
  // BlockMaker means none is registered.
  return it == registry.makers.end() ? BlockMaker() : it->second;
}

}  // namespace

std::string unitBlockClass(const std::string& unitType, const std::string& modification,
                           std::int64_t version) {
  const UnitRow* row = findUnitRow(unitType, modification, version);
  // An empty string means no row serves this unit.
  return row ? row->blockClass : std::string();
}

BlockMaker setBlockMaker(const std::string& className, BlockMaker maker) {
  const bool is_unit_block_class = isBlockClass(className);
  // Only class names that some table row names can be registered, so a misspelt class fails here
  // rather than staying unused.
  NYX_ASSERT_D(is_unit_block_class, 0x2d94f3a8,
               "No unit is served by the block class " << className);
  MakerRegistry& registry = makerRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // operator[] creates an empty slot if none exists. The old maker is moved out, and an empty new
  // maker erases the slot instead of leaving an empty entry behind.
  BlockMaker& slot = registry.makers[className];
  BlockMaker replaced = std::move(slot);
  if (maker)
    slot = std::move(maker);
  else
    registry.makers.erase(className);
  // The displaced maker (empty if there was none) goes back to the caller so it can be restored
  // later.
  return replaced;
}

std::vector<std::string> registeredBlockClasses() {
  MakerRegistry& registry = makerRegistry();
  std::vector<std::string> classes;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& entry : registry.makers) classes.push_back(entry.first);
  }
  // Sorted, because unordered_map iteration order is unspecified.
  std::sort(classes.begin(), classes.end());
  return classes;
}

ScopedBlockMaker::ScopedBlockMaker(std::string className_, BlockMaker maker)
    : className(std::move(className_)), replaced(setBlockMaker(className, std::move(maker))) {}

// Restores the displaced maker, or erases the entry when there was none. Nested scopes for one
// class must therefore end in reverse order.
ScopedBlockMaker::~ScopedBlockMaker() { setBlockMaker(className, std::move(replaced)); }

void applyUnitDefaults(const std::string& unitType, Context& config, const ResolvedUnit& unit,
                       const std::string& dataRoot, const std::string& onnxLibraryDirectory) {
  // Unlike createUnitBlock, a missing row or a row without settings is no error here.
  const UnitRow* row = findUnitRow(unitType, unit.modification, unit.version);
  if (row == nullptr || !row->settings) return;
  row->settings(config, RowInput{unitType, unit, dataRoot, onnxLibraryDirectory});
}

std::unique_ptr<ProcessingBlock> createUnitBlock(const std::string& unitType, Context& config,
                                                 const ResolvedUnit& unit,
                                                 const std::string& dataRoot,
                                                 const std::string& onnxLibraryDirectory) {
  const UnitRow* row = findUnitRow(unitType, unit.modification, unit.version);
  // No row serves this unit type, modification and version; the throw comes before config is
  // changed.
  if (row == nullptr)
    throw zorb::lumivex::apiException(
        0x18ba1f8e, "Unknown unit type " + unitType + " for zorb::ProcessingBlock");
  try {
    // Settings change config before the maker runs and are not undone if construction fails
    // afterwards.
    if (row->settings)
      row->settings(config, RowInput{unitType, unit, dataRoot, onnxLibraryDirectory});
    const BlockMaker maker = findBlockMaker(row->blockClass);
    // The row exists, but no maker is registered under its class name.
    if (!maker)
      throw NYX_ERROR("The block " << row->blockClass << " for unit_type: " << unitType
                                   << " with modification: " << unit.modification
                                   << " is not available in this build",
                      0x6b1e0c57);
    std::unique_ptr<ProcessingBlock> block = maker(config);
    // A maker that returns a null block is refused.
    NYX_ASSERT(block, 0x4e0b6a1d);
    return block;
  } catch (const std::runtime_error& e) {
    // A block that cannot load its model: say which part of the distribution
    // to install, and keep what actually failed.
    throw std::runtime_error(missingModelMessage(unitType, unit.modification, unit.version) +
                             e.what());
  }
}

}  // namespace modules
}  // namespace nyx
