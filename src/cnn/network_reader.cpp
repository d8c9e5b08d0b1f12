/*
 * Turns a tagged binary stream into a tree of modules. A process-wide registry, guarded by a
 * mutex, maps module tags to reader functions. It is filled with the built-in layers on first use,
 * and other source files add their readers through registerModuleReader. createModule reads a tag
 * and lets the matching reader consume the record; containers call it again for their children.
 * The shared size and weight records are parsed here, and announced lengths are checked against
 * the bytes that remain before anything is allocated.
 */
#include "cnn/network_reader.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "cnn/copy.hpp"
#include "cnn/depth_concat.hpp"
#include "cnn/depth_sum.hpp"
#include "cnn/l2_normalize.hpp"
#include "cnn/linear.hpp"
#include "cnn/mul_constant.hpp"
#include "cnn/narrow.hpp"
#include "cnn/network_labels.hpp"
#include "cnn/prelu.hpp"
#include "cnn/relu.hpp"
#include "cnn/sequential.hpp"
#include "cnn/sigmoid.hpp"
#include "cnn/spatial_batch_normalization.hpp"
#include "cnn/spatial_pooling.hpp"
#include "cnn/tanh.hpp"
#include "cnn/view.hpp"
#include "utils/binary_io.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace cnn {

using utils::InferenceSettings;
using utils::binaryio::bifstream;
using utils::binaryio::loadIntBin;

namespace {

// Adapts a (stream, settings) constructor to the ModuleReader signature; the tag is ignored
// because each tag has its own instantiation.
template <class T>
cv::Ptr<Module> make(bifstream& stream, const InferenceSettings& settings, std::int32_t) {
  return cv::Ptr<Module>(new T(stream, settings));
}

// Serves classes with two record forms: the tag selects the instantiation and Flag passes that
// choice on, so depth_sum_v2 builds a DepthSum with true.
template <class T, bool Flag>
cv::Ptr<Module> makeWithFlag(bifstream& stream, const InferenceSettings& settings, std::int32_t) {
  return cv::Ptr<Module>(new T(stream, settings, Flag));
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::int32_t, ModuleReader> readers;

  Registry() {
    using namespace meat_simd128;
    // Only the built-in tags are set here; tags from other files are added later to the same map.
    readers = {
        {labels::sequential, &make<Sequential>},
        {labels::depth_concat, &make<DepthConcat>},
        {labels::depth_sum, &makeWithFlag<DepthSum, false>},
        {labels::depth_sum_v2, &makeWithFlag<DepthSum, true>},
        {labels::spatial_max_pooling, &makeWithFlag<SpatialMaxPooling, false>},
        {labels::spatial_max_pooling_padded, &makeWithFlag<SpatialMaxPooling, true>},
        {labels::spatial_average_pooling, &makeWithFlag<SpatialAveragePooling, false>},
        {labels::spatial_average_pooling_padded, &makeWithFlag<SpatialAveragePooling, true>},
        {labels::spatial_batch_normalization, &make<SpatialBatchNormalization>},
        {labels::relu, &make<ReLU>},
        {labels::prelu, &make<PReLU>},
        {labels::sigmoid, &make<Sigmoid>},
        {labels::tanh, &make<Tanh>},
        {labels::mul_constant, &make<MulConstant>},
        {labels::copy, &make<Copy>},
        {labels::narrow, &make<Narrow>},
        {labels::view, &make<View>},
        {labels::l2_normalize, &makeWithFlag<L2Normalize, false>},
        {labels::l2_normalize_grouped, &makeWithFlag<L2Normalize, true>},
        {labels::linear, &makeWithFlag<Linear, false>},
        {labels::linear_grouped, &makeWithFlag<Linear, true>},
    };
  }
};

Registry& registry() {
  // As a function-local static, the registry is built on first use, so static registrations in
  // other files work whatever order the static initialisers run in.
  static Registry instance;
  return instance;
}

// The format's kind tags whose modules are built by readers registered from
// other source files.
bool isRegisteredKind(std::int32_t tag) {
  // Used only to choose the error message: a known tag without a reader means the build lacks it,
  // and any other tag is a bad label.
  return tag == labels::spatial_convolution || tag == labels::spatial_convolution_one_pad ||
         tag == labels::adapter_onnx || tag == labels::adapter_tflite;
}

ModuleReader findReader(std::int32_t tag) {
  Registry& r = registry();
  // registerModuleReader can run at any time, so lookups take the same mutex.
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.readers.find(tag);
  return it == r.readers.end() ? nullptr : it->second;
}

[[noreturn]] void failOpen(const std::string& path, std::uint32_t code, const char* code_text) {
  // errno is saved first because building the message could overwrite it.
  const int error_number = errno;
  throw utils::rassert::Error(
      code, "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
                path + ". System error description: " + nyx::utils::systemErrorText(error_number) + ". \"\") Error code: " +
                code_text + ".");
}

// Refuses a record that announces more bytes than the stream still holds,
// before anything is allocated for it.
void checkRemaining(bifstream& stream, std::uint64_t bytes) {
  const std::int64_t remaining_bytes = stream.remaining();
  // When remaining() reports a negative value, the check is skipped.
  if (remaining_bytes < 0) return;
  NYX_ASSERT_TD(bytes <= static_cast<std::uint64_t>(remaining_bytes),
                "record_bytes <= remaining_bytes", 0x00000000,
                "the record needs " << bytes << " bytes, the stream holds " << remaining_bytes);
}

}  // namespace

bool registerModuleReader(std::int32_t tag, ModuleReader reader) {
  // A null reader is refused. emplace keeps an existing entry, so the first reader for a tag wins,
  // and a built-in tag cannot be replaced.
  if (!reader) return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.readers.emplace(tag, reader).second;
}

void readTorchLongStorage(bifstream& stream, std::vector<std::uint64_t>& sizes) {
  NYX_ASSERT(loadIntBin(stream) == (int32_t) labels::torch_long_storage, 0x00000000);
  const std::int32_t dim = loadIntBin(stream);
  NYX_ASSERT(dim > 0, 0x00000000);
  // dim is positive and each entry takes 4 bytes, so dim * 4 fits in 64 bits; for example, dim 3
  // needs 12 bytes.
  checkRemaining(stream, std::uint64_t(dim) * 4);
  sizes.resize(static_cast<std::size_t>(dim));
  for (std::int32_t i = 0; i < dim; ++i) {
    const std::int64_t value = loadIntBin(stream);
    sizes[i] = static_cast<std::uint64_t>(value);
    // Entries are read as int32, and a zero or negative size aborts the load.
    NYX_ASSERT_T(value > 0, "sizes[i] > 0", 0x00000000);
  }
}

std::int32_t readTorchTensor(bifstream& stream, std::vector<std::uint64_t>& tensor_sizes,
                             std::vector<float>& values) {
  NYX_ASSERT(loadIntBin(stream) == (int32_t) labels::torch_tensor, 0x00000000);
  const std::int32_t dim = loadIntBin(stream);
  NYX_ASSERT(dim > 0, 0x00000000);
  checkRemaining(stream, std::uint64_t(dim) * 4);
  tensor_sizes.resize(static_cast<std::size_t>(dim));
  std::uint64_t count = 1;
  for (std::int32_t i = 0; i < dim; ++i) {
    const std::int64_t value = loadIntBin(stream);
    tensor_sizes[i] = static_cast<std::uint64_t>(value);
    NYX_ASSERT_T(value > 0, "tensor_sizes[i] > 0", 0x00000000);
    // The element count is passed on as an int32 count of floats.
    NYX_ASSERT_TD(count <= std::uint64_t(std::numeric_limits<std::int32_t>::max()) / tensor_sizes[i],
                  "count <= INT32_MAX", 0x00000000, "the weight tensor has too many values");
    // The check above keeps count * size within INT32_MAX before the multiplication, so count
    // never overflows; for example, sizes (64, 3, 3) give 576.
    count *= tensor_sizes[i];
  }
  // count is at most INT32_MAX, so count * 4 cannot overflow. A truncated file is refused here,
  // before values grows.
  checkRemaining(stream, count * 4);
  values.resize(static_cast<std::size_t>(count));
  int checksum = 0;
  // The checksum is returned for callers that fold it into their mini hash.
  utils::binaryio::loadFloatArrayChecksumBin(values.data(), static_cast<int>(count), stream, checksum);
  return checksum;
}

cv::Ptr<Module> createModule(bifstream& stream, const InferenceSettings& settings) {
  const std::int32_t tag = loadIntBin(stream);
  // The GPU module tag gets its own error before any lookup.
  if (tag == labels::gpu_module)
    NYX_ASSERT_D(false, 0x78121b36,
                 "This Osprane build does not support running the model on GPU. Disable the `with_cuda` "
                 "parameter in the configuration file or use the Osprane build with GPU support.");
  const ModuleReader reader = findReader(tag);
  if (!reader) {
    if (isRegisteredKind(tag)) throw NYX_ERROR("cnn module not available in this build", 0xd4b263ee);
    throw NYX_ERROR("wrong cnn module label", 0xd4b263ee);
  }
  // The reader gets a local copy of the settings and the stream just after the tag.
  const InferenceSettings copy(settings);
  return reader(stream, copy, tag);
}

cv::Ptr<Module> readNetworkFile(bifstream& stream, const InferenceSettings& settings) {
  const std::int32_t start_label = loadIntBin(stream);
  // An ONNX adapter file has no start or end labels. Its reader gets the stream after the first
  // label, together with that label.
  if (start_label == labels::adapter_onnx) {
    const ModuleReader reader = findReader(labels::adapter_onnx);
    if (!reader) throw NYX_ERROR("cnn module not available in this build", 0xd4b263ee);
    const InferenceSettings copy(settings);
    return reader(stream, copy, start_label);
  }
  NYX_ASSERT(start_label == (int32_t) labels::network_start, 0x00000000);
  // The root of a native file is always a Sequential. It is built directly, not through
  // createModule, so its tag is checked here.
  NYX_ASSERT(loadIntBin(stream) == (int32_t) labels::sequential, 0x00000000);
  cv::Ptr<Module> root(new meat_simd128::Sequential(stream, InferenceSettings(settings)));
  // The end label confirms the root consumed exactly its own records.
  NYX_ASSERT(loadIntBin(stream) == (int32_t) labels::network_end, 0x00000000);
  return root;
}

cv::Ptr<Module> loadNetwork(bifstream& stream, const InferenceSettings& settings) {
  return readNetworkFile(stream, settings);
}

cv::Ptr<Module> loadNetwork(std::istream& stream, const InferenceSettings& settings) {
  bifstream model_stream(stream);
  return loadNetwork(model_stream, settings);
}

cv::Ptr<Module> loadNetwork(const std::string& path, const InferenceSettings& settings) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  // On failure, errno is reported. The second check, after loading, catches a stream error that
  // happened while the network was read.
  if (!(file.is_open() && file.good())) failOpen(path, 0x23192bcf, "0x23192bcf");
  cv::Ptr<Module> network = loadNetwork(static_cast<std::istream&>(file), settings);
  if (!file.good()) failOpen(path, 0x7a025c31, "0x7a025c31");
  file.close();
  return network;
}

}  // namespace cnn
}  // namespace nyx
