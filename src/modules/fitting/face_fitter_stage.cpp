/*
 * Runs the request-per-face part of a face fitter stage over a working Context. start converts
 * each image, wraps it in a Context shared by all its faces, and moves each face into its own
 * server request. It keeps the futures index-aligned with the images and faces. collect must
 * follow start on the same working Context: it waits on each future and writes the fitted face
 * back into the empty slot its request left. The remaining helpers run while a request is
 * processed: they read the request's image and face window, check the network input, pack crops
 * into planar tensors and find a request's slice of the output buffer.
 */
#include "modules/fitting/face_fitter_stage.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <utility>

#include "data/image_blob.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {
namespace face_fitter_stage {

using nyx::data::context::v2::getContextValue;
using ResultFuture = std::shared_ptr<std::future<Context>>;
using SharedContext = std::shared_ptr<Context>;

namespace {

// An empty Context, or an array or map without entries, counts as having no faces.
bool holdsNothing(const Context& objects) {
  if (objects.isEmpty()) return true;
  return (objects.isArray() || objects.isMap()) && objects.size() == 0;
}

// A pixel edge rounded half away from zero and clamped to [0, limit]; NaN
// gives 0.
float roundedEdge(double v, int limit) {
  // The negated comparison also routes NaN and zero to 0. For example, width 640: 0.2505 gives
  // 160.32, which becomes 160; 1.1 gives 704, which is clamped to 640.
  if (!(v > 0)) return 0.f;
  if (v >= limit) return static_cast<float>(limit);
  return static_cast<float>(std::round(v));
}

// Used on the failure path to drop every "shared_data" still held by a face entry, so no image
// reference stays in the working Context.
void eraseSharedData(Context& working) {
  Context& in = working["input"];
  if (!in.isArray()) return;
  for (Context& input : in) {
    if (!input.isMap() || !input.contains("objects")) continue;
    Context& objects = input["objects"];
    if (!objects.isArray()) continue;
    for (Context& face : objects)
      if (face.isMap() && face.contains("shared_data")) face.erase("shared_data");
  }
}

// Waits for every valid future still pending, so that no request of this call
// outlives it.
void waitForAll(Context& working) {
  // Each level is type-checked because this runs on the error path, where the structure may be
  // incomplete.
  if (!working.isMap() || !working.contains("__result_futures")) return;
  Context& all = working["__result_futures"];
  if (!all.isArray()) return;
  for (Context& futures : all) {
    if (!futures.isArray()) continue;
    for (Context& entry : futures) {
      if (!entry.is<ResultFuture>()) continue;
      const ResultFuture future = entry.get<ResultFuture>();
      // wait() rather than get() leaves a stored exception unthrown here, so the error that
      // triggered cleanup is the one that propagates.
      if (future && future->valid()) future->wait();
    }
  }
}

}  // namespace

StageSettings readStageSettings(const Context& config, bool readRknn) {
  StageSettings s;
  s.extraOutput = getContextValue<bool>(config, "extra_output", false);
  s.withoutObjects = getContextValue<bool>(config, "without_objects", false);
  // Without readRknn, useRknn stays false whatever the config holds.
  if (readRknn) s.useRknn = getContextValue<bool>(config, "use_rknn", false);
  return s;
}

void start(nyx::inference::ProcessingServer& server, nyx::inference::Client& client, Context& working,
           bool withoutObjects, const std::shared_ptr<nyx::inference::TimingStatistics>& statistics,
           const char* timerName) {
  Context& in = working["input"];
  Context& all = working["__result_futures"];
  // Resets the futures list before any early return, so nothing from an earlier call remains.
  all = std::vector<Context>();
  if (in.isEmpty()) return;
  all.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    Context& input = in[static_cast<std::int64_t>(i)];
    cv::Mat image;
    {
      std::unique_ptr<nyx::inference::ScopedTimer> timer;
      // The timer lives only inside this block, so it measures the conversion alone.
      if (statistics && timerName) timer = std::make_unique<nyx::inference::ScopedTimer>(statistics, timerName);
      image = nyx::data::bsmToCvMat(input.at("image"), false);
    }
    NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x7a11d233,
                      "only 8U and 32F image types are suported");
    // A single Context per image holds the image for every request of that image.
    const SharedContext shared = std::make_shared<Context>();
    (*shared)["image"] = image;

    Context& objects = input["objects"];
    // The added empty face is no map, so faceWindow later falls back to the whole image.
    if (holdsNothing(objects) && withoutObjects) objects.push_back(Context());
    Context futures;
    futures = std::vector<Context>();
    // A scalar or empty "objects" sends no request.
    const std::size_t count = holdsNothing(objects) ? 0 : objects.size();
    futures.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
      Context& face = objects[static_cast<std::int64_t>(j)];
      face["shared_data"] = shared;
      // Moves the face into the request and leaves an empty placeholder at index j. collect fills
      // that same index with the fitted result.
      Context request(std::move(face));
      face = Context();
      // futures[j] belongs to objects[j]; collect relies on this pairing.
      futures.push_back(server.process(client, request));
    }
    all.push_back(std::move(futures));
  }
}

void collect(Context& working) {
  try {
    Context& in = working["input"];
    Context& all = working["__result_futures"];
    // Both levels must match in size, because results are placed by position.
    if (in.size() != all.size()) throw std::runtime_error("invalid futures size!");
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::int64_t image = static_cast<std::int64_t>(i);
      Context& objects = in[image]["objects"];
      Context& futures = all[image];
      if (objects.size() != futures.size()) throw std::runtime_error("invalid futures size!");
      for (std::size_t j = 0; j < objects.size(); ++j) {
        const std::int64_t face = static_cast<std::int64_t>(j);
        const ResultFuture future = futures[face].get<ResultFuture>();
        if (!future) throw std::runtime_error("invalid future pointer");
        if (!future->valid()) throw std::runtime_error("invalid future");
        // get() rethrows any error raised while the face was fitted.
        Context fitted = future->get();
        if (fitted.isMap() && fitted.contains("shared_data")) fitted.erase("shared_data");
        objects[face] = std::move(fitted);
      }
    }
    // Erased only after every face is placed, so a failure midway still finds the futures for
    // waitForAll.
    working.erase("__result_futures");
  } catch (...) {
    // Waits first, so no outstanding request still reads the shared image while cleanup runs, then
    // rethrows the original error.
    waitForAll(working);
    eraseSharedData(working);
    if (working.isMap()) working.erase("__result_futures");
    throw;
  }
}

const cv::Mat& requestImage(const Context& request) {
  // Requires the "shared_data" that start attached.
  const SharedContext& shared = request.at("shared_data").get<SharedContext>();
  if (!shared) throw std::runtime_error("invalid shared data pointer");
  return shared->at("image").get<cv::Mat>();
}

FaceWindow faceWindow(const Context& request, int width, int height) {
  FaceWindow window;
  // "rrect" takes precedence over "bbox". Its centre and size are taken as they are, in pixels.
  if (request.isMap() && request.contains("rrect")) {
    const cv::RotatedRect& r = request.at("rrect").get<cv::RotatedRect>();
    window.cx = r.center.x;
    window.cy = r.center.y;
    window.w = r.size.width;
    window.h = r.size.height;
    window.angleDegrees = r.angle;
    window.rotated = true;
  } else if (request.isMap() && request.contains("bbox")) {
    const Context& b = request.at("bbox");
    // bbox entries are image fractions. For example, 640x480 with [0.25, 0.1, 0.75, 0.9] gives x1
    // 160, y1 48, x2 480, y2 432, so w 320, h 384 and centre (320, 240).
    const float x1 = roundedEdge(width * b[0].retype_as<double>(), width);
    const float y1 = roundedEdge(height * b[1].retype_as<double>(), height);
    const float x2 = roundedEdge(width * b[2].retype_as<double>(), width);
    const float y2 = roundedEdge(height * b[3].retype_as<double>(), height);
    window.w = x2 - x1;
    window.h = y2 - y1;
    window.cx = x1 + window.w / 2;
    window.cy = y1 + window.h / 2;
  } else {
    window.w = static_cast<float>(width);
    window.h = static_cast<float>(height);
    // The whole-image centre uses (size - 1) / 2, the middle pixel index, while bbox uses x1 +
    // w/2.
    window.cx = static_cast<float>(width - 1) / 2;
    window.cy = static_cast<float>(height - 1) / 2;
  }
  return window;
}

StageInput checkStageInput(nyx::inference::ProcessingServer& server, const std::vector<int>& channels,
                           std::int32_t elementSize) {
  // Only the first model input is checked and described.
  const std::vector<std::int64_t>& shape = server.inputShapes().at(0);
  const std::int32_t modelElement = server.legacyAccessToInferSession()->inputElementSize();
  // Each later flag includes `rank`, so shape[1..3] are read only when the shape has four
  // dimensions.
  const bool rank = shape.size() == 4 && shape[0] == 1;
  const bool square = rank && shape[2] >= 1 && shape[2] <= kMaxModelInputSide && shape[3] == shape[2];
  const bool channelsOk =
      rank && std::find(channels.begin(), channels.end(), static_cast<int>(shape[1])) != channels.end();
  NYX_ASSERT_ANON_D(rank && square && channelsOk && modelElement == elementSize, 0x2f6b91c4,
                    "the face fitter's network input must be [1, C, S, S] of " << elementSize
                                                                                << "-byte elements");
  StageInput input;
  input.side = static_cast<int>(shape[2]);
  input.channels = static_cast<int>(shape[1]);
  input.bytes = modelInputBytes(shape, modelElement);
  return input;
}

// Builds the tensor, then wraps each plane c as a Mat header over the tensor memory at (0, c).
// mixChannels copies crop channel c straight into it, and crop channels past `channels` are
// dropped.
cv::Mat planarTensor(const cv::Mat& crop, int channels) {
  NYX_ASSERT_ANON_D(crop.depth() == CV_32F && crop.channels() >= channels, 0x2f6b91c4,
                    "a crop of " << crop.channels() << " channels cannot fill " << channels << " input planes");
  const int sizes[4] = {1, channels, crop.rows, crop.cols};
  cv::Mat tensor(4, sizes, CV_32F);
  std::vector<cv::Mat> planes;
  std::vector<int> pairs;
  for (int c = 0; c < channels; ++c) {
    planes.emplace_back(crop.rows, crop.cols, CV_32F, tensor.ptr<float>(0, c));
    pairs.push_back(c);
    pairs.push_back(c);
  }
  cv::mixChannels(&crop, 1, planes.data(), planes.size(), pairs.data(), static_cast<std::size_t>(channels));
  return tensor;
}

void* preparedInput(Context& prepared, std::size_t bytes) {
  cv::Mat& blob = prepared.at("img_blob").get<cv::Mat>();
  // A non-continuous blob reports 0 bytes, so only a continuous blob's real size is compared with
  // `bytes`.
  checkNetworkInputBytes(blob.isContinuous() ? blob.total() * blob.elemSize() : 0, bytes);
  return blob.data;
}

std::int64_t sumOfSecondDimensions(const Context& prepared) {
  const auto& shapes = prepared.at("output_shapes").get<std::vector<std::vector<std::int64_t>>>();
  std::int64_t sum = 0;
  for (const std::vector<std::int64_t>& shape : shapes) {
    // Each dimension is bounded by 2^24, so the int64 sum cannot overflow.
    NYX_ASSERT_ANON_D(shape.size() >= 2 && shape[1] >= 0 && shape[1] <= (1 << 24), 0x3c81e5d2,
                      "face fitter outputs must have a second dimension");
    sum += shape[1];
  }
  return sum;
}

std::int64_t firstSecondDimension(const Context& prepared) {
  const auto& shapes = prepared.at("output_shapes").get<std::vector<std::vector<std::int64_t>>>();
  NYX_ASSERT_ANON_D(!shapes.empty() && shapes[0].size() >= 2 && shapes[0][1] >= 0 && shapes[0][1] <= (1 << 24),
                    0x3c81e5d2, "face fitter outputs must have a second dimension");
  return shapes[0][1];
}

// Treats all outputs as one contiguous float buffer. total is the element count of every output,
// and each product is guarded to stay at or below 2^40. For example, stride 70 and index 2 return
// values 140 to 209, which needs total >= 210.
const float* requestValues(const std::shared_ptr<unsigned char>& output, const Context& prepared,
                           std::int64_t index, std::int64_t stride, std::int64_t needed) {
  const auto& shapes = prepared.at("output_shapes").get<std::vector<std::vector<std::int64_t>>>();
  const auto& types = prepared.at("output_types").get<std::vector<int>>();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    NYX_ASSERT_ANON_D(i < types.size() && types[i] == 1, 0x3c81e5d2,
                      "face fitter outputs must be 32-bit floats");
    std::int64_t count = 1;
    for (const std::int64_t d : shapes[i]) {
      NYX_ASSERT_ANON_D(d >= 0 && (d == 0 || count <= (std::int64_t{1} << 40) / d), 0x3c81e5d2,
                        "face fitter output of unusable shape");
      count *= d;
    }
    total += count;
  }
  NYX_ASSERT_ANON_D(stride >= needed, 0x3c81e5d2,
                    "the face fitter network gives " << stride << " values per face, " << needed << " are needed");
  NYX_ASSERT_ANON_D(output && index >= 0 && (index + 1) * stride <= total, 0x3c81e5d2,
                    "the face fitter network output holds no values for face " << index);
  // The pointer aliases `output`, so the caller must keep it alive while reading.
  return reinterpret_cast<const float*>(output.get()) + index * stride;
}

void nameNewFace(Context& face) {
  // A face that already has a class keeps its id and class.
  if (face.isMap() && face.contains("class")) return;
  face["id"] = static_cast<std::int64_t>(0);
  face["class"] = std::string("face");
}

void writePoints(Context& face, std::vector<Context>&& points, const char* fitterType) {
  Context& keypoints = face["keypoints"];
  // Replaces only "points" and "fitter_type"; other keypoint keys stay.
  keypoints["points"] = std::move(points);
  keypoints["fitter_type"] = std::string(fitterType);
}

}  // namespace face_fitter_stage
}  // namespace modules
}  // namespace nyx
