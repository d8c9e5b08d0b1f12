/*
 * Computes an L2-normalised face template for each entry of data["objects"], or for the whole
 * image when there are no objects. process runs the inherited inference once per object, exposing
 * the index in data["objects@current_id"], which preprocess and postprocess read. preprocess
 * aligns or crops that object, resizes it and writes planar floats into the first "objects@input"
 * entry. postprocess stores the template on the current object, or creates one "face" object when
 * none exist.
 */
#include "modules/recognition/face_identification_module.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/context_restore.hpp"
#include "modules/estimation_output.hpp"
#include "modules/fitting/keypoint_tables.hpp"
#include "modules/model_input_check.hpp"
#include "modules/recognition/head_bone_module.hpp"
#include "utils/error.hpp"
#include "utils/face_alignment.hpp"

namespace nyx {
namespace modules {

namespace {

// trunc(fraction * dim) clamped to [0, dim]; NaN gives 0.
int clampedCoordinate(double fraction, int dim) {
  // Fractions outside [0, 1] are clamped: with dim 640, 1.2 gives 640 and -0.1 gives 0, and NaN
  // also fails v > 0 and gives 0.
  const double v = std::trunc(fraction * dim);
  if (!(v > 0)) return 0;
  return v >= dim ? dim : static_cast<int>(v);
}

}  // namespace

FaceIdentificationModule::FaceIdentificationModule(const Context& config)
    : LegacyInferenceModule<FaceIdentificationModule>(config) {
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxModelInputSide; };
  // From 1 to 4 channels are accepted; preprocess later checks that the image supplies at least
  // that many.
  NYX_ASSERT_ANON_D(shape.size() == 4 && shape[1] >= 1 && shape[1] <= 4 && side(shape[2]) && side(shape[3]),
                    0x2f6b91c4, "the face identification input must be [N, C, H, W]");
  channels = static_cast<int>(shape[1]);
  height = static_cast<int>(shape[2]);
  width = static_cast<int>(shape[3]);
}

void FaceIdentificationModule::process(Context& data) {
  if (!data.isEmpty() && !data.isMap()) throw std::runtime_error("contains() is not applicable for the called Context");
  if (data.isMap() && data.contains("objects")) {
    // Runs once per object, and an empty "objects" list runs no inference; the temporary
    // "objects@current_id" key is erased after the loop.
    runRestoringOnFailure(data, [&] {
      for (std::int32_t i = 0; static_cast<std::size_t>(i) < data["objects"].size(); ++i) {
        data["objects@current_id"] = i;
        LegacyInferenceModule<FaceIdentificationModule>::process(data);
      }
      if (data.contains("objects@current_id")) data.erase("objects@current_id");
    });
    return;
  }
  // Without an "objects" key, a single inference runs on the whole image.
  LegacyInferenceModule<FaceIdentificationModule>::process(data);
}

void FaceIdentificationModule::preprocess(Context& data) {
  cv::Mat image = nyx::data::bsmToCvMat(data.at("image"), false);
  if (data.contains("objects")) {
    Context& object = data["objects"][static_cast<std::int64_t>(data["objects@current_id"].get<std::int32_t>())];
    if (!object.isEmpty() && !object.isMap())
      throw std::runtime_error("contains() is not applicable for the called Context");
    if (object.contains("keypoints")) {
      const cv::Matx23f transform = getFaceAlignTransform(object.at("keypoints"), image, std::max(width, height));
      cv::Mat aligned;
      warpFaceCrop(image, aligned, transform, cv::Size(width, height));
      image = aligned;
    } else {
      Context& bbox = object["bbox"];
      const int x1 = clampedCoordinate(bbox[0].get<double>(), image.cols);
      const int y1 = clampedCoordinate(bbox[1].get<double>(), image.rows);
      const int x2 = clampedCoordinate(bbox[2].get<double>(), image.cols);
      const int y2 = clampedCoordinate(bbox[3].get<double>(), image.rows);
      // Corners may come in either order; min and abs produce a rect with non-negative size.
      image = image(cv::Rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1)));
    }
  }
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x11113333,
                    "only 8U and 32F image types are suported");
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  // Grey becomes three equal planes, so a four-channel model fails the check below unless the
  // image itself has four channels.
  if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2RGB);
  if (resized.depth() == CV_8U) resized.convertTo(resized, CV_32F, 1, 0);
  // Only the first `channels` planes are copied, so a one-channel model receives just the first
  // plane of a colour image.
  NYX_ASSERT_ANON_D(channels <= resized.channels(), 0x5a0c1e04,
                    "the model takes " << channels << " channels, the image has " << resized.channels());
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  // The factor 4 is the byte size of a float element.
  std::shared_ptr<unsigned char> buffer = nyx::data::makeOwnedBlob(static_cast<std::size_t>(channels) * plane * 4);
  std::vector<cv::Mat> planes;
  cv::split(resized, planes);
  for (int c = 0; c < channels; ++c) {
    cv::Mat target(height, width, CV_32F, buffer.get() + c * plane * 4);
    planes[static_cast<std::size_t>(c)].copyTo(target);
  }
  // Each per-object run overwrites the same first input entry.
  data["objects@input"][0]["input_ptr"] = std::move(buffer);
}

void FaceIdentificationModule::postprocess(std::shared_ptr<unsigned char> output, Context& data) {
  if (!output) return;
  const std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  std::vector<float> values =
      estimation_output::readFirstOutputScores(output, session->outputShapes(), session->outputTypes(), 0x5a0c1e05);
  // Scales the template to unit L2 length before it is stored.
  normalizeL2(values);
  const std::int64_t n = static_cast<std::int64_t>(values.size());
  // When objects exist, the template goes onto the object at the current index and nothing else
  // changes.
  if (data.contains("objects") && !data["objects"].isEmpty() && data["objects"].size() > 0) {
    Context& object = data["objects"][static_cast<std::int64_t>(data["objects@current_id"].get<std::int32_t>())];
    object["template_size"] = n;
    object["template"] = std::move(values);
    return;
  }
  Context object;
  object["id"] = static_cast<std::int64_t>(0);
  object["class"] = std::string("face");
  object["template_size"] = n;
  object["template"] = std::move(values);
  // Replaces "objects" with a single object with id 0 and class "face".
  data["objects"] = Context();
  data["objects"].push_back(std::move(object));
}

}  // namespace modules
}  // namespace nyx
