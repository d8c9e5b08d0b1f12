#pragma once
// CNNLoader: one loaded model part of a recognizer, its network shared
// process-wide through the network cache.
//
// The cache (cnnCache under cnnCacheMutex) holds one entry per distinct part:
// path, key (by address and length) and inference settings. A load that
// matches an entry with a network takes that network and counts one more
// user; otherwise the file is read (deciphered with the key when one is given)
// and stored in the entry. The last user's release frees the network unless
// the algorithms cache is kept; the registered cleanup frees networks nobody
// uses.
//
// Sharing: settings of another settings id share an entry only when both sides
// have advanced multithreading off; settings otherwise match when they agree
// in every field but use_legacy, the four CUDA-provider options, the settings
// id and the advanced-multithreading flag.
//
// Lock order: the cleanup registry's mutex before cnnCacheMutex (a loader
// registers the cleanup before it locks the cache).

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cnn/module.hpp"
#include "utils/inference_settings.hpp"

namespace zorb {
namespace lumivex {
namespace util {

struct CNNLoaderParams {
  std::string cnn_path;
  nyx::utils::InferenceSettings settings;
  std::size_t key_data_len = 0;
  const unsigned char* key_data = nullptr;
};

struct CNNCacheEntry {
  CNNLoaderParams params;
  int users = 0;
  cv::Ptr<nyx::cnn::Module> network;
};

extern std::vector<CNNCacheEntry> cnnCache;
extern std::mutex cnnCacheMutex;

class CNNLoader {
 public:
  // Fails with 0x8a45450b when only one of key_data_len and key_data is given.
  CNNLoader(std::string cnn_path, const nyx::utils::InferenceSettings& settings, std::size_t key_data_len,
            const unsigned char* key_data);
  explicit CNNLoader(const CNNLoaderParams& params);
  ~CNNLoader();
  CNNLoader(const CNNLoader&) = delete;
  CNNLoader& operator=(const CNNLoader&) = delete;

  // The loaded network; 0x2af73ec5 when there is none.
  nyx::cnn::Module& get_cnn() const;

  const CNNLoaderParams& params() const { return _params; }

  // The first matching entry, else a new one appended (caller holds
  // cnnCacheMutex; the reference is valid while it stays held).
  static CNNCacheEntry& findOrAddEntry(const CNNLoaderParams& params);
  // Opens and reads the part file.
  static cv::Ptr<nyx::cnn::Module> readNetwork(const CNNLoaderParams& params);
  // Frees the networks of the entries without users (the registered cleanup).
  static void releaseUnused();

 private:
  CNNLoaderParams _params;
  cv::Ptr<nyx::cnn::Module> network;
};

// Whether a cached entry's settings serve a request's settings.
bool cnnSettingsShareable(const nyx::utils::InferenceSettings& entry, const nyx::utils::InferenceSettings& request);

}  // namespace util
}  // namespace lumivex
}  // namespace zorb
