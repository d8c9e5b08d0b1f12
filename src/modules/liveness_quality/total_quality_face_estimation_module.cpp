/*
 * The block is registered under its class name and checks at construction that the network takes
 * one [1, 3, H, W] float input. process runs the network once per entry of "objects", passing the
 * entry's index through "objects@current_id"; preprocess and postprocess both read that key, and
 * process erases it after the loop. preprocess cuts, resizes and packs the face through
 * imageToInput. postprocess reads the first output score into that same object.
 */
#include "modules/liveness_quality/total_quality_face_estimation_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data/image_blob.hpp"
#include "modules/context_restore.hpp"
#include "modules/estimation_output.hpp"
#include "modules/fitting/keypoint_tables.hpp"
#include "modules/model_input_check.hpp"
#include "modules/unit_factory.hpp"
#include "utils/error.hpp"
#include "utils/face_alignment.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

const ScopedBlockMaker registration("nyx::modules::TotalQualityFaceEstimationModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new TotalQualityFaceEstimationModule(config));
});

// w * fraction truncated toward zero and clamped to [0, w]; not-a-number
// gives 0.
int pixelEdge(double fraction, std::int64_t w) {
  const double v = static_cast<double>(w) * fraction;
  // Worked values for w = 640: fraction 0.25 gives 160, 1.2 gives 768 and is clamped to 640, and
  // -0.1 gives -64 and becomes 0.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(w)) return static_cast<int>(w);
  return static_cast<int>(v);
}

// The object's box region of the image (a view), corners in either order.
cv::Mat boxCrop(const cv::Mat& image, const Context& object) {
  const Context& bbox = object.at("bbox");
  const double x1 = bbox[0].get<double>(), y1 = bbox[1].get<double>();
  const double x2 = bbox[2].get<double>(), y2 = bbox[3].get<double>();
  const int X1 = pixelEdge(x1, image.cols), X2 = pixelEdge(x2, image.cols);
  const int Y1 = pixelEdge(y1, image.rows), Y2 = pixelEdge(y2, image.rows);
  // min and abs accept swapped corners: X1 = 300 and X2 = 100 give x 100 and width 200.
  const cv::Rect region(std::min(X1, X2), std::min(Y1, Y2), std::abs(X2 - X1), std::abs(Y2 - Y1));
  // A box lying wholly outside the image clamps both edges to one value, for example both to w,
  // which gives width 0 and fails here.
  NYX_ASSERT_ANON_D(region.width > 0 && region.height > 0, 0x3e81b5d4, "the face box leaves no pixel of the image");
  return image(region);
}

}  // namespace

void imageToInput(const cv::Mat& image, Context& working, std::size_t bytes, int channels) {
  NYX_ASSERT_ANON_D(image.channels() == 1 || image.channels() == 3, 0x11561384,
                    "Need 1 or 3 channels image (Gray or RGB)");
  cv::Mat input = image;
  // A gray image becomes three equal channels, so the buffer always has three planes.
  if (input.channels() == 1) cv::cvtColor(input, input, cv::COLOR_GRAY2BGR);
  // 8-bit data becomes float with scale 1 and offset 0; 32-bit float input passes through
  // unchanged.
  if (input.depth() == CV_8U) input.convertTo(input, CV_32F, 1.0, 0.0);
  const std::size_t plane = static_cast<std::size_t>(input.rows) * static_cast<std::size_t>(input.cols);
  // The size must match three float planes of the image exactly: 112 x 112 gives plane 12544 and
  // 150528 bytes.
  NYX_ASSERT_ANON_D(channels == 3 && bytes == plane * 3 * sizeof(float), 0x2f6b91c4,
                    "the network input does not fit the prepared image");
  void* raw = std::malloc(bytes);
  if (raw == nullptr) throw std::bad_alloc();
  // The free deleter matches malloc; ownership of the buffer passes to the working Context below.
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), [](unsigned char* p) { std::free(p); });
  std::vector<cv::Mat> planes;
  // Each Mat is a view of plane c at byte offset c * plane * 4. cv::split reuses Mats of matching
  // size and type, so it writes straight into the buffer.
  for (int c = 0; c < 3; ++c)
    planes.emplace_back(input.rows, input.cols, CV_32F, buffer.get() + static_cast<std::size_t>(c) * plane * sizeof(float));
  cv::split(input, planes);
  // Only entry 0 is written, because each run prepares a single input.
  Context& entry = working["objects@input"][0];
  entry["input_ptr"] = std::move(buffer);
  entry["input_bytes"] = static_cast<unsigned long>(bytes);
}

TotalQualityFaceEstimationModule::TotalQualityFaceEstimationModule(const Context& config)
    : LegacyInferenceModule<TotalQualityFaceEstimationModule>(config) {
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  const auto side = [](std::int64_t v) { return v >= 1 && v <= kMaxModelInputSide; };
  // A batch of -1 (dynamic) is accepted, as is 1. Both sides must lie in 1..kMaxModelInputSide,
  // which keeps the int casts in preprocess in range.
  const bool usable = shape.size() == 4 && (shape[0] == 1 || shape[0] == -1) && shape[1] == 3 && side(shape[2]) &&
                      side(shape[3]) &&
                      server->legacyAccessToInferSession()->inputElementSize() == static_cast<std::int32_t>(sizeof(float));
  NYX_ASSERT_ANON_D(usable, 0x2f6b91c4, "the network input must be [1, 3, H, W] of 32-bit floats");
}

void TotalQualityFaceEstimationModule::process(Context& request) {
  runRestoringOnFailure(request, [&] {
    // A non-empty, non-map request fails here before any key is read.
    if (!request.isEmpty() && !request.isMap())
      throw std::runtime_error("contains() is not applicable for the called Context");
    if (request.isEmpty() || !request.contains("objects")) {
      LegacyInferenceModule<TotalQualityFaceEstimationModule>::process(request);
      return;
    }
    // The object count is re-read on each pass, and each process call handles the object at the
    // current index.
    for (std::size_t i = 0; i < request["objects"].size(); ++i) {
      request["objects@current_id"] = static_cast<std::int32_t>(i);
      LegacyInferenceModule<TotalQualityFaceEstimationModule>::process(request);
    }
    request.erase("objects@current_id");
  });
}

void TotalQualityFaceEstimationModule::preprocess(Context& working) {
  const std::vector<std::int64_t>& shape = server->inputShapes().at(0);
  // C is 3, as the constructor required.
  const int C = static_cast<int>(shape[1]);
  const int H = static_cast<int>(shape[2]);
  const int W = static_cast<int>(shape[3]);
  cv::Mat image = nyx::data::bsmToCvMat(working.at("image"), false);
  if (working.isMap() && working.contains("objects")) {
    const std::int32_t id = getContextValue<std::int32_t>(working, "objects@current_id", 0);
    const Context& object = working.at("objects")[id];
    (void)working.at("image").at("shape")[1].get<std::int64_t>();
    (void)working.at("image").at("shape")[0].get<std::int64_t>();
    // With keypoints, the face is warped straight to W x H. The transform gets max(H, W) as its
    // side.
    if (object.isMap() && object.contains("keypoints")) {
      const cv::Matx23f M = getFaceAlignTransform(object.at("keypoints"), image, std::max(H, W));
      cv::Mat aligned;
      warpFaceCrop(image, aligned, M, cv::Size(W, H));
      image = aligned;
    } else {
      image = boxCrop(image, object);
    }
  }
  NYX_ASSERT_ANON_D(image.depth() == CV_8U || image.depth() == CV_32F, 0x11113333,
                    "only 8U and 32F image types are suported");
  cv::Mat resized;
  // An aligned crop already at W x H is resized anyway, which leaves its size unchanged.
  cv::resize(image, resized, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
  imageToInput(resized, working,
               static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * static_cast<std::size_t>(C) * sizeof(float), C);
}

void TotalQualityFaceEstimationModule::postprocess(std::shared_ptr<unsigned char> output, Context& working) {
  if (!output) throw NYX_ERROR("No buffer", 0x07656a9c);
  std::shared_ptr<nyx::inference::InferenceSession> session = server->legacyAccessToInferSession();
  const std::vector<float> scores =
      estimation_output::readFirstOutputScores(output, session->outputShapes(), session->outputTypes(), 0xcb64809a);
  // An empty score list is refused before any index is read.
  if (scores.empty()) throw NYX_FAIL_D(0x7b64809c, "unsupported output shape");
  // Only the first score is checked, because it is the only one stored.
  estimation_output::requireFiniteScores({scores[0]});
  const std::int32_t id = getContextValue<std::int32_t>(working, "objects@current_id", 0);
  // Without "objects", this indexes entry 0 of a fresh key, and the class check below then fails.
  Context& object = working["objects"][id];
  if (!(object.isMap() && object.contains("class")))
    throw NYX_ERROR("Please make sure you are passing a specific object.", 0x833a1c60);
  object["quality"]["total_score"] = static_cast<double>(scores[0]);
}

}  // namespace modules
}  // namespace nyx
