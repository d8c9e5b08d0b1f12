/*
 * Generates each part file of a recognition method from the library's kMethodParts and
 * kRecognitionMethods tables. partNetwork picks one of three shapes: the FDA fitter for part 0 of
 * a crop-by-FDA method, a single linear layer for head parts, or pooling followed by a linear
 * layer for crop parts. Weights come from a seeded linear congruential stream, so repeated runs
 * produce the same bytes. writePart then enciphers the bytes with the fitter key or the part's
 * model key before writing, or writes them plain when the key index is negative.
 */
#include "support/recognizer_test_parts.hpp"

#include <sstream>

#include "cnn/network_reader.hpp"
#include "inference/model_keys.hpp"
#include "recognition/method_parts.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/network_file_writer.hpp"
#include "utils/inference_settings.hpp"

namespace lumivex_test {
namespace recparts {

namespace nf = netfile;
using zorb::lumivex::kRecognitionMethods;
using zorb::lumivex::cnnrimpl::CropSet;
using zorb::lumivex::cnnrimpl::kMethodParts;
using zorb::lumivex::cnnrimpl::RunnerKind;

namespace {

// Deterministic values in [-0.1, 0.1] of a stream seeded by (method, part, form).
std::vector<float> values(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  // Scrambles the seed before the first step, so neighbouring seeds start their streams far apart.
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    // (x >> 8) % 2001 lies in 0..2000, and subtracting 1000 then dividing by 10000 maps it into
    // [-0.1, 0.1]. For example, 1500 becomes 500 / 10000 = 0.05.
    f = static_cast<float>(static_cast<int>((x >> 8) % 2001u) - 1000) / 10000.f;
  }
  return v;
}

std::uint32_t seedOf(int method, int part, bool gpu) {
  // For example, method 1, part 2 on GPU gives 32 + 4 + 1 + 1 = 38. Seeds stay distinct while part
  // stays below 16, and the +1 keeps the seed of method 0, part 0 on CPU away from 0.
  return static_cast<std::uint32_t>(method * 32 + part * 2 + (gpu ? 1 : 0) + 1);
}

nf::Shape cropInput(CropSet crop) {
  switch (crop) {
    case CropSet::F2: return {3, 112, 112};
    case CropSet::F3: return {3, 65, 112};
    // Any other crop set, crop-by-eyes included, takes the single-channel 200×200 input.
    default: return {1, 200, 200};
  }
}

// Average over the whole input, then a linear layer to c outputs.
std::string cropNetwork(nf::Shape input, std::int32_t c, std::uint32_t seed) {
  nf::Pooling pool;
  // A kernel and a stride both equal to the whole input give one pooled value per channel.
  pool.kernel_rows = pool.d_row = input.rows;
  pool.kernel_cols = pool.d_col = input.cols;
  const nf::Shape pooled{input.channels, 1, 1};
  const nf::Shape out{c, 1, 1};
  return nf::network(input, out,
                     {nf::averagePooling(input, pooled, pool),
                      nf::linear(pooled, out, input.channels, c, values(std::size_t(c) * input.channels, seed),
                                 values(std::size_t(c), seed + 7777u))});
}

std::string headNetwork(std::int32_t in, std::int32_t out, std::uint32_t seed) {
  const nf::Shape a{in, 1, 1}, b{out, 1, 1};
  return nf::network(a, b, {nf::linear(a, b, in, out, values(std::size_t(in) * out, seed),
                                       values(std::size_t(out), seed + 7777u))});
}

const std::int32_t kSixPartChannels[5] = {3, 5, 2, 6, 7};

}  // namespace

std::int32_t partChannels(int method, int part) {
  const auto& m = kMethodParts[method];
  const auto& info = kRecognitionMethods[method];
  // The head is checked before the small head, so a part matching both takes feature_size.
  if (part == m.head_part) return static_cast<std::int32_t>(info.feature_size);
  if (part == m.small_head_part) return static_cast<std::int32_t>(info.small_feature_size);
  if (m.runner == RunnerKind::SixPartList) return kSixPartChannels[part];
  if (m.runner == RunnerKind::CropByEyes && m.head_part < 0) return static_cast<std::int32_t>(info.feature_size);
  // Any other part outputs 8 channels, which matches the 8 inputs partNetwork gives heads of
  // methods that are not six-part lists.
  return 8;
}

std::string fdaFitterNetwork() {
  // Takes a 96×96 single-channel input and gives 70 zero outputs.
  return fittermodels::constantNetwork({1, 96, 96}, std::vector<float>(70, 0.f));
}

std::string partNetwork(int method, int part, bool gpu) {
  const auto& m = kMethodParts[method];
  const std::uint32_t seed = seedOf(method, part, gpu);
  // Part 0 of a crop-by-FDA method is always the fitter, whatever its seed.
  if (m.runner == RunnerKind::CropByFda && part == 0) return fdaFitterNetwork();
  if (part == m.head_part || part == m.small_head_part) {
    const std::int32_t in = m.runner == RunnerKind::SixPartList ? 25 : 8;
    return headNetwork(in, partChannels(method, part), seed);
  }
  return cropNetwork(cropInput(m.crop), partChannels(method, part), seed);
}

std::uint32_t miniHashOf(const std::string& network) {
  std::istringstream in(network);
  // The engine's own loader parses the bytes, so the hash is the one the engine computes at load
  // time.
  return static_cast<std::uint32_t>(nyx::cnn::loadNetwork(in, nyx::utils::InferenceSettings())->mini_hash());
}

void writePart(const std::string& path, int method, int part, const std::string& network) {
  if (kMethodParts[method].runner == RunnerKind::CropByFda && part == 0) {
    // The FDA fitter's model, under the fitter's own key.
    nf::writeFile(path, nf::encipher(network, nyx::inference::modelKeyAt(nyx::inference::ModelKeyId::CNN_FITTER_FIRST, 0),
                                     nyx::inference::kModelKeyLength));
    return;
  }
  const int key = kMethodParts[method].key_index[part];
  // A negative key index marks a part that is stored unenciphered.
  if (key < 0) {
    nf::writeFile(path, network);
    return;
  }
  const unsigned char* bytes =
      nyx::inference::modelKeyAt(nyx::inference::ModelKeyId::RECOGNIZER_PART_FIRST, static_cast<std::size_t>(key));
  nf::writeFile(path, nf::encipher(network, bytes, nyx::inference::kModelKeyLength));
}

std::vector<std::string> writeMethodParts(const std::string& dir, int method, bool gpu) {
  std::vector<std::string> paths;
  // The paths are returned in part order, as part<N>.bin.
  for (int p = 0; p < kMethodParts[method].partCount(); ++p) {
    const std::string path = dir + "/part" + std::to_string(p) + ".bin";
    writePart(path, method, p, partNetwork(method, p, gpu));
    paths.push_back(path);
  }
  return paths;
}

}  // namespace recparts
}  // namespace lumivex_test
