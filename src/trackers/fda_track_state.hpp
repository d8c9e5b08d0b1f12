#pragma once
// The records the FDA tracker passes around (a frame, one tracked face on one
// frame, the tracking thresholds) and the filter that drops failed, lost and
// duplicate tracks.
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "fitters/i_fitter.hpp"
#include "utils/image_t.hpp"

namespace nyx {
namespace fdatracker {

struct Frame {
  imaget::ImagePtr image;
  std::int64_t timestamp = 0;
  std::int32_t frame_id = 0;
};

struct TrackState {
  std::int32_t id = 0;
  std::int32_t frame_id = 0;
  cv::Ptr<fitter::IShape> shape;
  float box_x = 0, box_y = 0, box_width = 0, box_height = 0;
  float box_angle = 0;
  float rect_x = 0, rect_y = 0, rect_width = 0, rect_height = 0, rect_angle = 0;
  float confidence = 1.0f;
  bool good = false;
  bool confirmed = false;
  bool tracker_fail = false;
  cv::Ptr<fitter::IShape> iris_shape;
  std::int32_t weak_count = 0;
  std::int32_t bad_count = 0;

  cv::RotatedRect rect() const { return {{rect_x, rect_y}, {rect_width, rect_height}, rect_angle}; }
};

struct FdaTrackerParams {
  float good_threshold = 0.98f;
  float continue_tracking_threshold = 0.4f;
  float bad_visibility_threshold = 0.0f;
  float duplicate_distance_factor = 0.4f;
  float duplicate_size_factor = 0.4f;
  float duplicate_angle_tolerance = 0.2f;
  float min_face_size = 10.0f;
  std::int32_t max_weak_count_wait = 30;
  std::int32_t max_bad_count_wait = 5;
  bool disable_tracking_phase1 = false;
};

// The face visibility score of a fitted shape (0 for a shape that has none).
float visibilityScore(const cv::Ptr<fitter::IShape>& shape);

// Whether two boxes (centres, heights, angles in degrees) count as one face.
bool sameFace(const FdaTrackerParams& params, const TrackState& a, const TrackState& b);

// Drops failed, lost, too small and duplicate tracks; a surviving confirmed
// duplicate gets the next id from next_id and loses its confirmed flag.
std::vector<TrackState> filterTracks(std::int32_t& next_id, const FdaTrackerParams& params,
                                     const std::vector<TrackState>& faces);

}  // namespace fdatracker
}  // namespace nyx
