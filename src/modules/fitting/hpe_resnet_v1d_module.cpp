/*
 * Runs the human-pose network over every object of a request in one batch and writes the decoded
 * keypoints back. preprocess crops, letterboxes and normalises each object's box into one malloc'd
 * planar float buffer. It stores the buffer under "objects@input"[0], together with each object's
 * letterbox offsets and id. postprocess reads that same entry back, takes each heatmap's maximum,
 * maps it to image pixels through the offsets and writes keypoints by object index. postprocess
 * therefore relies on the entry that preprocess wrote into the same working Context.
 */
#include "modules/fitting/hpe_resnet_v1d_module.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/fitting/human_pose_crops.hpp"
#include "modules/unit_factory.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

// Factory key for this block; the lambda builds it from the config.
const ScopedBlockMaker registration("nyx::modules::HpeResnetV1DModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new HpeResnetV1DModule(config));
});

// Network geometry: 17 heatmaps of 64 x 48, a quarter of the 256 x 192 input, so one heatmap cell
// spans 4 input pixels.
constexpr int kKeypoints = 17;
constexpr int kMapRows = 64;
constexpr int kMapCols = 48;
constexpr int kInputHeight = 256;
constexpr int kInputWidth = 192;
// Per-channel mean and deviation, applied in RGB order after the pixel values are in the [0, 1]
// float range.
const double kMean[3] = {0.485, 0.456, 0.406};
const double kStd[3] = {0.229, 0.224, 0.225};

// Object count; it is 0 when the request is not a map, has no "objects" or has an empty one.
// process and preprocess both size their work by it.
std::size_t objectCount(const Context& working) {
  if (!working.isMap() || !working.contains("objects")) return 0;
  const Context& objects = working.at("objects");
  return objects.isEmpty() ? 0 : objects.size();
}

}  // namespace

HpeResnetV1DModule::HpeResnetV1DModule(const Context& config)
    : LegacyInferenceModule<HpeResnetV1DModule>(config),
      rawOutput(getContextValue<bool>(config, "raw_output", false)),
      labelMap(readLabelMap(config.at("label_map").get<std::string>())) {
  // Checked once here so preprocess can use shape[1..3] directly. The batch may be dynamic (-1) or
  // any positive count, and each element must be 4 bytes.
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const bool usable = shape.size() == 4 && (shape[0] == -1 || shape[0] >= 1) && shape[1] == 3 &&
                      shape[2] == kInputHeight && shape[3] == kInputWidth &&
                      server->legacyAccessToInferSession()->inputElementSize() == 4;
  NYX_ASSERT_ANON_D(usable, 0x3e81b5d6, "the pose network input must be [N, 3, 256, 192] of floats");
}

void HpeResnetV1DModule::process(Context& context) {
  // Nothing to estimate: no inference and nothing written.
  if (objectCount(context) == 0) return;
  LegacyInferenceModule<HpeResnetV1DModule>::process(context);
}

void HpeResnetV1DModule::preprocess(Context& working) {
  // Image as an OpenCV matrix; only 8-bit or 32-bit float depth is accepted.
  cv::Mat image = nyx::data::bsmToCvMat(working.at("image"), true);
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x11113333,
                    "only 8U and 32F image types are suported");
  // Grey images become three-channel so that the BGR-to-RGB swap and the three-plane split below
  // work.
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  // The batch entry is reset so nothing from an earlier request survives; postprocess reads it
  // back.
  Context& entry = working["objects@input"][0];
  entry = Context();
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const int C = static_cast<int>(shape[1]), H = static_cast<int>(shape[2]), W = static_cast<int>(shape[3]);
  // Bytes per object. For a [N, 3, 256, 192] input this is 3 * 256 * 192 * 4 = 589824, and the
  // buffer holds n of these back to back.
  const std::size_t perObject = static_cast<std::size_t>(C) * H * W * sizeof(float);
  const std::size_t n = objectCount(working);
  void* raw = std::malloc(perObject * n);
  if (raw == nullptr) throw std::bad_alloc();
  // Owned by a shared_ptr whose deleter calls free, matching the malloc above.
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });

  Context offsets, ids;
  offsets = std::vector<Context>();
  ids = std::vector<Context>();
  Context& objects = working["objects"];
  for (std::size_t i = 0; i < n; ++i) {
    Context& object = objects[static_cast<std::int64_t>(i)];
    const Context& bbox = object["bbox"];
    // bbox is normalised (x1, y1, x2, y2) and is turned into image pixels here.
    std::vector<PoseBox> boxes{PoseBox(bbox[0].get<double>() * image.cols, bbox[1].get<double>() * image.rows,
                                       bbox[2].get<double>() * image.cols, bbox[3].get<double>() * image.rows)};
    // Widens the box to 192:256 and scales it by 1.25, so the crop already has the network's
    // aspect and the letterbox adds little or no padding.
    fitBoxToAspect(boxes, {kInputWidth, kInputHeight}, 1.25);
    cv::Mat crop = cropBoxWithPadding(image, boxes);
    const std::vector<double> letterbox = letterboxResize(crop, W, H);
    Context row;
    // Per-object row: left pad, top pad, letterbox scale, box x1 and box y1. These are everything
    // postprocess needs to map heatmap cells back to image pixels.
    for (double v : {letterbox[0], letterbox[1], letterbox[2], boxes[0][0], boxes[0][1]}) row.push_back(v);
    offsets.push_back(std::move(row));
    cv::cvtColor(crop, crop, cv::COLOR_BGR2RGB);
    // 8-bit values 0..255 are scaled by 1/255 into [0, 1]; float images are used as they are.
    if (crop.depth() == CV_8U) crop.convertTo(crop, CV_32F, 0.003921568859368563);
    // Object i's slot in the batch buffer, filled in channel-planar (CHW) order.
    float* planes = reinterpret_cast<float*>(buffer.get() + i * perObject);
    std::vector<cv::Mat> split;
    cv::split(crop, split);
    for (int c = 0; c < C; ++c) {
      const float* from = split[static_cast<std::size_t>(c)].ptr<float>();
      float* to = planes + static_cast<std::size_t>(c) * H * W;
      for (int k = 0; k < H * W; ++k)
        to[k] = static_cast<float>((static_cast<double>(from[k]) - kMean[c]) / kStd[c]);
    }
    // Ids are copied in object order; their count becomes the batch size that postprocess sees.
    ids.push_back(Context(object["id"]));
  }
  // The buffer, its byte size and the object count describe the batch input; the offsets and ids
  // feed postprocess.
  entry["result_offset"] = std::move(offsets);
  entry["id"] = std::move(ids);
  entry["input_ptr"] = std::move(buffer);
  entry["input_bytes"] = static_cast<unsigned long>(perObject * n);
  entry["batch_size"] = static_cast<unsigned long>(n);
}

void HpeResnetV1DModule::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  // Without an output buffer nothing is decoded or written.
  if (!output) return;
  const Context& entry = working.at("objects@input")[0];
  const Context& ids = entry.at("id");
  const Context& offsets = entry.at("result_offset");
  // n comes from the ids preprocess stored, so it matches the layout of the buffer.
  const std::size_t n = ids.size();
  const std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  const auto& shapes = session->outputShapes();
  const auto& types = session->outputTypes();
  // The output must hold at least n batch entries of 17 x 64 x 48, of the element type the message
  // calls floats. This is checked before any value is read or written.
  const bool usable = !shapes.empty() && shapes[0].size() == 4 && shapes[0][0] >= static_cast<std::int64_t>(n) &&
                      shapes[0][1] == kKeypoints && shapes[0][2] == kMapRows && shapes[0][3] == kMapCols &&
                      !types.empty() && types[0] == 1;
  NYX_ASSERT_ANON_D(usable, 0x3e81b5d6, "the pose network output must be [N, 17, 64, 48] of floats");

  std::vector<std::vector<std::vector<float>>> records(n);
  float* maps = reinterpret_cast<float*>(output.get());
  for (std::size_t i = 0; i < n; ++i) {
    (void)ids[static_cast<std::int64_t>(i)].get<std::int64_t>();
    const Context& off = offsets[static_cast<std::int64_t>(i)];
    const double o[5] = {off[0].get<double>(), off[1].get<double>(), off[2].get<double>(), off[3].get<double>(),
                         off[4].get<double>()};
    // Each record is x, y and confidence for one keypoint.
    records[i].assign(kKeypoints, std::vector<float>(3, 0.f));
    for (int k = 0; k < kKeypoints; ++k) {
      // Heatmap k of object i, wrapped without copying, starting (i * 17 + k) * 64 * 48 floats
      // into the output.
      const cv::Mat heatmap(kMapRows, kMapCols, CV_32F,
                            maps + (i * kKeypoints + static_cast<std::size_t>(k)) * kMapRows * kMapCols);
      double maxValue = 0;
      cv::Point maxLocation;
      // Only the first maximum location is kept, and its value becomes the confidence.
      cv::minMaxLoc(heatmap, nullptr, &maxValue, nullptr, &maxLocation);
      // Cell to image pixel: times 4 into input pixels, minus the letterbox padding, times the
      // scale, plus the box corner. For example, cell x 24 with left pad 0, scale 1.5625 and box
      // x1 100 gives (96 - 0) * 1.5625 + 100 = 250.
      records[i][static_cast<std::size_t>(k)] = {static_cast<float>((4.0 * maxLocation.x - o[0]) * o[2] + o[3]),
                                                 static_cast<float>((4.0 * maxLocation.y - o[1]) * o[2] + o[4]),
                                                 static_cast<float>(maxValue)};
    }
  }
  // With raw_output the records are computed but nothing is written.
  if (rawOutput) return;
  // Image shape, read as (height, width, ...), is used to normalise the keypoints.
  const Context& shapeContext = working.at("image").at("shape");
  std::vector<std::int32_t> imageShape;
  for (std::size_t i = 0; i < shapeContext.size(); ++i)
    imageShape.push_back(static_cast<std::int32_t>(shapeContext[static_cast<std::int64_t>(i)].get<std::int64_t>()));
  Context& objects = working["objects"];
  for (std::size_t i = 0; i < n; ++i)
    objects[static_cast<std::int64_t>(i)]["keypoints"] = keypointsToContext(records[i], labelMap, imageShape);
}

}  // namespace modules
}  // namespace nyx
