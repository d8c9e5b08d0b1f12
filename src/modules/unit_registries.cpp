/*
 * Defines the constant lookup tables that the factory, the configuration resolver and the blocks
 * read by name. Unit types map to model folders, and folders map to their modifications and
 * highest versions. Further lists name outdated and legacy models, result classes and liveness
 * states. Most tables are literal initialisers; the object detector names, the template labels and
 * the element-type and colour-space references are filled by function calls during dynamic
 * initialisation.
 */
#include "modules/unit_registries.hpp"

#include "data/data_blobs.hpp"
#include "data/image_blob.hpp"
#include "data/method_table.hpp"

namespace nyx {
namespace modules {

// Each value is also a key of unitModifications, which is keyed by folder rather than unit type;
// QUALITY_ASSESSMENT_ESTIMATOR shows that a folder name need not follow its unit type.
const std::unordered_map<std::string, std::string> unitTypeFolders = {
    {"HUMAN_BODY_DETECTOR", "body_detector"},
    {"FACE_DETECTOR", "face_detector"},
    {"FACE_FITTER", "face_fitter"},
    {"OBJECT_DETECTOR", "object_detector"},
    {"EMOTION_ESTIMATOR", "emotion_estimator"},
    {"AGE_ESTIMATOR", "age_estimator"},
    {"GENDER_ESTIMATOR", "gender_estimator"},
    {"MASK_ESTIMATOR", "mask_estimator"},
    {"GLASSES_ESTIMATOR", "glasses_estimator"},
    {"EYE_OPENNESS_ESTIMATOR", "eye_openness_estimator"},
    {"LIVENESS_ESTIMATOR", "liveness_estimator"},
    {"PATTERN_DETECTOR", "pattern_detector"},
    {"QUALITY_ASSESSMENT_ESTIMATOR", "quality_face_estimation"},
    {"HUMAN_POSE_ESTIMATOR", "human_pose_estimator"},
    {"FACE_TEMPLATE_EXTRACTOR", "face_template_extractor"},
    {"MATCHER_MODULE", "matcher_module"},
    {"TEMPLATE_INDEX", "template_index"},
    {"VERIFICATION_MODULE", "verification_module"},
};

namespace {
// Shared row of the four recognition-method folders: eight modifications, each with highest
// version 1, so the default is "1000" version 1. Each call builds a fresh pair, one per map entry.
ModificationVersions recognitionMethods() {
  return {{"1000", "100", "50", "30", "1000m", "100m", "50m", "30m"}, {1, 1, 1, 1, 1, 1, 1, 1}};
}
}  // namespace

// "2d_ensemble_heavy" admits version 1 only: it is its default version and the
// only one with settings of its own.
const std::map<std::string, ModificationVersions> unitModifications = {
    {"body_detector", {{"ssyv"}, {1}}},
    {"face_detector",
     {{"ssyv", "ssyv_light", "uld", "blf_front", "blf_back", "cascade", "plain"},
      {4, 1, 1, 1, 1, 1, 1}}},
    {"face_fitter", {{"fda", "tddfa_faster", "tddfa", "mesh"}, {1, 1, 1, 1}}},
    {"object_detector", {{"ssyx"}, {1}}},
    {"emotion_estimator", {{"heavy"}, {1}}},
    {"age_estimator", {{"heavy", "light"}, {2, 2}}},
    {"gender_estimator", {{"heavy", "light"}, {3, 2}}},
    {"mask_estimator", {{"light"}, {2}}},
    {"glasses_estimator", {{"anyglasses", "sunglasses"}, {1, 1}}},
    {"eye_openness_estimator", {{"light"}, {1}}},
    {"liveness_estimator",
     {{"2d_ensemble", "2d", "2d_light", "2d_additional_check", "2d_ensemble_light",
       "2d_ensemble_heavy"},
      {3, 5, 1, 2, 1, 1}}},
    {"pattern_detector", {{"one_color"}, {1}}},
    {"quality_face_estimation", {{"assessment", "estimation"}, {2, 1}}},
    {"human_pose_estimator", {{"heavy"}, {1}}},
    {"face_template_extractor", recognitionMethods()},
    {"matcher_module", recognitionMethods()},
    {"template_index", recognitionMethods()},
    {"verification_module", recognitionMethods()},
};

// These four unit types are exactly the ones whose folders use recognitionMethods(), so a pair
// such as "100m" version 1 names a method for each of them.
const std::vector<std::string> templateMethodUnitTypes = {
    "FACE_TEMPLATE_EXTRACTOR", "MATCHER_MODULE", "TEMPLATE_INDEX", "VERIFICATION_MODULE"};

// Records are (version, modification, unit type) and compare equal only when all three fields
// match; LIVENESS_ESTIMATOR "2d" version 2 is listed here, while that modification's highest
// version in unitModifications is 5.
const std::vector<ModelRecord> outdatedModels = {
    {2, "2d", "LIVENESS_ESTIMATOR"},    {2, "2d_light", "LIVENESS_ESTIMATOR"},
    {1, "light", "AGE_ESTIMATOR"},      {2, "heavy", "GENDER_ESTIMATOR"},
    {1, "light", "GENDER_ESTIMATOR"},   {1, "ssyv", "FACE_DETECTOR"},
};

// LIVENESS_ESTIMATOR "2d" version 1 sits below the outdated version 2 of the same modification.
const std::vector<ModelRecord> legacyModels = {{1, "2d", "LIVENESS_ESTIMATOR"}};

const std::string processingBlockModelsDir = "/share/processing_block/";

namespace {
std::vector<std::string> makeObjectDetectorClasses() {
  // Starts with 80 empty names, one per class number 0..79; a number not listed below, such as 4,
  // keeps the empty string.
  std::vector<std::string> names(80);
  const std::pair<int, const char*> named[] = {
      {0, "body"},          {1, "bicycle"},       {2, "car"},          {3, "motorcycle"},
      {5, "bus"},           {6, "train"},         {7, "truck"},        {9, "traffic_light"},
      {10, "fire_hydrant"}, {11, "stop_sign"},    {14, "bird"},        {15, "cat"},
      {16, "dog"},          {17, "horse"},        {18, "sheep"},       {19, "cow"},
      {21, "bear"},         {24, "backpack"},     {25, "umbrella"},    {26, "handbag"},
      {28, "suitcase"},     {32, "sports_ball"},  {34, "baseball_bat"}, {36, "skateboard"},
      {38, "tennis_racket"}, {39, "bottle"},      {40, "wine_glass"},  {41, "cup"},
      {42, "fork"},         {43, "knife"},        {63, "laptop"},      {67, "phone"},
      {73, "book"},         {76, "scissors"},
  };
  // Every listed number is below 80 (the highest is 76), so indexing the vector stays in range.
  for (const auto& entry : named) names[static_cast<std::size_t>(entry.first)] = entry.second;
  return names;
}
}  // namespace

const std::vector<std::string> objectDetectorClasses = makeObjectDetectorClasses();

// Ordered by network output, which differs from the interface order: output 0, "ANGRY", becomes
// emotion number 2 through emotionIndices.
const std::vector<std::string> emotionClasses = {"ANGRY",   "DISGUSTED", "SCARED",   "HAPPY",
                                                 "NEUTRAL", "SAD",       "SURPRISED"};

const std::map<std::string, int> emotionIndices = {
    {"NEUTRAL", 0}, {"HAPPY", 1},     {"ANGRY", 2}, {"SURPRISED", 3},
    {"DISGUSTED", 4}, {"SCARED", 5}, {"SAD", 6},
};

const std::map<int, std::string> livenessStateNames = {
    {0, "BAD_IMAGE_BLUR"},
    {1, "REAL"},
    {2, "FAKE"},
    {3, "NOT_COMPUTED"},
    {4, "FACE_NOT_FULLY_FRAMED"},
    {5, "MULTIPLE_FACE_FRAMED"},
    {6, "FACE_TURNED_RIGHT"},
    {7, "FACE_TURNED_LEFT"},
    {8, "FACE_TURNED_UP"},
    {9, "FACE_TURNED_DOWN"},
    {10, "BAD_IMAGE_LIGHTING"},
    {11, "BAD_IMAGE_NOISE"},
    {12, "BAD_IMAGE_BLUR"},
    {13, "BAD_IMAGE_FLARE"},
};

// Uses find rather than operator[], so an absent state such as 14 yields "UNKNOWN_STATE" and the
// table is never modified.
std::string livenessStateName(int state) {
  const auto it = livenessStateNames.find(state);
  return it == livenessStateNames.end() ? std::string("UNKNOWN_STATE") : it->second;
}

// Output 0 is the background class; outputs 1 to 10 are gestures.
const std::vector<std::string> gestureClasses = {
    "background", "one",         "two",         "three",         "four",        "five",
    "thumbs_up",  "thumbs_down", "okay_symbol", "middle_finger", "closed_fist"};

const std::map<std::string, int>& dtypeDepths = nyx::data::dtypeDepthTable();
const std::map<int, std::string>& depthDtypes = nyx::data::depthDtypeTable();

const std::set<std::string>& colorSpaceNames = nyx::data::colorSpaces();

namespace {

// The recognition method table's values of the methods blocks name by
// modification.
std::unordered_map<std::string, TemplateModificationLabels> readTemplateModificationLabels() {
  std::unordered_map<std::string, TemplateModificationLabels> labels;
  // Only these four names are looked up; a name the method table lacks is skipped, so the map can
  // hold fewer than four entries.
  for (const char* name : {"12v1000", "12v100", "12v50", "12v30"}) {
    const zorb::lumivex::RecognitionMethodInfo* method = zorb::lumivex::findMethodByToolName(name);
    // Copies the method's two feature sizes and its label range into the four fields in
    // declaration order.
    if (method)
      labels[name] = {method->feature_size, method->small_feature_size, method->begin_label, method->end_label};
  }
  return labels;
}

}  // namespace

// Read from the method table, whose constant rows are ready before any
// dynamic initialisation.
const std::unordered_map<std::string, TemplateModificationLabels> templateModificationLabels =
    readTemplateModificationLabels();

}  // namespace modules
}  // namespace nyx
