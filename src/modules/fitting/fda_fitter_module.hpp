#pragma once
// nyx::modules::FdaFitterModule: the face fitter stage of the 21-point FDA
// network. Each face of each image goes to the block's server as its own
// request: a window of the face's "rrect" (turned by its angle), else of its
// "bbox", else of the whole image, is warped to the network's square grey
// input; 21 landmarks with their visibilities, the face visibility and the
// head pose (fitted to two predicted head directions) come back into the
// face.
//
// Configuration: the server's keys, "extra_output", "without_objects" and
// "use_rknn" (bools, default false). The network input is [1, C, S, S] of
// floats (the grey window in plane 0 and following planes), or with
// "use_rknn" the 8-bit grey window. Per face the first output holds at least
// 70 floats: x, y of the 21 landmarks in input pixels, the top and the front
// direction, 21 landmark visibility logits and the face visibility logit.
//
// Written into each face: "keypoints" ("points": 21 maps {"proj": [x / W,
// y / H]} replacing earlier points, "fitter_type" "fda", the 21 named
// points), "pose" (degrees; pitch carries a fixed 15-degree offset),
// "visibility_score" and, with "extra_output", "points_visibility" (21
// floats), "top_direction_to_shape" and "front_direction_to_shape"
// (cv::Point3f). A face without "class" becomes {"id" 0, "class" "face"}.

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "inference/timing_statistics.hpp"
#include "modules/fitting/face_fitter_stage.hpp"
#include "modules/inference_provider_module.hpp"
#include "modules/multi_input_adapter.hpp"

namespace nyx {
namespace modules {

namespace fda_fitting {

// Values per face the decoding reads.
constexpr std::int64_t kFdaValues = 70;

// The head angles (radians) of two unit directions, fitted by gradient
// ascent, and the fitted axes of the last evaluation.
struct HeadAngles {
  float roll = 0, yaw = 0, pitch = 0;
  cv::Point3f top, front;
};
HeadAngles directions2angles(const cv::Point3f& top, const cv::Point3f& front);

// Fills the prepared Context of one face: "img_blob", "dst2src",
// "initial_rr_cos_a", "initial_rr_sin_a".
void prepareInput(const nyx::data::context::v2::Context& request, nyx::data::context::v2::Context& prepared,
                  const face_fitter_stage::StageInput& input, bool useRknn,
                  const std::shared_ptr<nyx::inference::TimingStatistics>& timing);

// Decodes the values of face `index` into the request (the fitted face).
void decode(const std::shared_ptr<unsigned char>& output, nyx::data::context::v2::Context& request,
            const nyx::data::context::v2::Context& prepared, std::int64_t index, bool extraOutput,
            const std::shared_ptr<nyx::inference::TimingStatistics>& timing);

// The FDA decoding of one face's values `o` (at least kFdaValues).
void objectFromPredict(const float* o, nyx::data::context::v2::Context& face, int width, int height,
                       const nyx::data::context::v2::Context& prepared, bool extraOutput,
                       const std::shared_ptr<nyx::inference::TimingStatistics>& timing);

}  // namespace fda_fitting

template <class T>
class FDAFitterInference : public InferenceProviderModule<T> {
 public:
  using Context = nyx::data::context::v2::Context;

  FDAFitterInference(const Context& config, const std::shared_ptr<nyx::inference::ProcessingServer>& server_,
                     const std::shared_ptr<nyx::inference::TimingStatistics>& statistics_)
      : InferenceProviderModule<T>(config, server_, statistics_, std::make_shared<MultiInputAdapter>()),
        settings(face_fitter_stage::readStageSettings(config, true)),
        input(settings.useRknn ? face_fitter_stage::checkStageInput(*this->server, {1}, 1)
                               : face_fitter_stage::checkStageInput(*this->server, {1}, 4)),
        timing(statistics_) {}

  ~FDAFitterInference() override { this->waitUntilIdle(); }

  void start(Context& working) override {
    face_fitter_stage::start(*this->server, *this, working, settings.withoutObjects, timing,
                             "FDAFitterInference::start bsmToCvMat");
  }
  void collect(Context& working) override { face_fitter_stage::collect(working); }

  void preprocessSingle(Context& request, Context& prepared) override {
    nyx::inference::ScopedTimer timer(timing, "FDAFitterInference::preprocessSingle");
    fda_fitting::prepareInput(request, prepared, input, settings.useRknn, timing);
  }
  void* inputBlob(Context& prepared) override { return face_fitter_stage::preparedInput(prepared, input.bytes); }
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& request, Context& prepared,
                         std::int64_t index) override {
    nyx::inference::ScopedTimer timer(timing, "FDAFitterInference::postprocessSingle");
    fda_fitting::decode(output, request, prepared, index, settings.extraOutput, timing);
  }

 protected:
  face_fitter_stage::StageSettings settings;
  std::int32_t channelIndex = 1;
  std::int32_t sizeIndex = 2;
  face_fitter_stage::StageInput input;
  std::shared_ptr<nyx::inference::TimingStatistics> timing;
};

class FdaFitterModule : public FDAFitterInference<FdaFitterModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::fdaFitter;

  FdaFitterModule(const nyx::data::context::v2::Context& config,
                  const std::shared_ptr<nyx::inference::ProcessingServer>& server,
                  const std::shared_ptr<nyx::inference::TimingStatistics>& statistics)
      : FDAFitterInference<FdaFitterModule>(config, server, statistics) {}
};

}  // namespace modules
}  // namespace nyx
