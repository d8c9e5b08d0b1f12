#pragma once
// A handle on a model of one process-wide cache keyed by the text the user
// gave (compared byte for byte): the first handle loads the model, the
// others share it, the last one frees it unless the keep-algorithms-cache
// flag is set.
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "utils/shared_model_cache.hpp"

namespace nyx {
namespace utils {

template <typename T, typename Key, cv::Ptr<T> (*Load)(const Key&)>
class CachedLoader {
 public:
  using Cache = SharedModelCache<Key, T>;

  explicit CachedLoader(const Key& key) : handle_(cache(), key) {}

  static Cache& cache() {
    static Cache instance(Load, &equalKeys);
    return instance;
  }

  const cv::Ptr<T>& get() const { return handle_.model(); }
  T* operator->() const { return handle_.model().get(); }
  bool empty() const { return handle_.model().empty(); }
  const Key& key() const { return handle_.key(); }

 private:
  static bool equalKeys(const Key& a, const Key& b) { return a == b; }

  SharedModelHandle<Key, T> handle_;
};

}  // namespace utils
}  // namespace nyx
