#pragma once
// Settings trees of the CNN face detectors: the capturer's configuration
// turned into a property tree with checked values and unified key names, read
// back by the detector builders. Each builder also replaces the caller's
// inference settings with those read from the configuration it uses.
//
//   base      min_size, max_size, score_threshold (float32)
//   RetinaFace-type  + coarse_score_threshold, filepath (relative), key_id,
//             nms_iou_threshold (float32), memory_limit (double)
//   ULD       + filepath1..3 (data root joined), key_id1..3,
//             coarse_score_threshold, nms_iou_threshold, mask_score_threshold
//             (float32), use_old_type_nms (true only for 1)
//   BLF       base keys from the BLF results configuration, + filepath
//             (relative), key_id, coarse_score_threshold, nms_iou_threshold
//             (double)
//
// The min/max size check runs whenever both keys are present, on their
// numeric values (a text value reads as 1e300).

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "utils/inference_settings.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

boost::property_tree::ptree makeDetectorSettings(const nyx::utils::OverridableConfig& config,
                                                 nyx::utils::InferenceSettings& settings);
boost::property_tree::ptree makeRefaSettings(const nyx::utils::OverridableConfig& config,
                                             nyx::utils::InferenceSettings& settings);
boost::property_tree::ptree makeUldSettings(const nyx::utils::OverridableConfig& config, const std::string& data_root,
                                            nyx::utils::InferenceSettings& settings);
// With `blf_auto`, the base keys and inference settings come from the BLF
// file chosen by min_face_size <= 0.5 * resolution_width (blf_back_config,
// else blf_front_config), with the capturer's overrides added over it.
boost::property_tree::ptree makeBlfSettings(const nyx::utils::OverridableConfig& config, const std::string& data_root,
                                            nyx::utils::InferenceSettings& settings);

// A double narrowed to float32; beyond the float range the infinity of its
// sign, NaN stays NaN.
float narrowToFloat(double value);

}  // namespace lumivex
}  // namespace zorb
