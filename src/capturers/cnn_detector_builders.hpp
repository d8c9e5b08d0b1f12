#pragma once
// What the FLD capturer and the FDA tracker construction build alike from a
// capturer configuration: the CNN face detector adapters from their settings
// trees, and the iris fitter from its configuration file.

#include <cstdint>
#include <memory>
#include <string>

#include "detectors/blf_adapter.hpp"
#include "detectors/retinaface_adapter.hpp"
#include "detectors/uld_adapter.hpp"
#include "fitters/i_fitter.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

// The RetinaFace-type, ULD and BLF adapters, each from its settings tree
// (model paths joined to the data root where the tree keeps them relative).
std::shared_ptr<nyx::RetinafaceAdapter> makeRefaAdapter(const nyx::utils::OverridableConfig& config,
                                                        const std::string& data_root);
std::shared_ptr<nyx::UldAdapter> makeUldAdapter(const nyx::utils::OverridableConfig& config,
                                                const std::string& data_root);
std::shared_ptr<nyx::BlfAdapter> makeBlfAdapter(const nyx::utils::OverridableConfig& config,
                                                const std::string& data_root);

// The iris fitter of the file under `iris_config_filepath` (data root
// joined): its `iris_file` and inference settings. A file that does not open
// fails with 0x4b1d9e03 naming it; an empty or missing `iris_file` text fails
// with "Assertion '!iris_file.empty()' failed" and `empty_file_code`.
std::shared_ptr<nyx::fitter::IFitter> loadIrisFitter(const nyx::utils::OverridableConfig& config,
                                                     const std::string& data_root, std::uint32_t empty_file_code);

}  // namespace lumivex
}  // namespace zorb
