// Recognizer model part files through the part builders: the first byte picks
// the method (table index), the second the builder (the method's first
// crop-by-eyes part, its first head, its crop-by-FDA network, each on the part
// file the method reads there); the rest is the part file, read through the
// part loader with the method's key (the network cache, the keyed reader, the
// network reader), then the builder's hash and size checks. Every third input
// the expected hash is set to the loaded network's own, so the size checks run
// too.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "inference/model_keys.hpp"
#include "recognition/cnn_loader.hpp"
#include "recognition/method_parts.hpp"
#include "recognition/part_builders.hpp"
#include "recognition/part_hashes.hpp"

namespace {

namespace rec = zorb::lumivex::cnnrimpl;

// One file per method and part: a part path is cached with its key.
std::string partFile(int method, int part, const std::uint8_t* data, std::size_t size) {
  const std::string path = "/tmp/lumivex-fuzz-" + std::to_string(::getpid()) + "-m" + std::to_string(method) +
                           "p" + std::to_string(part) + ".bin";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int method = data[0] % static_cast<int>(zorb::lumivex::kRecognitionMethodsCount);
  const int builder = data[1] % 3;
  const rec::MethodParts& parts = rec::kMethodParts[method];
  int part = 0;
  if (builder == 1) {
    if (parts.head_part < 0) return 0;
    part = parts.head_part;
  } else if (builder == 2) {
    if (parts.runner != rec::RunnerKind::CropByFda) return 0;
    part = 1;
  } else if (parts.runner == rec::RunnerKind::CropByFda) {
    return 0;
  }
  const std::string path = partFile(method, part, data + 2, size - 2);
  std::vector<std::string> files(static_cast<std::size_t>(part) + 1, path);
  nyx::utils::InferenceSettings settings;
  try {
    rec::RecognizerPartHashTable table = rec::builtinRecognizerPartHashes();
    if (data[1] % 9 < 3) {
      // The loader as the builder makes it (the cache then serves the builder).
      const int key = parts.key_index[part];
      const unsigned char* key_bytes =
          key < 0 ? nullptr
                  : nyx::inference::modelKeyAt(nyx::inference::ModelKeyId::RECOGNIZER_PART_FIRST,
                                               static_cast<std::size_t>(key));
      nyx::utils::InferenceSettings copy(settings);
      if (method >= rec::methodIndex(zorb::lumivex::findMethodByImplName("method10v30"))) copy.gpu_flag = true;
      zorb::lumivex::util::CNNLoader loader(path, copy, key_bytes ? nyx::inference::kModelKeyLength : 0, key_bytes);
      table.hash[method][part] = static_cast<std::uint32_t>(loader.get_cnn().mini_hash());
      rec::setRecognizerPartHashesForTesting(table);
    }
    if (builder == 0 && parts.runner == rec::RunnerKind::SixPartList) {
      (void)rec::buildCropByEyesPart(method, 0, rec::cropByEyesParams(rec::CropSet::T6, 0), settings, files);
    } else if (builder == 0) {
      (void)rec::buildCropByEyesPart(method, 0, rec::cropByEyesParams(parts.crop), settings, files);
    } else if (builder == 1) {
      (void)rec::buildNnPart(method, part, settings, files);
    } else {
      // The FDA fitter is not fuzzed here (its own target reads fitter files):
      // the crop network is loaded as the builder loads it.
      (void)rec::buildNnPart(method, 1, settings, files);
    }
  } catch (const std::exception&) {
  }
  rec::resetRecognizerPartHashesForTesting();
  return 0;
}
