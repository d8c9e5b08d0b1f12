/*
 * Checks a unit's modification and version against the registries and fills in configuration
 * defaults before its block is built. resolveUnitConfig validates and finishes every read before
 * its first write, then writes the ONNX Runtime directory, recognition method, model path and
 * model version. applyFaceDetectorDefaults adds settings per face detector modification, and
 * resolveSubDetectorConfig runs both on one nested detector. missingModelMessage builds the text
 * that says which model component to install.
 */
#include "modules/unit_config.hpp"

#include <algorithm>
#include <sstream>

#include "modules/unit_registries.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using data::context::v2::Context;
using data::context::v2::getContextValue;
using data::context::v2::getRetypedContextValue;

namespace {

// A linear search: only the unit types listed in templateMethodUnitTypes get a default
// template_extractor_method.
bool isTemplateMethodUnit(const std::string& unitType) {
  return std::find(templateMethodUnitTypes.begin(), templateMethodUnitTypes.end(), unitType) !=
         templateMethodUnitTypes.end();
}

// conf := fallback: the configured threshold (any number) or the fallback,
// written back as a double.
void defaultThreshold(Context& config, const char* key, double fallback) {
  const double value = getRetypedContextValue<double>(config, key, fallback);
  config[key] = value;
}

void writeModelVersion(Context& config, std::int64_t version) {
  config["model_version"] = version;
}

}  // namespace

ResolvedUnit resolveUnitConfig(const std::string& unitType, Context& config,
                               const std::string& dataRoot,
                               const std::string& onnxLibraryDirectory) {
  const auto folderIt = unitTypeFolders.find(unitType);
  const bool is_existing_unit_type = folderIt != unitTypeFolders.end();
  NYX_ASSERT_D(is_existing_unit_type, 0xdb764015,
               "Unknown unit type " << unitType << " for zorb::ProcessingBlock"
                                    << " ");
  const std::string& folder = folderIt->second;
  // at() throws std::out_of_range when the folder has no entry. The entry's first member lists the
  // modifications and its second the highest version of each, at the same index.
  const ModificationVersions& entry = unitModifications.at(folder);
  const std::vector<std::string>& modifications = entry.first;

  ResolvedUnit unit;
  // Without a configured modification, the first listed one is used.
  unit.modification = getContextValue<std::string>(config, "modification", modifications.front());
  const auto modIt = std::find(modifications.begin(), modifications.end(), unit.modification);
  const bool is_existing_modification = modIt != modifications.end();
  // The list of valid modifications is built only on failure, and it ends with a trailing ", ".
  if (!is_existing_modification) {
    std::ostringstream listed;
    for (const auto& m : modifications) listed << m << ", ";
    NYX_ASSERT_D(is_existing_modification, 0x18ba1f8e,
                 "Unknown modification " << unit.modification << " for " << unitType << "."
                                         << " " << "Specify one of the following modifications "
                                         << listed.str());
  }
  // Modification index 2, for example, takes its highest version from entry.second[2].
  const std::int64_t highest =
      entry.second[static_cast<std::size_t>(modIt - modifications.begin())];

  // An unset version means the highest one. With highest 3, an unset version gives 3, while 0 or 4
  // fail the check below.
  unit.version = getRetypedContextValue<std::int64_t>(config, "version", highest);
  const bool is_existing_version = unit.version >= 1 && unit.version <= highest;
  NYX_ASSERT_D(is_existing_version, 0xc0bd450f,
               "Unknown version " << unit.version << " for " << unit.modification << "."
                                  << " " << "Select the version from 1 to " << highest << ".");

  // Every remaining read comes before the first write, so a value of the
  // wrong type leaves the configuration untouched.
  const bool writeMethod = isTemplateMethodUnit(unitType) && !config.contains("template_extractor_method");
  // Only an absent model_path gets a default further down; a configured one is kept as given.
  const bool hadModelPath = config.contains("model_path");
  // A configured "@sdk_path" replaces dataRoot as the root of every path derived below.
  unit.sdkRoot = getContextValue<std::string>(config, "@sdk_path", dataRoot);
  std::string libraryPath;
  if (config.contains("ONNXRuntime"))
    libraryPath = getContextValue<std::string>(config.at("ONNXRuntime"), "library_path", "");
  // For example, sdkRoot "/opt/sdk" with folder "f" and modification "m" gives "/opt/sdk" +
  // processingBlockModelsDir + "f/m/".
  unit.modelFolder =
      unit.sdkRoot + processingBlockModelsDir + folder + "/" + unit.modification + "/";

  // The only write that can fail (an "ONNXRuntime" holding a single value)
  // goes first.
  if (libraryPath.empty() && !onnxLibraryDirectory.empty())
    config["ONNXRuntime"]["library_path"] = onnxLibraryDirectory;
  // The method name joins modification and version, for example "m_2".
  if (writeMethod)
    config["template_extractor_method"] = unit.modification + "_" + std::to_string(unit.version);
  if (!hadModelPath) {
    // Template extractor models are a folder per version ("<modelFolder>2/"); every other unit
    // type uses one file ("<modelFolder>2.enc").
    if (unitType == "FACE_TEMPLATE_EXTRACTOR")
      config["model_path"] = unit.modelFolder + std::to_string(unit.version) + "/";
    else
      config["model_path"] = unit.modelFolder + std::to_string(unit.version) + ".enc";
  }
  // Any configured model_version is overwritten with the resolved version; later unit settings may
  // overwrite it again.
  writeModelVersion(config, unit.version);
  return unit;
}

void applyFaceDetectorDefaults(Context& config, const std::string& modification,
                               std::int64_t version, const std::string& modelFolder) {
  // uld keeps three part files under the version folder, for example "<modelFolder>1/part1.enc".
  if (modification == "uld") {
    const std::string base = modelFolder + std::to_string(version);
    config["model_path_part_1"] = base + "/part1.enc";
    config["model_path_part_2"] = base + "/part2.enc";
    config["model_path_part_3"] = base + "/part3.enc";
    // precision_level defaults to 1 and is written back as an integer.
    const std::int64_t precision = getRetypedContextValue<std::int64_t>(config, "precision_level", 1);
    config["precision_level"] = precision;
  } else if (modification == "blf_front") {
    defaultThreshold(config, "confidence_threshold", 0.5);
    defaultThreshold(config, "iou_threshold", 0.3);
  } else if (modification == "plain") {
    // plain reports model version 3 whatever version was resolved.
    writeModelVersion(config, 3);
  }
}

void resolveSubDetectorConfig(const std::string& unitType, const std::string& dataRoot,
                              Context& element, const std::string& onnxLibraryDirectory) {
  // The element goes through the same checks and writes as a top-level unit, so a bad nested
  // modification or version fails with the same error codes.
  const ResolvedUnit unit = resolveUnitConfig(unitType, element, dataRoot, onnxLibraryDirectory);
  applyFaceDetectorDefaults(element, unit.modification, unit.version, unit.modelFolder);
}

#ifndef LUMIVEX_LEGACY_MODELS_ADDRESS
// Empty unless the build defines an address.
#define LUMIVEX_LEGACY_MODELS_ADDRESS ""
#endif

const std::string legacyModelsAddress = LUMIVEX_LEGACY_MODELS_ADDRESS;

std::string missingModelMessage(const std::string& unitType, const std::string& modification,
                                std::int64_t version, const std::string& legacyAddress) {
  const ModelRecord record{version, modification, unitType};
  std::ostringstream out;
  out << "Can't find model file for unit_type: " << unitType << " with modification: "
      << modification << " and version: " << version << "\n";
  // ModelRecord compares version, modification and unit type together. A model in both lists gets
  // the outdated hint, since that list is checked first.
  if (std::find(outdatedModels.begin(), outdatedModels.end(), record) != outdatedModels.end())
    out << "Make sure that Base models from Outdated models component was selected when "
           "installing the distribution";
  else if (std::find(legacyModels.begin(), legacyModels.end(), record) != legacyModels.end())
    if (legacyAddress.empty())
      out << "This model is legacy and we do not recommend using it.";
    else
      out << "This model is legacy and we do not recommend using it. "
          << "However you can download legacy models here: " << legacyAddress;
  else
    out << "Please reinstall Base models from Latest models component";
  // The trailing newline separates the hint from the exception text that createUnitBlock appends
  // after it.
  out << "\n";
  return out.str();
}

}  // namespace modules
}  // namespace nyx
