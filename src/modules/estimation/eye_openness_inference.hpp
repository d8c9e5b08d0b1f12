#pragma once
// nyx::modules::EyeOpennessInference<T>: for every face of "objects" with the
// fitted points keypoints.left_eye.proj and keypoints.right_eye.proj, aligns
// the image so that the eyes fall on (68, 29) and (131, 29) of a 200 x 200
// canvas, cuts a 53 x 53 square around each eye and runs the network once
// per eye. The network gives the eye's closedness p; the face gets
// "is_left_eye_open" / "is_right_eye_open" = {"value": (1 - p) > threshold,
// "confidence": 1 - p}.
//
// The eye crops travel in a private Context: the request's "image" is only
// read and no working key is left in the request. A request without
// "objects" fails with 0x824dc576; a failed call leaves the request as it was.
//
// Network input [1, S, S, 1] of 32-bit floats: the grey crop, 8-bit values
// scaled to 0..1, standardised by its mean and population deviation (a
// uniform crop gives zeros). A model input of another channel count fails on
// use with 0x11561385.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "modules/context_restore.hpp"
#include "modules/legacy_inference_module.hpp"

namespace nyx {
namespace modules {

namespace eye_openness {

// The left and right eye crops (views of one aligned canvas).
std::pair<cv::Mat, cv::Mat> cropEyes(const cv::Mat& image, const cv::Point2f& leftEye, const cv::Point2f& rightEye);

// The crop as a [1, 1, S, S] float blob (S x S crop, `channels` the model's).
cv::Mat makeEyeInputBlob(const cv::Mat& crop, std::int64_t channels, int depth);

// The model input [1, S, S, C] of 32-bit floats with S of 1 to 32768 (else
// 0x2f6b91c4).
void checkEyeModelInput(const std::vector<std::int64_t>& shape, std::int32_t elementSize);

// Writes the crop in working["image"] as the network input.
void prepareEyeInput(nyx::data::context::v2::Context& working, const std::vector<std::int64_t>& shape);

// Writes the verdict of the network output under working[key].
void writeEyeVerdict(const std::shared_ptr<unsigned char>& output, nyx::inference::InferenceSession& session,
                     double threshold, const std::string& key, nyx::data::context::v2::Context& working);

// The two eye points of objects[index] in image pixels.
std::pair<cv::Point2f, cv::Point2f> eyePoints(const nyx::data::context::v2::Context& object, const cv::Mat& image);

// Fails with 0x824dc576 unless the request has "objects".
void requireObjects(const nyx::data::context::v2::Context& request);

}  // namespace eye_openness

template <class T>
class EyeOpennessInference : public LegacyInferenceModule<T> {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit EyeOpennessInference(const Context& config)
      : LegacyInferenceModule<T>(config),
        opennessThreshold(nyx::data::context::v2::getContextValue<double>(config, "openness_threshold", 0.5693)) {
    eye_openness::checkEyeModelInput(this->server->inputShapes().at(0),
                                     this->server->legacyAccessToInferSession()->inputElementSize());
  }

  void process(Context& request) override {
    runRestoringOnFailure(request, [&] {
      eye_openness::requireObjects(request);
      const cv::Mat image = nyx::data::bsmToCvMat(request.at("image"), false);
      for (std::size_t i = 0; i < request["objects"].size(); ++i) {
        Context& object = request["objects"][static_cast<std::int64_t>(i)];
        const std::pair<cv::Point2f, cv::Point2f> eyes = eye_openness::eyePoints(object, image);
        const std::pair<cv::Mat, cv::Mat> crops = eye_openness::cropEyes(image, eyes.first, eyes.second);
        runEye(0, crops.first, object);
        runEye(1, crops.second, object);
      }
    });
  }

  void preprocess(Context& working) override {
    eye_openness::prepareEyeInput(working, this->server->inputShapes().at(0));
  }

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    eye_openness::writeEyeVerdict(output, *this->server->legacyAccessToInferSession(), opennessThreshold,
                                  verdictKey(), working);
  }

 protected:
  const char* verdictKey() const { return eyeSide == 0 ? "is_left_eye_open" : "is_right_eye_open"; }

  // One batch-driver run on a private Context holding the crop; its verdict
  // goes into the object.
  void runEye(std::int32_t side, const cv::Mat& crop, Context& object) {
    eyeSide = side;
    Context eye;
    nyx::data::cvMatToBsm(eye["image"], crop, true);
    LegacyInferenceModule<T>::process(eye);
    if (eye.contains(verdictKey())) object[verdictKey()] = std::move(eye[verdictKey()]);
  }

  std::int32_t eyeSide = 0;
  double opennessThreshold;
};

}  // namespace modules
}  // namespace nyx
