#pragma once
// Builders of the recognizer model parts, one per kind for all 32 methods
// (`method` is the method's index in the recognition method table; its part
// files, keys and expected hashes come from the per-method tables):
//
//   buildCropByEyesPart   one crop-by-eyes part of a part file
//   buildSixPartList      the six-part crop-by-eyes list (parts 0 to 4, part 2
//                         twice, the second mirrored)
//   buildCropByFdaPart    the FDA fitter (part 0) and crop network (part 1)
//   buildNnPart           a head
//
// Every builder checks the part hash before any size; a failure releases what
// it built; the caller's settings never change.

#include <string>
#include <vector>

#include "recognition/method_parts.hpp"
#include "recognition/part_runners.hpp"
#include "utils/inference_settings.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

// The crop parameters of crop set E1, E2 or an entry (0 to 5) of T6.
crop_by_eyes::CnnInputParams cropByEyesParams(CropSet set, int entry = 0);

crop_by_eyes::TArray6 buildCropByEyesPart(int method, int part_index, const crop_by_eyes::CnnInputParams& params,
                                          const nyx::utils::InferenceSettings& settings,
                                          const std::vector<std::string>& parts);
crop_by_eyes::TArray6 buildSixPartList(int method, const nyx::utils::InferenceSettings& settings,
                                       const std::vector<std::string>& parts);
crop_by_fda::CnnT buildCropByFdaPart(int method, const nyx::utils::InferenceSettings& settings,
                                     const std::vector<std::string>& parts);
cv::Ptr<util::CNNLoader> buildNnPart(int method, int part_index, const nyx::utils::InferenceSettings& settings,
                                     const std::vector<std::string>& parts);

// Releases the record's loader, then its fitter.
void releasePartHandles(crop_by_fda::CnnT& part) noexcept;
// Moves source into target: the flags, sizes and crop type are copied, the
// target's handles released and replaced by the source's, which end empty.
void assignCropPartSettings(crop_by_fda::CnnT& target, crop_by_fda::CnnT& source) noexcept;

}  // namespace cnnrimpl
}  // namespace lumivex
}  // namespace zorb
