#pragma once
// The constant name tables of the processing-block world: unit types with
// their model folders, modifications and versions, the model lists behind the
// "missing model" hints, class and state names of the blocks' results, blob
// element types and colour spaces, and the template modification labels.
//
// Every table is built during static initialisation and never changes
// afterwards, so readers need no lock.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nyx {
namespace modules {

// Unit type (upper case, exact) -> model folder name below the models directory.
extern const std::unordered_map<std::string, std::string> unitTypeFolders;

// Model folder -> (modifications in order, highest version of each at the same
// position). The first modification is the default one; its highest version
// is the default version.
using ModificationVersions = std::pair<std::vector<std::string>, std::vector<std::int32_t>>;
extern const std::map<std::string, ModificationVersions> unitModifications;

// Unit types whose modification and version name a recognition method.
extern const std::vector<std::string> templateMethodUnitTypes;

// One model of the distribution.
struct ModelRecord {
  std::int64_t version;
  std::string modification;
  std::string unitType;

  bool operator==(const ModelRecord& other) const {
    return version == other.version && modification == other.modification &&
           unitType == other.unitType;
  }
  bool operator!=(const ModelRecord& other) const { return !(*this == other); }
};

// Models installed only with the outdated-models component.
extern const std::vector<ModelRecord> outdatedModels;
// Models that are no longer shipped.
extern const std::vector<ModelRecord> legacyModels;

// The models directory below the SDK root.
extern const std::string processingBlockModelsDir;

// "class" written on every object of a detection block, one per block type.
class BodyDetectionModule;
class FaceDetectionModule;
class BLFDetectionModule;
class HeadDetectionModule;
class HandDetectionModule;
class UldCNNDetectorModule;

template <class Block>
constexpr const char* detectorClassName = nullptr;
template <>
inline constexpr const char* detectorClassName<BodyDetectionModule> = "body";
template <>
inline constexpr const char* detectorClassName<FaceDetectionModule> = "face";
template <>
inline constexpr const char* detectorClassName<BLFDetectionModule> = "face";
template <>
inline constexpr const char* detectorClassName<HeadDetectionModule> = "head";
template <>
inline constexpr const char* detectorClassName<HandDetectionModule> = "hand";
template <>
inline constexpr const char* detectorClassName<UldCNNDetectorModule> = "face";

// Object detector class number (0..79) -> name; an empty name is never reported.
extern const std::vector<std::string> objectDetectorClasses;

// Emotion network outputs 0..6 -> name.
extern const std::vector<std::string> emotionClasses;
// Emotion name -> the object interface's emotion number.
extern const std::map<std::string, int> emotionIndices;

// 2D liveness state number -> name.
extern const std::map<int, std::string> livenessStateNames;
// The name of a liveness state, "UNKNOWN_STATE" for a number not in the table.
std::string livenessStateName(int state);

// Hand-gesture network outputs 0..10 -> name.
extern const std::vector<std::string> gestureClasses;

// Blob "dtype" name -> matrix depth code, and the reverse (the Context
// blobs' own tables).
extern const std::map<std::string, int>& dtypeDepths;
extern const std::map<int, std::string>& depthDtypes;

// Colour-space names of image blobs (the Context blobs' own table).
extern const std::set<std::string>& colorSpaceNames;

// Template stream values of one recognition method.
struct TemplateModificationLabels {
  std::uint32_t featureCount;
  std::uint32_t smallFeatureCount;
  std::uint32_t beginLabel;
  std::uint32_t endLabel;
};
extern const std::unordered_map<std::string, TemplateModificationLabels> templateModificationLabels;

}  // namespace modules
}  // namespace nyx
