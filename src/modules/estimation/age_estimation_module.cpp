/*
 * Registers AgeEstimationModule with the unit factory and builds its inner inference block from
 * the configured model version. roundedAge turns the network's float age into the integer written
 * as "age".
 */
#include "modules/estimation/age_estimation_module.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "modules/unit_factory.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

// Registration runs at load time, so the factory can build the module from a configuration under
// this name.
const ScopedBlockMaker registration("nyx::modules::AgeEstimationModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new AgeEstimationModule(config));
});

}  // namespace

std::int64_t roundedAge(float years) {
  // std::round rounds halves away from zero: 34.5 gives 35 and -2.5 gives -3.
  const double r = std::round(static_cast<double>(years));
  // This literal becomes exactly 2^63 as a double, so anything from there up saturates to the
  // maximum.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

AgeEstimationModule::AgeEstimationModule(const Context& config) {
  const std::int64_t version = getContextValue<std::int64_t>(config, "model_version", 1);
  if (version == 1)
    innerBlock = std::make_unique<AgeEstimationInference<AgeEstimationModule, TypeCrop::Bbox>>(config);
  else if (version == 2)
    innerBlock = std::make_unique<AgeEstimationInference<AgeEstimationModule, TypeCrop::EyesAndMouth>>(config);
  else
    throw std::runtime_error("not support version");
  // Only 1 or 2 reach this cast, so it is exact.
  modelVersion = static_cast<std::int32_t>(version);
}

}  // namespace modules
}  // namespace nyx
