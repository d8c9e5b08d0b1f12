#pragma once
// What the CNN fitter's and the iris fitter's model caches share: reading an
// enciphered fitter network and counting the uses of a cached network.
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "cnn/module.hpp"
#include "utils/algorithms_cache.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace fitter {

// The codes a cache reports for the checks of loadFitterNetwork.
struct FitterNetworkCodes {
  std::uint32_t negative_id;
  std::uint32_t id_past_table;
  std::uint32_t file_not_opened;
  std::uint32_t wrong_mini_hash;
};

// Reads the network of fitter `fitter_id` from `model_path`, deciphered with
// that fitter's key, and checks its mini hash against the expected one.
cv::Ptr<cnn::Module> loadFitterNetwork(const std::string& model_path, std::int32_t fitter_id,
                                       const utils::InferenceSettings& settings,
                                       const FitterNetworkCodes& codes);

// Ends one use of a cache entry (fields `network`, `use_count`): the network
// is dropped with its last use unless the algorithms cache is kept.
template <class Entry>
void endModelUse(Entry& entry) {
  --entry.use_count;
  if (entry.use_count <= 0 && !utils::isAlgorithmsCacheKept()) {
    entry.network.release();
    entry.use_count = 0;
  }
}

// Drops the network of every entry nobody uses.
template <class Entries>
void releaseUnusedModelEntries(Entries& entries) {
  for (auto& entry : entries) {
    if (entry.use_count > 0) continue;
    NYX_ASSERT_ANON(entry.use_count == 0, 0x140c41a8);
    entry.network.release();
  }
}

}  // namespace fitter
}  // namespace nyx
