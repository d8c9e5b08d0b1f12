#pragma once
// One frame of one stream: a video frame, a depth map or an infrared frame,
// as the frames queue, the pairing lists and a tracking state hold it.
// Copies share the image handle and the matrix data.
#include <cstdint>

#include <opencv2/core.hpp>

#include "utils/image_t.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

struct FrameRecord {
  imaget::ImagePtr image;         // the video frame; empty in a depth or infrared record
  std::int32_t frame_id = 0;      // the stream's id of the video frame
  std::int64_t frame_tick = 0;    // monotonic nanoseconds when the video frame was added
  cv::Mat depth_frame;            // CV_16UC1 depth map, empty unless attached
  float depth_map_2_image_offset_x = 0;
  float depth_map_2_image_offset_y = 0;
  float depth_map_2_image_scale_x = 0;
  float depth_map_2_image_scale_y = 0;
  float horizontal_fov = 0;
  float vertical_fov = 0;
  float depth_unit_in_millimeters = 0;
  cv::Mat ir_frame;               // 8-bit infrared frame, empty unless attached
  float ir_frame_parameters[6] = {};
  std::uint64_t timestamp_microsec = 0;  // for a video frame added without one: frame_tick
  std::uint64_t sync_distance = 0;       // |video timestamp - attached map's timestamp|
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
