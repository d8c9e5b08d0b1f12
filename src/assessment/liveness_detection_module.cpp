/*
 * Scores each face object in a request for liveness by running two networks on differently
 * enlarged crops around the face and averaging their live-class probabilities.
 * LivenessDetectionModule::process walks "objects" and sets "objects@current_id" for processFace.
 * processFace builds each crop and hands it as a sub-request "image" to one of two
 * LivenessBaseModule instances. Their preprocess lays the image out as a planar float input, and
 * their postprocess softmaxes the first output into one "liveness" object.
 */
#include "assessment/liveness_detection_module.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "estimators/liveness_2d_model_v2.hpp"
#include "modules/estimation_output.hpp"
#include "modules/fitting/keypoint_tables.hpp"
#include "modules/model_input_check.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;

// The square side comes from the third dimension of the first input; preprocess uses it as both
// width and height, so every image is resized to side x side whatever its aspect.
LivenessBaseModule::LivenessBaseModule(const Context& config) : LegacyInferenceModule<LivenessBaseModule>(config) {
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  NYX_ASSERT_ANON_D(shape.size() == 4 && shape[2] >= 1 && shape[2] <= kMaxModelInputSide, 0x5d0c7a41,
                    "the liveness network input must be [N, C, S, S]");
  side = static_cast<int>(shape[2]);
}

// Builds the model input from "image": bilinear resize to side x side, gray expanded to three
// channels, float conversion, then channel-by-channel layout; colour images keep their own channel
// order.
void LivenessBaseModule::preprocess(Context& working) {
  const cv::Mat image = nyx::data::bsmToCvMat(working.at("image"), false);
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x7a11d233,
                    "only 8U and 32F image types are suported");
  const std::int64_t channels = server->inputShapes().at(0).at(1);
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
  resized.convertTo(resized, CV_32F);
  NYX_ASSERT_ANON_D(channels == 3 && resized.channels() == 3, 0x11561385, "Need 3 channel image (RGB)");
  const std::size_t plane = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  std::shared_ptr<unsigned char> buffer = nyx::data::makeOwnedBlob(3 * plane * sizeof(float));
  float* out = reinterpret_cast<float*>(buffer.get());
  std::vector<cv::Mat> planes;
  // Each plane is a Mat header over a slice of the blob, with channel c starting c * side * side
  // floats in. Because size and type already match, cv::split writes straight into the buffer.
  // With side 80 the blob holds 3 * 6400 floats, 76800 bytes.
  for (int c = 0; c < 3; ++c) planes.emplace_back(side, side, CV_32F, out + c * plane);
  cv::split(resized, planes);
  Context& inputs = working["objects@input"];
  if (inputs.size() == 0) inputs.push_back(Context());
  inputs[0]["input_ptr"] = std::move(buffer);
}

// Replaces "objects" in the sub-request with one object whose "liveness" is the softmax
// probability of element 1.
void LivenessBaseModule::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  if (!output) throw NYX_ERROR("No buffer", 0x07656a9c);
  const std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  const std::vector<float> values =
      estimation_output::readFirstOutputScores(output, session->outputShapes(), session->outputTypes(), 0xcb64809c);
  // Element 1 is the live class.
  NYX_ASSERT_ANON_D(values.size() >= 2, 0x7b64809c, "unsupported output shape");
  const std::vector<float> probabilities = nyx::softmax(values);
  Context result;
  result["liveness"] = static_cast<double>(probabilities[1]);
  Context objects;
  objects.push_back(std::move(result));
  working["objects"] = std::move(objects);
}

// Each copy of the configuration swaps in its own model path key and a distinct model_version (1
// for 2.7, 2 for 4.0) and keeps every other key.
LivenessDetectionModule::LivenessDetectionModule(const Context& config) {
  livenessThreshold = nyx::data::context::v2::getContextValue<double>(config, "liveness_threshold", 0.9);
  Context a = config;
  a["model_path"] = config["model_scale2.7_path"];
  a["model_version"] = std::int64_t{1};
  Context b = config;
  b["model_path"] = config["model_scale4.0_path"];
  b["model_version"] = std::int64_t{2};
  networkA = std::make_shared<LivenessBaseModule>(a);
  networkB = std::make_shared<LivenessBaseModule>(b);
}

LivenessDetectionModule::~LivenessDetectionModule() = default;

// The index reaches processFace only through "objects@current_id", which is removed once all faces
// are done.
void LivenessDetectionModule::process(Context& request) {
  NYX_ASSERT_ANON_D(request.contains("objects"), 0xaa59e948, "need objects");
  for (std::size_t i = 0; i < request["objects"].size(); ++i) {
    request["objects@current_id"] = static_cast<std::int32_t>(i);
    processFace(request);
  }
  request.erase("objects@current_id");
}

void LivenessDetectionModule::processFace(Context& request) {
  const std::int32_t index = request.at("objects@current_id").get<std::int32_t>();
  Context& object = request["objects"][static_cast<std::int64_t>(index)];
  const Context& face = object;
  const std::string cls = face.isMap() && face.contains("class") ? face.at("class").get<std::string>() : "";
  NYX_ASSERT_ANON_D(cls == "face", 0x7a11d253, "input is not a face!");

  const cv::Mat image = nyx::data::bsmToCvMat(request.at("image"), false);
  cv::Mat bgr;
  // Accepts RGB or RGBA input; everything below works on BGR.
  cv::cvtColor(image, bgr, image.channels() == 4 ? cv::COLOR_RGBA2BGR : cv::COLOR_RGB2BGR);
  const int W = bgr.cols, H = bgr.rows;
  std::vector<cv::Point2f> points;
  getAlignmentPoints(face["keypoints"], points, W, H);

  // Clamped bounds of the alignment points: minima start high and stop at 0, maxima start at 0 and
  // stop at W - 1 or H - 1. Points x 100..180, y 90..200 give w 80, h 110.
  float min_x = 1000000.0f, min_y = 1000000.0f, max_x = 0.0f, max_y = 0.0f;
  for (const cv::Point2f& p : points) {
    min_x = std::max(std::min(min_x, p.x), 0.0f);
    max_x = std::min(std::max(max_x, p.x), static_cast<float>(W - 1));
    min_y = std::max(std::min(min_y, p.y), 0.0f);
    max_y = std::min(std::max(max_y, p.y), static_cast<float>(H - 1));
  }
  const float w = max_x - min_x, h = max_y - min_y;
  // The square uses the shorter extent, truncated, at the top-left corner; the example gives 80 x
  // 80 at (100, 90).
  const int square_side = static_cast<int>(w > h ? h : w);
  const cv::Rect square(static_cast<int>(min_x), static_cast<int>(min_y), square_side, square_side);
  // Outside the image: the image library's region error.
  const cv::Mat inside = bgr(square);
  (void)inside;

  float scores[2];
  // Index 0 pairs enlargement 2.7 with networkA and index 1 pairs 4.0 with networkB. Both crops
  // grow from the same square and are limited to the image.
  const float enlargements[2] = {enlargementA, enlargementB};
  LivenessBaseModule* networks[2] = {networkA.get(), networkB.get()};
  for (int k = 0; k < 2; ++k) {
    const cv::Rect rect = nyx::expandRectWithinImage(square, cv::Size(W, H), enlargements[k]);
    cv::Mat crop;
    cv::resize(bgr(rect), crop, cv::Size(80, 80), 0, 0, cv::INTER_LINEAR);
    crop.convertTo(crop, CV_32F);
    Context sub;
    nyx::data::cvMatToBsm(sub["image"], crop, true);
    networks[k]->process(sub);
    const Context& objects = sub.at("objects");
    // Postprocess leaves exactly one entry, so the last one is the score.
    scores[k] = static_cast<float>(objects[static_cast<std::int64_t>(objects.size()) - 1].at("liveness").get<double>());
  }
  const float s = scores[0] + scores[1];
  Context& liveness = object["liveness"];
  liveness["confidence"] = static_cast<double>(s) * 0.5;
  // The mean must exceed the threshold strictly: with 0.9, scores 0.95 and 0.89 (mean 0.92) give
  // "REAL", and a mean of exactly 0.9 gives "FAKE".
  liveness["value"] = std::string(static_cast<double>(s * 0.5f) > livenessThreshold ? "REAL" : "FAKE");
}

}  // namespace modules
}  // namespace nyx
