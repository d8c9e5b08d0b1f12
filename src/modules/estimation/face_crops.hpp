#pragma once
// Face crops of the object under processing (`objects@current_id` of the
// request), applied by the estimation blocks to the image they read from the
// request: the image is replaced only when the crop succeeds, and a failed
// crop leaves the request as it was.
#include <cstdint>

#include <opencv2/core.hpp>

#include "data/context.hpp"

// The object's face warped onto the five-point alignment, cropSize x cropSize
// (1 to 32768; outside, the library error 0x3e81b5d3).
void cropByKeypoints(cv::Mat& image, nyx::data::context::v2::Context& request, const std::int64_t& cropSize);

// The square region around the object's left_eye, right_eye and mouth points,
// as a view of the image. A region that is not finite (a NaN or an infinite
// point) fails with the library error 0x3e81b5d2; a region outside the image
// fails in the image library's region check.
void cropByEyesAndMouth(cv::Mat& image, nyx::data::context::v2::Context& request);
