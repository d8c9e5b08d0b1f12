#pragma once
// The unit factory: after a configuration has been resolved, writes the
// settings that belong to its unit type, modification and version and builds
// the block that serves them.
//
// One table maps (unit type, modification, version) to the settings and the
// block class ("nyx::modules::FaceDetectionModule", ...). Blocks are made by
// makers registered per class name: a block registers its maker when it is
// part of the build (a static ScopedBlockMaker in its source file). A unit
// whose block class has no maker fails with the library error 0x6b1e0c57.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "modules/unit_config.hpp"

namespace nyx {
namespace modules {

// Builds one block from the completed configuration. The configuration is a
// private copy that is destroyed after construction: a block copies what it
// keeps.
using BlockMaker =
    std::function<std::unique_ptr<ProcessingBlock>(data::context::v2::Context& config)>;

// The block class serving the unit type, modification and version ("" when the
// table has no row for them).
std::string unitBlockClass(const std::string& unitType, const std::string& modification,
                           std::int64_t version);

// Installs `maker` for the block class `className` and returns the maker it
// replaces (empty when none); an empty `maker` removes the class's maker.
// A class that no row of the table names is refused (library error
// 0x2d94f3a8). Safe from any thread.
BlockMaker setBlockMaker(const std::string& className, BlockMaker maker);

// The block classes that have a maker now, sorted.
std::vector<std::string> registeredBlockClasses();

// Installs a maker for its lifetime and puts the replaced one back when it is
// destroyed. Blocks keep one as a static object of their source file; tests
// keep one in a scope to stand in for (or, with an empty maker, hide) a block.
// Scopes over the same class must end in the reverse order of their start.
class ScopedBlockMaker {
 public:
  ScopedBlockMaker(std::string className, BlockMaker maker);
  ~ScopedBlockMaker();
  ScopedBlockMaker(const ScopedBlockMaker&) = delete;
  ScopedBlockMaker& operator=(const ScopedBlockMaker&) = delete;

 private:
  std::string className;
  BlockMaker replaced;
};

// Writes the settings of the table row selected by unit type, modification and
// version (remapped model versions, default thresholds, paths of multi-part
// models, resolved cascade elements) into a configuration that
// resolveUnitConfig has completed. Nothing for a unit type without a row.
void applyUnitDefaults(const std::string& unitType, data::context::v2::Context& config,
                       const ResolvedUnit& unit, const std::string& dataRoot,
                       const std::string& onnxLibraryDirectory);

// Writes the row's settings into `config` and builds the row's block from it.
//
// Failures:
//   - no row for the unit type: zorb::lumivex::apiException 0x18ba1f8e
//     "Unknown unit type <U> for zorb::ProcessingBlock";
//   - a std::runtime_error (or subclass) from the settings or the block's
//     construction: a new std::runtime_error "Can't find model file for
//     unit_type: ..." with the hint of missingModelMessage, followed by the
//     caught error's own text;
//   - the block class has no maker in this build: library error 0x6b1e0c57;
//   - everything else (the library error type, std::out_of_range,
//     zorb::lumivex::apiException, ...) reaches the caller unchanged.
std::unique_ptr<ProcessingBlock> createUnitBlock(const std::string& unitType,
                                                 data::context::v2::Context& config,
                                                 const ResolvedUnit& unit,
                                                 const std::string& dataRoot,
                                                 const std::string& onnxLibraryDirectory);

}  // namespace modules
}  // namespace nyx
