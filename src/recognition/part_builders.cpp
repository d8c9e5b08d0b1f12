/*
 * Builds the model parts of a recognition method from its part files. Each builder loads a network
 * through loadPart, which takes the file's key from kMethodParts and forces the GPU flag from
 * method10v30 onward in table order. It then compares the network's mini hash with the expected
 * one from the part hash table, and only after that checks input and output shapes. The
 * crop-by-eyes builders fill crop_by_eyes records from the crop parameter table, the crop-by-FDA
 * builder pairs the FDA fitter with its crop network, and buildNnPart loads a head. Builders that
 * gather several handles release them before rethrowing.
 */
#include "recognition/part_builders.hpp"

#include "fitters/cnn_fitter.hpp"
#include "inference/model_keys.hpp"
#include "recognition/part_hashes.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

namespace {

// The 10, 11 and 12 families load their crop network and heads with the GPU
// flag on and expect their GPU hashes when the settings select GPU models.
bool hasGpuForms(int method) { return method >= methodIndex(findMethodByImplName("method10v30")); }

const MethodParts& partsOf(int method) {
  NYX_ASSERT_ANON_D(method >= 0 && method < static_cast<int>(kRecognitionMethodsCount), 0x6e03b5c2,
                    "no recognition method " << method);
  return kMethodParts[method];
}

cv::Ptr<util::CNNLoader> loadPart(int method, int part_index, const nyx::utils::InferenceSettings& settings,
                                  const std::string& path) {
  // A copy, so forcing the GPU flag never changes the caller's settings.
  nyx::utils::InferenceSettings copy(settings);
  if (hasGpuForms(method)) copy.gpu_flag = true;
  const int key = partsOf(method).key_index[part_index];
  // A plain part file is opened with a key length of zero and no key bytes.
  if (key < 0) return cv::makePtr<util::CNNLoader>(path, copy, 0, nullptr);
  // Key indices count from RECOGNIZER_PART_FIRST: method6v7's part 1 has key 3 and takes the
  // fourth key of that range.
  const unsigned char* bytes =
      nyx::inference::modelKeyAt(nyx::inference::ModelKeyId::RECOGNIZER_PART_FIRST, static_cast<std::size_t>(key));
  return cv::makePtr<util::CNNLoader>(path, copy, nyx::inference::kModelKeyLength, bytes);
}

// Only the low 32 bits of the mini hash are compared, matching the 32-bit table entries.
std::uint32_t hashOf(const nyx::cnn::Module& network) { return static_cast<std::uint32_t>(network.mini_hash()); }

}  // namespace

crop_by_eyes::CnnInputParams cropByEyesParams(CropSet set, int entry) {
  // E1 and E2 take entries 0 and 1. A six-part list takes all six in order, so entries 2 and 3 go
  // with the two uses of part file 2.
  static const crop_by_eyes::CnnInputParams six[6] = {
      {false, 200, 100, 65, 65, 135, 65, 0, 0},  {false, 200, 70, 65, 65, 135, 65, 0, 0},
      {false, 200, 60, 65, 65, 135, 65, 35, 35}, {true, 200, 60, 65, 65, 135, 65, -35, 35},
      {false, 200, 42, 65, 65, 135, 65, 0, 0},   {false, 200, 45, 65, 65, 135, 65, 0, -42}};
  switch (set) {
    case CropSet::E1: return six[0];
    case CropSet::E2: return six[1];
    case CropSet::T6:
      NYX_ASSERT_ANON_D(entry >= 0 && entry < 6, 0x6e03b5c2, "no entry " << entry << " of a six-part list");
      return six[entry];
    // F1, F2 and F3 are crop-by-FDA sets and have no entry here.
    default: throw NYX_FAIL_D(0x6e03b5c2, "not a crop-by-eyes set");
  }
}

crop_by_eyes::TArray6 buildCropByEyesPart(int method, int part_index, const crop_by_eyes::CnnInputParams& params,
                                          const nyx::utils::InferenceSettings& settings,
                                          const std::vector<std::string>& parts) {
  // Only the upper bound of part_index is checked here.
  NYX_ASSERT_T(part_index < (int)parts.size(), "part_index < (int) parts.size()", 0x80afe8db);
  crop_by_eyes::CnnPart res;
  res.input_size = params.input_size;
  res.flip = params.flip;
  res.left_eye_target = params.leftEyeTarget();
  res.right_eye_target = params.rightEyeTarget();
  res.loader = loadPart(method, part_index, settings, parts[static_cast<std::size_t>(part_index)]);
  const nyx::cnn::Module& network = res.loader->get_cnn();
  // The hash is checked before any shape, so a wrong file is reported as such. It is always
  // compared with the CPU hash, whatever settings.gpu_models says.
  if (hashOf(network) != expectedPartHash(method, part_index, false))
    throw NYX_ERROR("error creating Recognizer: wrong part hash", 0x44da94af);
  const nyx::cnn::Size& input_size = network.input_size();
  // The network must take a single-channel square input whose side equals the crop's input_size.
  NYX_ASSERT(input_size.channels == 1, 0x7fef4d73);
  NYX_ASSERT_T(input_size.rows == static_cast<std::uint64_t>(res.input_size), "input_size.rows == res.input_size",
               0xb270f211);
  NYX_ASSERT_T(input_size.cols == static_cast<std::uint64_t>(res.input_size), "input_size.cols == res.input_size",
               0xe23e811d);
  const nyx::cnn::Size& output_size = network.output_size();
  // The output must be one 1 by 1 position with more than one channel; that channel count becomes
  // output_size.
  NYX_ASSERT(output_size.rows == 1, 0x41fc4338);
  NYX_ASSERT(output_size.cols == 1, 0xb8b013d0);
  NYX_ASSERT(output_size.channels > 1, 0x45f2b59c);
  // Keeps the cast below from wrapping: 0x80000000 channels would turn negative as an int32.
  NYX_ASSERT_ANON_D(output_size.channels <= 0x7fffffffu, 0x45f2b59c, "output channels past the part record's range");
  res.output_size = static_cast<std::int32_t>(output_size.channels);
  crop_by_eyes::TArray6 list;
  // A one-entry list, the same type that buildSixPartList appends entry by entry.
  list.cnns.push_back(res);
  return list;
}

crop_by_eyes::TArray6 buildSixPartList(int method, const nyx::utils::InferenceSettings& settings,
                                       const std::vector<std::string>& parts) {
  // Maps list entries to part files: entries 2 and 3 share part file 2, so that file is loaded
  // once for each entry.
  static const int kPartFiles[6] = {0, 1, 2, 2, 3, 4};
  crop_by_eyes::TArray6 result;
  try {
    for (int entry = 0; entry < 6; ++entry) {
      crop_by_eyes::TArray6 one =
          buildCropByEyesPart(method, kPartFiles[entry], cropByEyesParams(CropSet::T6, entry), settings, parts);
      copyPartList(result, one);
    }
  } catch (...) {
    releasePartVector(result);
    throw;
  }
  return result;
}

crop_by_fda::CnnT buildCropByFdaPart(int method, const nyx::utils::InferenceSettings& settings,
                                     const std::vector<std::string>& parts) {
  // Two to four part files: the fitter, the crop network and up to two heads.
  NYX_ASSERT(parts.size() == 2 || parts.size() == 3 || parts.size() == 4, 0x93a04bb1);
  const MethodParts& mp = partsOf(method);
  crop_by_fda::CnnT result;
  // Only F1 takes normalised single-channel input; F2 and F3 take colour.
  result.normalize_input = mp.crop == CropSet::F1;
  result.color_input = mp.crop != CropSet::F1;
  // Each size gives the channel count first: one channel for F1, three for F3 and F2.
  result.input_size = mp.crop == CropSet::F1   ? nyx::cnn::Size(1, 200, 200)
                      : mp.crop == CropSet::F3 ? nyx::cnn::Size(3, 65, 112)
                                               : nyx::cnn::Size(3, 112, 112);
  result.crop_type = mp.crop == CropSet::F1   ? nyx::crop_by_fda::FACE_CROP
                     : mp.crop == CropSet::F3 ? nyx::crop_by_fda::MASK_CROP
                                              : nyx::crop_by_fda::FACE_CROP_INSIGHTFACE;
  try {
    // The fitter goes into result at once, so a failed check below is undone by
    // releasePartHandles.
    cv::Ptr<nyx::fitter::CNNFitter> fitter = cv::makePtr<nyx::fitter::CNNFitter>(0, parts[0], true, false);
    result.fda_fitter = fitter;
    // The fitter has one expected hash for every crop-by-FDA method and no GPU form.
    NYX_ASSERT_T(fitter->get_cnn_mini_hash() == expectedFdaMiniHash(),
                 "result.fda_fitter->get_cnn_mini_hash() == fda_mini_hash", 0x1024f38f);
    result.loader = loadPart(method, 1, settings, parts[1]);
    const nyx::cnn::Module& network = result.loader->get_cnn();
    // Unlike the crop-by-eyes part, the crop network's hash follows settings.gpu_models.
    if (hashOf(network) != expectedPartHash(method, 1, settings.gpu_models))
      throw NYX_ERROR("error creating Recognizer: wrong part hash", 0x8b793055);
    const nyx::cnn::Size& input_size = network.input_size();
    // Channels are checked only to be 1 or 3, not against color_input.
    NYX_ASSERT(input_size.channels == 1 || input_size.channels == 3, 0x67194869);
    NYX_ASSERT_T(input_size.rows == result.input_size.rows, "input_size.rows == input_rows_", 0x97fb40ba);
    NYX_ASSERT_T(input_size.cols == result.input_size.cols, "input_size.cols == input_cols_", 0xdb33d18b);
    NYX_ASSERT_T(network.output_size().channels > 1, "output_size.channels > 1", 0x99cda103);
  } catch (...) {
    releasePartHandles(result);
    throw;
  }
  return result;
}

cv::Ptr<util::CNNLoader> buildNnPart(int method, int part_index, const nyx::utils::InferenceSettings& settings,
                                     const std::vector<std::string>& parts) {
  NYX_ASSERT_T(part_index < (int)parts.size(), "NnT::part_index < (int) parts.size()", 0x84cf9cc6);
  cv::Ptr<util::CNNLoader> result = loadPart(method, part_index, settings, parts[static_cast<std::size_t>(part_index)]);
  const nyx::cnn::Module& network = result->get_cnn();
  // A head's hash follows the same CPU or GPU choice as the crop network.
  if (hashOf(network) != expectedPartHash(method, part_index, settings.gpu_models))
    throw NYX_ERROR("error creating Recognizer: wrong part hash", 0x35304b28);
  return result;
}

void releasePartHandles(crop_by_fda::CnnT& part) noexcept {
  part.loader.release();
  part.fda_fitter.release();
}

void assignCropPartSettings(crop_by_fda::CnnT& target, crop_by_fda::CnnT& source) noexcept {
  target.normalize_input = source.normalize_input;
  target.color_input = source.color_input;
  target.input_size = source.input_size;
  target.crop_type = source.crop_type;
  target.fda_fitter = std::move(source.fda_fitter);
  // Releasing after the move leaves the source's handles empty, whatever state the move left them
  // in.
  source.fda_fitter.release();
  target.loader = std::move(source.loader);
  source.loader.release();
}

}  // namespace cnnrimpl
}  // namespace lumivex
}  // namespace zorb
