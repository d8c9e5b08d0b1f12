/*
 * Builds one int4 face template per face by running a backbone and then two headbone networks on a
 * shared detection Context, and packing both headbone vectors into a byte buffer that starts with
 * a begin label and ends with an end label. The constructor looks up the extractor method in the
 * template format table to get the model versions, feature counts, scales and labels. process
 * chooses either the face objects or the whole image. processDetection runs the networks in a
 * fixed order and stores the buffer in the object, in the old NDARRAY layout or as a Template with
 * a fresh uuid.
 */
#include "modules/recognition/face_recognizer_module.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "data/image_blob.hpp"
#include "data/template.hpp"
#include "data/template_format_table.hpp"
#include "modules/unit_factory.hpp"
#include "recognition/int4_features.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

// Registers a maker under this name with the unit factory, so a configuration naming it gets a
// FaceRecognizerModule built from that configuration.
const ScopedBlockMaker registration("nyx::modules::FaceRecognizerModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new FaceRecognizerModule(config));
});

// The required "model_path" text of the configuration.
std::string modelPathOf(const Context& config) {
  // A configuration that is neither a map nor empty fails here; an empty one, or a map without the
  // key, falls through to the read on the next line.
  if (!config.isMap() && !config.isEmpty()) throw std::runtime_error("Context has no item model_path");
  if (!config.contains("model_path")) return Context().get<std::string>();  // the type-mismatch error
  return config.at("model_path").get<std::string>();
}

// The backbone alone (rknn true) receives "use_rknn". The CUDA and legacy flags default to false.
// An "ONNXRuntime" section is copied whole only when the configuration is a map that holds it.
Context networkConfig(const std::string& path, std::int64_t version, const Context& config, bool rknn) {
  Context c;
  c["model_path"] = path;
  c["model_version"] = version;
  c["use_cuda"] = getContextValue<bool>(config, "use_cuda", false);
  c["use_legacy"] = getContextValue<bool>(config, "use_legacy", false);
  if (rknn) c["use_rknn"] = getContextValue<bool>(config, "use_rknn", false);
  if (config.isMap() && config.contains("ONNXRuntime")) c["ONNXRuntime"] = Context(config.at("ONNXRuntime"));
  return c;
}

// Writes the four bytes of the label in host byte order; memcpy lets `at` be unaligned.
void writeLabel(std::uint8_t* at, std::uint32_t label) { std::memcpy(at, &label, 4); }

// The first `count` values of the headbone's vector, packed at `out`.
void packHeadboneOutput(Context& detection, std::int32_t count, std::int32_t scale, std::uint8_t* out) {
  const std::vector<float>& values = detection["output_data"]["template"].get<std::vector<float>>();
  // Values past `count` are ignored; fewer than `count` fails before anything is packed.
  NYX_ASSERT_ANON_D(values.size() >= static_cast<std::size_t>(count), 0x5a0c1e03,
                    "a headbone vector of " << values.size() << " values, the format needs " << count);
  zorb::lumivex::packInt4Features(values.data(), out, static_cast<std::size_t>(count), scale);
}

}  // namespace

FaceRecognizerModule::FaceRecognizerModule(const Context& config) {
  without_objects = getContextValue<bool>(config, "without_objects", false);
  use_old_specification = getContextValue<bool>(config, "use_old_specification", false);
  const std::string method = getContextValue<std::string>(config, "template_extractor_method", "1000_1");
  template_name = "face_template_extractor_" + method;
  const auto& table = zorb::lumivex::templateFormatTable();
  const auto found = table.format_index.find(method);
  // An unknown method falls back to format index 0, while template_name still carries the name
  // that was given.
  const int i = found == table.format_index.end() ? 0 : found->second;
  const std::string path = modelPathOf(config);
  // Model versions come from the format index: for i = 3 the backbone loads version 3, the large
  // headbone 6 and the small headbone 7.
  const Context backbone_config = networkConfig(path + "/part1.enc", i, config, true);
  const Context large_config = networkConfig(path + "/part2.enc", 2 * i, config, false);
  const Context small_config = networkConfig(path + "/part3.enc", 2 * i + 1, config, false);
  // Counts, scales and labels all come from row i, the same row that chose the model versions.
  large_count = table.feature_count[i];
  large_scale = table.feature_scale[i];
  small_count = table.small_feature_count[i];
  small_scale = table.small_feature_scale[i];
  begin_label = table.begin_label[i];
  end_label = table.end_label[i];
  backbone = std::make_unique<BackBoneModule>(backbone_config);
  large_headbone = std::make_unique<HeadBoneModule>(large_config);
  small_headbone = std::make_unique<HeadBoneModule>(small_config);
}

// Releases the networks in the reverse order of their construction.
FaceRecognizerModule::~FaceRecognizerModule() {
  template_name.clear();
  small_headbone.reset();
  large_headbone.reset();
  backbone.reset();
}

void FaceRecognizerModule::process(Context& data) {
  Context& objects = data["objects"];
  // Objects whose "class" is missing or not "face" are skipped and get no template; each face gets
  // its own detection holding a copy of the image and of its keypoints and bbox.
  const std::size_t n = objects.isEmpty() ? 0 : objects.size();
  if (n > 0) {
    for (std::size_t k = 0; k < n; ++k) {
      Context& object = objects[static_cast<std::int64_t>(k)];
      if (getContextValue<std::string>(object, "class", "") != "face") continue;
      Context detection;
      detection["image"] = Context(data.at("image"));
      if (object.contains("keypoints")) detection["keypoints"] = Context(object.at("keypoints"));
      if (object.contains("bbox")) detection["bbox"] = Context(object.at("bbox"));
      processDetection(detection, object);
    }
    return;
  }
  // Only reached when "objects" is empty: the whole image then becomes one new face.
  NYX_ASSERT_D(without_objects, 0xbe2486cd,
               "no objects found in input Context. Add config[\"without_objects\"] = true to initialization Context "
               "of FACE_TEMPLATE_EXTRACTOR.");
  Context detection;
  detection["image"] = Context(data.at("image"));
  Context object;
  object["class"] = std::string("face");
  processDetection(detection, object);
  // The object is appended only after processDetection has filled in its template.
  data["objects"].push_back(std::move(object));
}

// The order matters. The backbone writes what both headbones read. The large vector is packed
// before the small headbone runs, because each headbone overwrites detection["output_data"].
// Layout for large_count 512 and small_count 128: length = 256 + 64 + 8 = 328, begin label at
// bytes 0..3, large features at 4..259, small features at 260..323, end label at 324..327.
void FaceRecognizerModule::processDetection(Context& detection, Context& object) {
  backbone->process(detection);
  large_headbone->process(detection);
  const std::size_t length = static_cast<std::size_t>(large_count / 2 + small_count / 2 + 8);
  std::shared_ptr<unsigned char> buffer = nyx::data::makeOwnedBlob(length);
  // Zeroing first means any byte the packing leaves unwritten is 0.
  std::memset(buffer.get(), 0, length);
  writeLabel(buffer.get(), begin_label);
  writeLabel(buffer.get() + length - 4, end_label);
  packHeadboneOutput(detection, large_count, large_scale, buffer.get() + 4);
  small_headbone->process(detection);
  packHeadboneOutput(detection, small_count, small_scale, buffer.get() + 4 + large_count / 2);

  // Both layouts wrap the same buffer rather than copying it.
  if (use_old_specification) {
    Context blob;
    blob["blob"] = buffer;
    blob["format"] = std::string("NDARRAY");
    blob["dtype"] = std::string("uint8_t");
    blob["shape"].push_back(static_cast<std::int64_t>(length));
    object["template"][template_name] = std::move(blob);
  } else {
    Context face_template;
    face_template["template"] = std::make_shared<nyx::data::Template>(buffer);
    face_template["uuid"] = generateUuid();
    object["face_template"] = std::move(face_template);
  }
  // Drops the small headbone's vector from the detection once it has been packed.
  detection.erase("output_data");
}

}  // namespace modules
}  // namespace nyx
