/*
 * Each cache is a function-local static, built on its first use (thread-safe since C++11) and kept
 * for the life of the process.
 */
#include "detectors/cnn_detector_caches.hpp"

#include <atomic>

namespace nyx {
namespace detector {

RetinafaceModelCache& retinafaceModelCache() {
  static RetinafaceModelCache cache(&loadRetinafaceDetector, &retinafaceModelKeysEqual, true);
  return cache;
}

BlfModelCache& blfModelCache() {
  static BlfModelCache cache(&loadBlfDetector, &cnnModelKeysEqual);
  return cache;
}

UldModelCache& uldModelCache() {
  static UldModelCache cache(&loadUldDetector, &cnnModelKeysEqual);
  return cache;
}

std::int32_t nextRetinafaceInstanceNumber() {
  static std::atomic<std::int32_t> counter{0};
  // fetch_add returns the value before the increment, so the first call yields 0 and the next 1.
  return counter.fetch_add(1);
}

}  // namespace detector
}  // namespace nyx
