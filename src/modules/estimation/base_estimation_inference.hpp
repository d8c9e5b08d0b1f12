#pragma once
// nyx::modules::BaseEstimationInference<T, Crop>: a synchronous inference
// block whose `preprocess` cuts the current object's face out of the request
// image in one of five ways (TypeCrop), resizes it to the model's square input
// side, optionally swaps BGR to RGB, and writes the normalised channel-first
// float blob as the only entry of "objects@input".
//
// The current object is working["objects"][working["objects@current_id"]];
// without "objects" the whole image is used.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "modules/estimation_output.hpp"
#include "modules/legacy_inference_module.hpp"
#include "modules/model_input_check.hpp"

namespace nyx {
namespace modules {

// The crop step of BaseEstimationInference::preprocess.
enum class TypeCrop : int {
  // The object's "bbox" rectangle (edges in pixels truncated and clamped; a
  // reversed box is normalised).
  Bbox = 0,
  // The eye-and-mouth face crop (cropByEyesAndMouth).
  EyesAndMouth = 1,
  // An enlarged square around "bbox", zero-padded where it leaves the image;
  // its fractions are recorded as the object's "roi_bbox".
  EnlargedSquare = 2,
  // No crop: the whole image.
  WholeImage = 3,
  // The keypoint crop (cropByKeypoints) at the model's side length.
  Keypoints = 4,
};

namespace estimation_input {

// The request image working["image"] as a matrix over the request's pixels.
// Only 8-bit unsigned and 32-bit float images pass; others fail with 0x7a11d233.
cv::Mat readImage(const nyx::data::context::v2::Context& working);

// Crops `image` to the current object as `crop` says when the working Context
// holds "objects" (a working Context that is neither a map nor empty fails
// with "contains() is not applicable for the called Context"). `side` is the
// model's input side. The source pixels are never written.
void cropToCurrentObject(cv::Mat& image, nyx::data::context::v2::Context& working, TypeCrop crop, int side);

// The enlarged-square crop of the object `object` of an image of the given
// size: replaces the object's "roi_bbox" by the square's four fractions and
// returns the zero-padded square cut from `image` (same element type). The
// box's edges are read as doubles. A square whose side is above twice the
// larger image side (a box in pixels rather than fractions), or a box of NaN
// or infinite values, fails with the library error 0x4d2a7c31 before
// anything is written.
cv::Mat cropEnlargedSquare(const cv::Mat& image, nyx::data::context::v2::Context& object);

// Resizes to side x side (bilinear) into a new matrix, then swaps the first
// and third channels when `bgrToRgb` is set.
cv::Mat resizeAndOrder(const cv::Mat& image, int side, bool bgrToRgb);

// How a plane is normalised: (v - mean) / std, or (v - mean) * (1 / std)
// where a block's networks were prepared that way. Each step is computed in
// double and the result stored as a float.
enum class Normalization { DivideByStd, MultiplyByInverseStd };

// The channel-first blob {1, channels, rows, cols} of `depth` made from
// `image` (see BaseEstimationInference::prepareImage).
cv::Mat prepareImage(cv::Mat& image, int channels, int depth, bool normalize, const std::vector<double>& means,
                     const std::vector<double>& stds, Normalization normalization);

// Copies `bytes` bytes of the blob into a buffer of the C allocator and stores
// it as working["objects@input"][0]["input_ptr"] with its size as
// "input_bytes" (no "batch_size": batch 1).
void writeNetworkInput(nyx::data::context::v2::Context& working, const cv::Mat& blob, std::size_t bytes);

}  // namespace estimation_input

template <class T, TypeCrop Crop>
class BaseEstimationInference : public LegacyInferenceModule<T> {
 public:
  using Context = nyx::data::context::v2::Context;

  // The server as LegacyInferenceModule makes it, then the defaults below and
  // "model_version" (1) and "bgr_to_rgb" (false) from the configuration.
  // The model's input must be what `preprocess` prepares (checkModelInput).
  explicit BaseEstimationInference(const Context& config)
      : LegacyInferenceModule<T>(config),
        modelVersion(static_cast<std::int32_t>(
            nyx::data::context::v2::getRetypedContextValue<long>(config, "model_version", 1))),
        bgrToRgb(nyx::data::context::v2::getContextValue<bool>(config, "bgr_to_rgb", false)) {
    checkModelInput();
  }

  void preprocess(Context& working) override {
    cv::Mat image = estimation_input::readImage(working);
    const std::vector<std::int64_t>& shape = this->server->inputShapes().at(0);
    const int side = static_cast<int>(shape.at(static_cast<std::size_t>(sizeAxis)));
    const int channels = static_cast<int>(shape.at(static_cast<std::size_t>(channelAxis)));
    estimation_input::cropToCurrentObject(image, working, Crop, side);
    cv::Mat input = estimation_input::resizeAndOrder(image, side, bgrToRgb);
    const cv::Mat blob = prepareImage(input, channels, CV_32F);
    const std::size_t bytes = static_cast<std::size_t>(side) * static_cast<std::size_t>(side) *
                              static_cast<std::size_t>(channels) * sizeof(float);
    estimation_input::writeNetworkInput(working, blob, bytes);
  }

  // The image as a {1, channels, rows, cols} matrix of `depth`, plane i holding
  // channel i. A grey image is first made three-channel; an 8-bit image going
  // to float is scaled by 1/255 as a float (0.003921568859368563). The channel
  // count is checked before any plane is written: `channels` and the image's
  // channels must both be 3, else 0x11561384. With `normalize`, plane i
  // becomes (plane - means[i]) / stds[i], or (plane - means[i]) * (1 / stds[i])
  // with Normalization::MultiplyByInverseStd.
  virtual cv::Mat prepareImage(cv::Mat& image, int channels, int depth) {
    return estimation_input::prepareImage(image, channels, depth, normalize, means, stds, normalization);
  }

 protected:
  // The first network output of the last run as its N scores: batch 1 (else
  // 0xcb64809c "batch output not supported yet"), 32-bit floats, N its second
  // dimension (estimation_output::readFirstOutputScores).
  std::vector<float> readOutputScores(const std::shared_ptr<unsigned char>& output) {
    const std::shared_ptr<nyx::inference::InferenceSession> session = this->server->legacyAccessToInferSession();
    return estimation_output::readFirstOutputScores(output, session->outputShapes(), session->outputTypes(),
                                                    0xcb64809c);
  }

  // Refuses, with a library error, a model whose first input is not the
  // planar float image [1, C, S, S] `preprocess` writes (three channels at
  // channelAxis, side at sizeAxis). Run at construction; a derived block that
  // changes the axes runs it again.
  void checkModelInput() {
    checkPlanarImageInput(this->server->inputShapes().at(0),
                          this->server->legacyAccessToInferSession()->inputElementSize(), channelAxis, sizeAxis);
  }

  std::int32_t modelVersion;
  bool normalize = true;
  std::vector<double> means{0.5, 0.5, 0.5};
  std::vector<double> stds{0.5, 0.5, 0.5};
  estimation_input::Normalization normalization = estimation_input::Normalization::DivideByStd;
  std::int32_t channelAxis = 1;
  std::int32_t sizeAxis = 2;
  bool bgrToRgb;
};

}  // namespace modules
}  // namespace nyx
