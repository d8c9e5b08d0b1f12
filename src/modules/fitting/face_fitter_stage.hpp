#pragma once
// What the two request-based face fitter stages (mesh and FDA) share: their
// configuration keys, the submission of one server request per face and the
// gathering of the fitted faces, the face window, the reading of a request's
// network values, and the writing of the fitted object's common keys.
//
// Working Context of a call (built by the MultiInputAdapter):
//   "input"             one Context per image, each with "image" and "objects"
//   "__result_futures"  between start and collect: per image, one
//                       std::shared_ptr<std::future<Context>> per face
// Each face travels to the server as its own request, with "shared_data" (a
// std::shared_ptr<Context> holding the image as a cv::Mat under "image")
// shared by the faces of one image.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "inference/processing_server.hpp"
#include "inference/timing_statistics.hpp"

namespace nyx {
namespace modules {
namespace face_fitter_stage {

using nyx::data::context::v2::Context;

// Library error code of a request whose network values are fewer than the
// stage decodes, or whose outputs are not 32-bit floats.
constexpr std::uint32_t kFitterOutputRefused = 0x3c81e5d2;

struct StageSettings {
  bool extraOutput = false;     // "extra_output"
  bool withoutObjects = false;  // "without_objects"
  bool useRknn = false;         // "use_rknn" (FDA only)
};

// Strict bool reads with default false; "use_rknn" only when `readRknn`.
StageSettings readStageSettings(const Context& config, bool readRknn);

// Sends one request per face of every image of working["input"] and stores
// the futures under working["__result_futures"]. An image whose depth is not
// 8-bit unsigned or 32-bit float fails with 0x7a11d233 before any request of
// it is sent. An image without faces sends one request for an empty face when
// `withoutObjects` is set, none otherwise. The image conversion is timed as
// `timerName` into `statistics` when both are given.
void start(nyx::inference::ProcessingServer& server, nyx::inference::Client& client, Context& working,
           bool withoutObjects, const std::shared_ptr<nyx::inference::TimingStatistics>& statistics,
           const char* timerName);

// Waits for every future and puts each fitted face back in its place without
// "shared_data", then erases "__result_futures". Fails with "invalid futures
// size!", the type mismatch of an entry that is no future, "invalid future
// pointer", "invalid future", or the error raised while the face was fitted;
// on a failure every outstanding request is still waited for, and
// "__result_futures" and every "shared_data" are erased before the error
// propagates.
void collect(Context& working);

// The image of a request (its "shared_data" image).
const cv::Mat& requestImage(const Context& request);

// The face window in image pixels: from "rrect" (centre, size, angle in
// degrees), else from "bbox" (edges rounded half away from zero and clamped
// to the image; angle 0), else the whole image.
struct FaceWindow {
  float cx = 0, cy = 0, w = 0, h = 0;
  float angleDegrees = 0;
  bool rotated = false;  // from "rrect"
};
FaceWindow faceWindow(const Context& request, int width, int height);

// The first input's side S and channel count C ([1, C, S, S]).
struct StageInput {
  int side = 0;
  int channels = 0;
  std::size_t bytes = 0;  // what the server reads per request
};
// Refuses (0x2f6b91c4) a first input that is not [1, C, S, S] with C in
// `channels`, 1 <= S, of `elementSize`-byte elements.
StageInput checkStageInput(nyx::inference::ProcessingServer& server, const std::vector<int>& channels,
                           std::int32_t elementSize);

// The planar float tensor {1, C, S, S} of the first C channels of `crop`
// (a 32-bit float image of at least C channels; otherwise 0x2f6b91c4).
cv::Mat planarTensor(const cv::Mat& crop, int channels);

// The address of the prepared "img_blob" after checking that it holds the
// `bytes` the server reads (0x2f6b91c5).
void* preparedInput(Context& prepared, std::size_t bytes);

// The `count` values of request `index`: `stride` floats per request from
// the start of the output buffer. Fails with kFitterOutputRefused when the
// outputs are not 32-bit floats, hold fewer than (index + 1) * stride values
// or `stride` is below `needed`.
const float* requestValues(const std::shared_ptr<unsigned char>& output, const Context& prepared,
                           std::int64_t index, std::int64_t stride, std::int64_t needed);

// Sum of the second dimensions of every output ("output_shapes").
std::int64_t sumOfSecondDimensions(const Context& prepared);
// Second dimension of the first output.
std::int64_t firstSecondDimension(const Context& prepared);

// Gives a face without "class" the "id" 0 and the "class" "face".
void nameNewFace(Context& face);

// Replaces keypoints.points of `face` by `points` (each {"proj": [...]})
// and sets fitter_type.
void writePoints(Context& face, std::vector<Context>&& points, const char* fitterType);

}  // namespace face_fitter_stage
}  // namespace modules
}  // namespace nyx
