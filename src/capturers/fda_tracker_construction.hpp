#pragma once
// createFDATracker: the FDA tracker of a capturer ini file, for the FDA-tracker
// capturer (single-face rerun allowed) and the video worker (not allowed).
//
// Steps in order, each check failing before anything later is read: the
// landmark fitter ("fitter_type": "fda" when absent, "mesh", "pb_ff"), the
// tracker owning it ("use_legacy_tracker"), the iris fitter ("iris_enabled";
// an empty `iris_file` fails with 0x9525532c), the
// five tracking thresholds, the disable-phase-1 flag, the fake detections
// ("fake_detections_cnt" > 0: numbered "fake_rect_*" keys, no detector) or the
// detector ("detector_sub_type" "blf", "refa", "uld", "pb_fd"; anything else
// is the cached LBF detector from "lbf_detector_file" with its size checks),
// "base_angle" (1..3, else 0), the detection periods and the single-face
// rerun.

#include <memory>
#include <string>

#include "trackers/fda_tracker_with_state.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {

std::shared_ptr<nyx::fdatracker::FDATrackerWithState> createFDATracker(const nyx::utils::OverridableConfig& config,
                                                                       const std::string& data_root,
                                                                       bool single_face_rerun_allowed);

}  // namespace lumivex
}  // namespace zorb
