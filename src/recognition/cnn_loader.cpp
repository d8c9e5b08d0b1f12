/*
 * Loads CNN model files and shares each loaded network among loaders through the process-wide
 * cnnCache. A loader's constructor registers the cleanup, then, holding cnnCacheMutex, finds or
 * appends the entry for its path, key and settings, reads the file only when that entry holds no
 * network, and counts itself as a user. The destructor drops that count and frees the network at
 * zero unless the algorithms cache is kept. releaseUnused later frees networks whose entries have
 * no users, and every shown access to cnnCache happens with cnnCacheMutex held.
 */
#include "recognition/cnn_loader.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cnn/network_reader.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/binary_io.hpp"
#include "utils/config_file.hpp"
#include "utils/error.hpp"

namespace zorb {
namespace lumivex {
namespace util {

// The code here only appends entries and never removes one, so an entry whose network was freed
// stays in place and is refilled by the next matching load.
std::vector<CNNCacheEntry> cnnCache;
std::mutex cnnCacheMutex;

using nyx::utils::systemErrorText;

// Two checks in order: differing settings ids rule out sharing as soon as either side uses
// advanced multithreading; otherwise every listed field must be equal. Example: ids 1 and 2, both
// with advanced multithreading off and all listed fields equal, share one network; set it on for
// id 2 and they get separate entries.
bool cnnSettingsShareable(const nyx::utils::InferenceSettings& a, const nyx::utils::InferenceSettings& b) {
  if (a.settings_id != b.settings_id && (a.use_advanced_multithreading || b.use_advanced_multithreading))
    return false;
  return a.model_path_suffix == b.model_path_suffix && a.mfa_enabled == b.mfa_enabled &&
         a.num_threads == b.num_threads && a.force_scores_first == b.force_scores_first &&
         a.gpu_models == b.gpu_models && a.use_cuda == b.use_cuda && a.reserved_flag_6 == b.reserved_flag_6 &&
         a.gpu_index == b.gpu_index && a.gpu_flag == b.gpu_flag && a.reserved_flag_14 == b.reserved_flag_14 &&
         a.backend == b.backend && a.path_to_lib_dir == b.path_to_lib_dir && a.execution_mode == b.execution_mode &&
         a.inter_op_num_threads == b.inter_op_num_threads;
}

CNNLoader::CNNLoader(std::string cnn_path, const nyx::utils::InferenceSettings& settings, std::size_t key_data_len,
                     const unsigned char* key_data)
    : CNNLoader([&] {
        NYX_ASSERT_T((key_data_len == 0) == (key_data == nullptr), "(key_data_len == 0) == (key_data == NULL)",
                     0x8a45450b);
        CNNLoaderParams p;
        p.cnn_path = std::move(cnn_path);
        p.settings = settings;
        p.key_data_len = key_data_len;
        p.key_data = key_data;
        return p;
      }()) {}

CNNLoader::CNNLoader(const CNNLoaderParams& params) : _params(params) {
  // Checked again because this constructor can be called directly with hand-built params.
  NYX_ASSERT_T((_params.key_data_len == 0) == (_params.key_data == nullptr),
               "(key_data_len == 0) == (key_data == NULL)", 0x8a45450b);
  // Registered before the cache is locked: the registry's mutex comes first.
  nyx::utils::registerCacheCleanup(&cnnCache, &CNNLoader::releaseUnused);
  std::lock_guard<std::mutex> lock(cnnCacheMutex);
  // The entry reference stays valid here because nothing else can append to cnnCache while the
  // lock is held.
  CNNCacheEntry& entry = findOrAddEntry(_params);
  if (entry.network) {
    NYX_ASSERT_ANON(entry.users >= 0, 0xf3ad8535);
  } else {
    // An entry without a network must have no users; if readNetwork throws, the entry keeps no
    // network and zero users, and the load fails.
    NYX_ASSERT_ANON(entry.users == 0, 0xb256df58);
    entry.network = readNetwork(_params);
    NYX_ASSERT_ANON(!entry.network.empty(), 0x5ed24527);
  }
  // Each loader holds its own handle to the shared network, so the network stays alive while this
  // loader does, even if the entry's handle is dropped.
  network = entry.network;
  ++entry.users;
}

CNNLoader::~CNNLoader() {
  try {
    std::lock_guard<std::mutex> lock(cnnCacheMutex);
    // The params are unchanged since construction, so this finds the same entry the constructor
    // used.
    CNNCacheEntry& entry = findOrAddEntry(_params);
    network.release();
    --entry.users;
    // Example: two loaders share a network; the first destructor leaves users at 1, the second
    // takes it to 0 and frees the entry's network, unless the cache is kept, in which case
    // releaseUnused frees it later.
    if (entry.users <= 0 && !nyx::utils::isAlgorithmsCacheKept()) {
      entry.network.release();
      entry.users = 0;
    }
  } catch (...) {
    // A destructor reports nothing.
  }
}

nyx::cnn::Module& CNNLoader::get_cnn() const {
  NYX_ASSERT_ANON(!network.empty(), 0x2af73ec5);
  return *network;
}

// Entries are compared by path first, and a matching path must also come with the same key address
// and length, or the lookup fails with 0x81c86175; only then are settings compared, so one path
// can have several entries that differ only in settings.
CNNCacheEntry& CNNLoader::findOrAddEntry(const CNNLoaderParams& a) {
  for (CNNCacheEntry& e : cnnCache) {
    const CNNLoaderParams& b = e.params;
    if (b.cnn_path != a.cnn_path) continue;
    NYX_ASSERT_T(b.key_data == a.key_data && b.key_data_len == a.key_data_len,
                 "(b.cnn_path != a.cnn_path) || (b.key_data == a.key_data && b.key_data_len == a.key_data_len)",
                 0x81c86175);
    if (!cnnSettingsShareable(b.settings, a.settings)) continue;
    return e;
  }
  CNNCacheEntry entry;
  entry.params = a;
  // push_back may move every entry, so references returned earlier become invalid; callers use the
  // result only while still holding the lock.
  cnnCache.push_back(std::move(entry));
  return cnnCache.back();
}

cv::Ptr<nyx::cnn::Module> CNNLoader::readNetwork(const CNNLoaderParams& params) {
  std::ifstream file(params.cnn_path, std::ios::in | std::ios::binary);
  if (!(file.is_open() && file.good())) {
    // errno is read at once, before the string building below can overwrite it.
    const int error_number = errno;
    throw nyx::utils::rassert::Error(
        0xb9e99f40,
        "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " +
            params.cnn_path + ". System error description: " + systemErrorText(error_number) +
            ". \"Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated Models` component "
            "was selected when installing the distribution. Alternatively, you can re-download or reinstall "
            "Osprane.\") Error code: 0xb9e99f40.");
  }
  // With key data, the file is read through a bifstream built from the key; without key data the
  // raw file stream is read.
  if (params.key_data) {
    nyx::utils::binaryio::bifstream stream(file, params.key_data_len, params.key_data);
    return nyx::cnn::loadNetwork(stream, params.settings);
  }
  return nyx::cnn::loadNetwork(file, params.settings);
}

void CNNLoader::releaseUnused() {
  std::lock_guard<std::mutex> lock(cnnCacheMutex);
  for (CNNCacheEntry& e : cnnCache) {
    // Entries with users are skipped, and a negative count fails with 0x140c41a8 instead of being
    // freed.
    if (e.users > 0) continue;
    NYX_ASSERT_ANON(e.users == 0, 0x140c41a8);
    e.network.release();
  }
}

}  // namespace util
}  // namespace lumivex
}  // namespace zorb
