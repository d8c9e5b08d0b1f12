// The process-wide network cache of the CNN fitters (see cnn_fitter.hpp).
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>

#include "cnn/network_reader.hpp"
#include "fitters/cnn_fitter.hpp"
#include "fitters/cnn_fitter_params.hpp"
#include "fitters/fitter_model_loading.hpp"
#include "inference/model_keys.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"
#include "utils/integrity_constants.hpp"

namespace nyx {
namespace fitter {

namespace {

// The mutex guards every read and change of entries; each function below that touches the list
// takes it first, and findOrAddModel relies on its callers already holding it.
struct ModelCache {
  std::mutex mutex;
  // A list: entries keep their addresses while later ones are appended.
  std::list<CNNFitterModelEntry> entries;
};

// A function-local static, so it is constructed on the first call (initialisation is thread-safe
// since C++11) and lives until the process exits.
ModelCache& cache() {
  static ModelCache instance;
  return instance;
}

// The cleanup registry's identity of this cache.
const char kCacheTag = 0;

// Seeds each slot from the built-in table when constructed; the slots are atomics so that test
// overrides and lookups from other threads do not race, since they are not guarded by the cache
// mutex.
struct ExpectedHashes {
  ExpectedHashes() {
    for (int i = 0; i < FITTER_IDS_COUNT; ++i) values[i].store(utils::integrity::fitter_id_2_cnn_minihash[i]);
  }
  std::array<std::atomic<std::uint32_t>, FITTER_IDS_COUNT> values;
};

std::array<std::atomic<std::uint32_t>, FITTER_IDS_COUNT>& expectedHashes() {
  static ExpectedHashes instance;
  return instance.values;
}

}  // namespace

// Returns the built-in table value for the id unless setExpectedCnnMiniHashForTesting has replaced
// it; an id outside 0 to FITTER_IDS_COUNT - 1 fails the assertions.
std::uint32_t expectedCnnMiniHash(std::int32_t fitter_id) {
  NYX_ASSERT_T(fitter_id >= 0, "id >= 0", 0xaa017b42);
  NYX_ASSERT_T(fitter_id < FITTER_IDS_COUNT, "id < int(FITTER_IDS_COUNT)", 0xadcc96bc);
  return expectedHashes()[static_cast<std::size_t>(fitter_id)].load();
}

// The override stays in force until resetExpectedCnnMiniHashesForTesting or another call replaces
// it.
void setExpectedCnnMiniHashForTesting(std::int32_t fitter_id, std::uint32_t value) {
  NYX_ASSERT_T(fitter_id >= 0, "id >= 0", 0xaa017b42);
  NYX_ASSERT_T(fitter_id < FITTER_IDS_COUNT, "id < int(FITTER_IDS_COUNT)", 0xadcc96bc);
  expectedHashes()[static_cast<std::size_t>(fitter_id)].store(value);
}

void resetExpectedCnnMiniHashesForTesting() {
  for (int i = 0; i < FITTER_IDS_COUNT; ++i)
    expectedHashes()[static_cast<std::size_t>(i)].store(utils::integrity::fitter_id_2_cnn_minihash[i]);
}

// Linear search on (fitter_id, model_path) only; use_mobile_gpu is not part of the match, so a
// later handle with the same id and path gets the existing entry together with the setting it was
// loaded with. The returned reference stays valid because std::list never moves its nodes on
// push_back.
CNNFitterModelEntry& CNNFitter::findOrAddModel(const CNNFitterModelHandle& handle) {
  ModelCache& c = cache();
  for (auto& entry : c.entries)
    if (entry.fitter_id == handle.fitter_id && entry.model_path == handle.model_path) return entry;
  CNNFitterModelEntry entry;
  entry.fitter_id = handle.fitter_id;
  entry.model_path = handle.model_path;
  entry.use_mobile_gpu = handle.use_mobile_gpu;
  c.entries.push_back(std::move(entry));
  return c.entries.back();
}

void CNNFitter::acquireModel(CNNFitterModelHandle& handle, const CNNFitterModelKey& key) {
  handle.fitter_id = key.fitter_id;
  handle.model_path = key.model_path;
  handle.use_mobile_gpu = key.use_mobile_gpu;
  // Drops whatever network the handle still referenced before it is pointed at the cached one.
  handle.network.release();
  // Registered before the cache mutex is taken (lock order).
  utils::registerCacheCleanup(&kCacheTag, &CNNFitter::releaseUnusedModels);
  ModelCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  CNNFitterModelEntry& entry = findOrAddModel(handle);
  // An entry that already holds a network is shared as is; otherwise its count must be zero and
  // the model is loaded while the mutex is held, so other acquirers of any model wait for the load
  // to finish.
  if (entry.network) {
    NYX_ASSERT_ANON(entry.use_count >= 0, 0xf3ad8535);
  } else {
    NYX_ASSERT_ANON(entry.use_count == 0, 0xb256df58);
    entry.network = loadModel(key);
    NYX_ASSERT_ANON(entry.network, 0x5ed24527);
  }
  // The handle shares the entry's network, and use_count counts the handles that hold it.
  handle.network = entry.network;
  ++entry.use_count;
}

// Looks the entry up by the handle's id and path, adding an empty entry if none matches, drops the
// handle's reference, and leaves the entry's bookkeeping to endModelUse.
void CNNFitter::releaseModel(CNNFitterModelHandle& handle) {
  ModelCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  CNNFitterModelEntry& entry = findOrAddModel(handle);
  handle.network.release();
  endModelUse(entry);
}

// This is the callback registered with the cleanup registry; it hands the whole list to
// releaseUnusedModelEntries under the cache mutex.
void CNNFitter::releaseUnusedModels() {
  ModelCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  releaseUnusedModelEntries(c.entries);
}

cv::Ptr<cnn::Module> CNNFitter::loadModel(const CNNFitterModelKey& key) {
  utils::InferenceSettings settings;
  // MFA is turned off whenever the key asks for the mobile GPU, for example use_mobile_gpu = true
  // gives mfa_enabled = false.
  settings.mfa_enabled = !key.use_mobile_gpu;
  return loadFitterNetwork(key.model_path, key.fitter_id, settings, {0xaa017b42, 0xadcc96bc, 0x957d9994, 0x0b74444b});
}

// A read-only lookup: unlike findOrAddModel it never adds an entry, and on a miss it returns false
// and leaves use_count and has_network untouched.
bool CNNFitter::inspectModelEntry(std::int32_t fitter_id, const std::string& model_path,
                                  std::int32_t& use_count, bool& has_network) {
  ModelCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  for (const auto& entry : c.entries) {
    if (entry.fitter_id == fitter_id && entry.model_path == model_path) {
      use_count = entry.use_count;
      has_network = static_cast<bool>(entry.network);
      return true;
    }
  }
  return false;
}

}  // namespace fitter
}  // namespace nyx
