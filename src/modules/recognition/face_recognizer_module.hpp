#pragma once
// nyx::modules::FaceRecognizerModule (unit type FACE_TEMPLATE_EXTRACTOR):
// one int4 block template per "face" object of data["objects"], made by a
// backbone and two headbones (model parts "part1.enc" .. "part3.enc" under
// "model_path", model versions i, 2i, 2i + 1 for format index i of
// "template_extractor_method").
//
// Output per face: object["face_template"] = {"template": block template,
// "uuid": new version-4 uuid}; with "use_old_specification" an NDARRAY uint8
// blob of the template bytes under object["template"]["face_template_extractor_"
// + format name]. An empty "objects" fails (0xbe2486cd) unless
// "without_objects", which makes one face of the whole image. A headbone
// vector shorter than the format's feature count fails with 0x5a0c1e03.

#include <cstdint>
#include <memory>
#include <string>

#include "data/context.hpp"
#include "modules/processing_block.hpp"
#include "modules/recognition/back_bone_module.hpp"
#include "modules/recognition/head_bone_module.hpp"

namespace nyx {
namespace modules {

class FaceRecognizerModule : public ProcessingBlock {
 public:
  using Context = nyx::data::context::v2::Context;

  explicit FaceRecognizerModule(const Context& config);
  ~FaceRecognizerModule() override;
  void process(Context& data) override;

 private:
  void processDetection(Context& detection, Context& object);

  std::unique_ptr<BackBoneModule> backbone;
  std::unique_ptr<HeadBoneModule> large_headbone;
  std::unique_ptr<HeadBoneModule> small_headbone;
  std::string template_name;
  std::int32_t large_count = 0;
  std::int32_t large_scale = 0;
  std::int32_t small_count = 0;
  std::int32_t small_scale = 0;
  std::uint32_t begin_label = 0;
  std::uint32_t end_label = 0;
  bool without_objects = false;
  bool use_old_specification = false;
};

}  // namespace modules
}  // namespace nyx
