// The process-wide network cache of the iris fitters (see iris_fitter.hpp).
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>

#include "cnn/network_reader.hpp"
#include "fitters/cnn_fitter.hpp"
#include "fitters/cnn_fitter_params.hpp"
#include "fitters/fitter_model_loading.hpp"
#include "fitters/iris_fitter.hpp"
#include "inference/model_keys.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace fitter {

namespace {

// Shared by every IrisFitter. acquireModel, releaseModel, releaseUnusedModels and
// inspectModelEntry each lock mutex before touching entries, and a std::list keeps the reference
// returned by findOrAddModel valid when later keys are appended.
struct IrisModelList {
  std::mutex mutex;
  std::list<IrisFitterCacheEntry> entries;  // addresses stay while others are appended
};

// Function-local static, so the list is built on first use and its initialisation is thread-safe
// under C++11.
IrisModelList& modelList() {
  static IrisModelList instance;
  return instance;
}

// Only the address of this constant is used, as the key passed to utils::registerCacheCleanup.
const char kListTag = 0;

bool keysEqual(const IrisFitterModelKey& a, const IrisFitterModelKey& b) {
  return a.fitter_id == b.fitter_id && a.model_path == b.model_path &&
         inferenceSettingsCacheEqual(a.settings, b.settings);
}

}  // namespace

// settings_id counts only when both sides use advanced multithreading; otherwise two settings that
// differ only in settings_id share a cache entry. Every other listed field must match exactly.
bool inferenceSettingsCacheEqual(const utils::InferenceSettings& a, const utils::InferenceSettings& b) {
  if (a.use_advanced_multithreading && b.use_advanced_multithreading && a.settings_id != b.settings_id)
    return false;
  return a.num_threads == b.num_threads && a.use_cuda == b.use_cuda && a.gpu_index == b.gpu_index &&
         a.backend == b.backend && a.path_to_lib_dir == b.path_to_lib_dir && a.execution_mode == b.execution_mode &&
         a.inter_op_num_threads == b.inter_op_num_threads && a.mfa_enabled == b.mfa_enabled &&
         a.force_scores_first == b.force_scores_first && a.reserved_flag_6 == b.reserved_flag_6 &&
         a.gpu_flag == b.gpu_flag && a.gpu_models == b.gpu_models && a.reserved_flag_14 == b.reserved_flag_14;
}

// Linear search by keysEqual; on a miss a new entry holding only the key is appended and returned.
// It takes no lock itself, so callers must hold the list mutex, as both callers here do.
IrisFitterCacheEntry& IrisFitter::findOrAddModel(const IrisFitterModelKey& key) {
  IrisModelList& l = modelList();
  for (auto& entry : l.entries)
    if (keysEqual(entry.key, key)) return entry;
  IrisFitterCacheEntry entry;
  entry.key = key;
  l.entries.push_back(std::move(entry));
  return l.entries.back();
}

void IrisFitter::acquireModel(IrisFitterModelHandle& handle, const IrisFitterModelKey& key) {
  handle.key = key;
  handle.network.release();
  // Registered on every call, before the list lock is taken.
  utils::registerCacheCleanup(&kListTag, &IrisFitter::releaseUnusedModels);
  IrisModelList& l = modelList();
  std::lock_guard<std::mutex> lock(l.mutex);
  IrisFitterCacheEntry& entry = findOrAddModel(handle.key);
  // The first acquirer of a key loads the network while holding the lock, so concurrent callers
  // with the same key wait and then share it instead of loading twice.
  if (entry.network) {
    NYX_ASSERT_ANON(entry.use_count >= 0, 0xf3ad8535);
  } else {
    NYX_ASSERT_ANON(entry.use_count == 0, 0xb256df58);
    entry.network = loadModel(key);
    NYX_ASSERT_ANON(entry.network, 0x5ed24527);
  }
  handle.network = entry.network;
  // Counted once per handle; releaseModel pairs with this through endModelUse.
  ++entry.use_count;
}

void IrisFitter::releaseModel(IrisFitterModelHandle& handle) {
  IrisModelList& l = modelList();
  std::lock_guard<std::mutex> lock(l.mutex);
  IrisFitterCacheEntry& entry = findOrAddModel(handle.key);
  handle.network.release();
  endModelUse(entry);
}

void IrisFitter::releaseUnusedModels() {
  IrisModelList& l = modelList();
  std::lock_guard<std::mutex> lock(l.mutex);
  releaseUnusedModelEntries(l.entries);
}

cv::Ptr<cnn::Module> IrisFitter::loadModel(const IrisFitterModelKey& key) {
  return loadFitterNetwork(key.model_path, key.fitter_id, key.settings, {0xe5d882f2, 0xb2053430, 0x695f1cf3, 0x8718bcee});
}

// Reports a cached entry without creating one; returns false and leaves both outputs untouched
// when no entry matches.
bool IrisFitter::inspectModelEntry(const IrisFitterModelKey& key, std::int32_t& use_count, bool& has_network) {
  IrisModelList& l = modelList();
  std::lock_guard<std::mutex> lock(l.mutex);
  for (const auto& entry : l.entries) {
    if (keysEqual(entry.key, key)) {
      use_count = entry.use_count;
      has_network = static_cast<bool>(entry.network);
      return true;
    }
  }
  return false;
}

}  // namespace fitter
}  // namespace nyx
