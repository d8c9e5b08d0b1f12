#pragma once
// nyx::modules::MeshFitterModule: the face fitter stage of the face-mesh
// network. Each face of each image goes to the block's server as its own
// request: an upright window around the face (its "rrect" centre and size,
// else its "bbox", else the whole image) is warped to the network's square
// input; the 468 mesh points, two eye centres, the head pose and a
// visibility score come back into the face.
//
// Configuration: the server's keys ("model_path", ...), "extra_output" and
// "without_objects" (bools, default false). The network input must be
// [1, 3, S, S] of floats; per face the outputs, one after the other, hold
// at least 1405 floats: x, y, z of the 468 points in input pixels, then the
// face score.
//
// Written into each face: "keypoints" ("points": 470 maps {"proj": [x / W,
// y / H, z / S]} replacing earlier points, "fitter_type" "mesh", the 21 named
// points), "pose" ({"yaw", "pitch", "roll"} in degrees), "visibility_score"
// (score / 50 within [0, 1]; NaN gives 1) and, with "extra_output",
// "points_visibility" (470 floats equal to the score). A face without
// "class" becomes {"id" 0, "class" "face"}.

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "inference/model_key_providers.hpp"
#include "modules/fitting/face_fitter_stage.hpp"
#include "modules/inference_provider_module.hpp"
#include "modules/multi_input_adapter.hpp"

namespace nyx {
namespace modules {

namespace mesh_fitting {

// Values per face the decoding reads.
constexpr std::int64_t kMeshValues = 1405;

// Fills the prepared Context of one face: "img_blob" (the planar float
// tensor of the window, x * 2/255 - 1 for 8-bit images), "dst2src" (2 x 3
// float map from input pixels to image pixels), "initial_rr_cos_a" 1 and
// "initial_rr_sin_a" 0.
void prepareInput(const nyx::data::context::v2::Context& request, nyx::data::context::v2::Context& prepared,
                  const face_fitter_stage::StageInput& input);

// Decodes the values of face `index` into the request (the fitted face).
void decode(const std::shared_ptr<unsigned char>& output, nyx::data::context::v2::Context& request,
            const nyx::data::context::v2::Context& prepared, std::int64_t index, int side, bool extraOutput);

// The mesh decoding of one face's values `o` (at least kMeshValues).
void objectFromPredict(const float* o, nyx::data::context::v2::Context& face, int side, int width, int height,
                       const nyx::data::context::v2::Context& prepared, bool extraOutput);

}  // namespace mesh_fitting

template <class T>
class MeshFitterInference : public InferenceProviderModule<T> {
 public:
  using Context = nyx::data::context::v2::Context;

  // Without a server the stage makes its own from the configuration with T's
  // key provider; the network input is checked here.
  MeshFitterInference(const Context& config, const std::shared_ptr<nyx::inference::ProcessingServer>& server_,
                      const std::shared_ptr<nyx::inference::TimingStatistics>& statistics_)
      : InferenceProviderModule<T>(config, server_, statistics_, std::make_shared<MultiInputAdapter>()),
        settings(face_fitter_stage::readStageSettings(config, false)),
        input(face_fitter_stage::checkStageInput(*this->server, {3}, 4)) {}

  ~MeshFitterInference() override { this->waitUntilIdle(); }

  void start(Context& working) override {
    face_fitter_stage::start(*this->server, *this, working, settings.withoutObjects, nullptr, nullptr);
  }
  void collect(Context& working) override { face_fitter_stage::collect(working); }

  void preprocessSingle(Context& request, Context& prepared) override {
    mesh_fitting::prepareInput(request, prepared, input);
  }
  void* inputBlob(Context& prepared) override { return face_fitter_stage::preparedInput(prepared, input.bytes); }
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& request, Context& prepared,
                         std::int64_t index) override {
    mesh_fitting::decode(output, request, prepared, index, input.side, settings.extraOutput);
  }

 protected:
  face_fitter_stage::StageSettings settings;
  std::int32_t channelIndex = 1;
  std::int32_t sizeIndex = 2;
  face_fitter_stage::StageInput input;
};

class MeshFitterModule : public MeshFitterInference<MeshFitterModule> {
 public:
  static constexpr nyx::inference::ModelKeyProvider modelKeyProvider = nyx::inference::key_providers::meshFitter;

  MeshFitterModule(const nyx::data::context::v2::Context& config,
                   const std::shared_ptr<nyx::inference::ProcessingServer>& server,
                   const std::shared_ptr<nyx::inference::TimingStatistics>& statistics)
      : MeshFitterInference<MeshFitterModule>(config, server, statistics) {}
};

}  // namespace modules
}  // namespace nyx
