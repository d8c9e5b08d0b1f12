#pragma once
// Completion of a processing-block configuration before its block is built:
// the unit type, modification and version are checked against the unit
// registries and defaults are filled in (modification, version, recognition
// method, model path, model version, ONNX Runtime library directory). The
// settings of one unit type, modification and version are written by the unit
// factory (modules/unit_factory.hpp).

#include <cstdint>
#include <string>

#include "data/context.hpp"

namespace nyx {
namespace modules {

// What resolution gives back to the block factory.
struct ResolvedUnit {
  std::string modification;
  std::int64_t version = 0;
  // sdkRoot + "/share/processing_block/" + folder + "/" + modification + "/".
  std::string modelFolder;
  // "@sdk_path" of the configuration when present, else the data root.
  std::string sdkRoot;
};

// Checks and completes `config` for the unit type `unitType` (the
// configuration's "unit_type"). `dataRoot` is the creating service's data
// root; `onnxLibraryDirectory` is the process-wide ONNX Runtime library
// directory ("" when none is set), written into "ONNXRuntime"/"library_path"
// when the configuration names no library path.
//
// Failures (the library's error type), thrown before anything is written:
//   0xdb764015 unknown unit type, 0x18ba1f8e unknown modification,
//   0xc0bd450f version outside 1 .. highest version.
// A value of the wrong type fails with the Context's own error, also before
// anything is written.
ResolvedUnit resolveUnitConfig(const std::string& unitType, data::context::v2::Context& config,
                               const std::string& dataRoot,
                               const std::string& onnxLibraryDirectory);

// FACE_DETECTOR settings by modification: "uld" part paths and precision
// level, "blf_front" thresholds, "plain" model version.
void applyFaceDetectorDefaults(data::context::v2::Context& config, const std::string& modification,
                               std::int64_t version, const std::string& modelFolder);

// Resolves one element of a cascade face detector's "face_detectors" in place,
// as a face detector of its own.
void resolveSubDetectorConfig(const std::string& unitType, const std::string& dataRoot,
                              data::context::v2::Context& element,
                              const std::string& onnxLibraryDirectory);

// Address of the legacy-model archive named in the hint for legacy models:
// the build setting LUMIVEX_LEGACY_MODELS_ADDRESS, empty by default.
extern const std::string legacyModelsAddress;

// The message that replaces a model-loading failure of a block constructor:
// the unit, modification and version, then a hint of which component of the
// distribution to install. The hint for a legacy model names `legacyAddress`
// when it is not empty and otherwise ends after "This model is legacy and we
// do not recommend using it."
std::string missingModelMessage(const std::string& unitType, const std::string& modification,
                                std::int64_t version, const std::string& legacyAddress = legacyModelsAddress);

}  // namespace modules
}  // namespace nyx
