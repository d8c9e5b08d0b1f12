#pragma once
// A process-wide cache of loaded models of one kind, shared by the
// components that hold a handle on them.
//
// An entry is empty (no model, use count 0), used (model, use count >= 1) or
// kept (model, use count 0, while the keep-algorithms-cache flag is set).
// Handles load on a miss and give the model back when destroyed; the cache
// registers its releaseUnused with the algorithms-cache registry before it
// takes its own mutex, and holds that mutex for a whole acquire, release or
// releaseUnused, the loading included.
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "utils/algorithms_cache.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace utils {

template <typename Key, typename Model>
class SharedModelCache {
 public:
  using Loader = std::function<cv::Ptr<Model>(const Key&)>;
  using Equal = bool (*)(const Key&, const Key&);

  struct Entry {
    Key key;
    std::int32_t use_count = 0;
    cv::Ptr<Model> model;
  };

  // remove_released: entries whose last handle goes are removed at once (for
  // keys that no two handles ever share).
  SharedModelCache(Loader loader, Equal equal, bool remove_released = false)
      : loader(std::move(loader)), equal_(equal), remove_released_(remove_released) {}
  SharedModelCache(const SharedModelCache&) = delete;
  SharedModelCache& operator=(const SharedModelCache&) = delete;

  // The first entry with an equal key, or a new empty one. The caller holds
  // the mutex.
  Entry& findOrAdd(const Key& key) {
    for (Entry& entry : entries_)
      if (equal_(entry.key, key)) return entry;
    entries_.push_back(Entry{key, 0, cv::Ptr<Model>()});
    return entries_.back();
  }

  // The model of key, loaded when its entry has none; the use count grows.
  cv::Ptr<Model> acquire(const Key& key) {
    registerCacheCleanup(this, [this] { releaseUnused(); });
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = findOrAdd(key);
    if (entry.model) {
      NYX_ASSERT_ANON(entry.use_count >= 0, 0xf3ad8535);
    } else {
      NYX_ASSERT_ANON(entry.use_count == 0, 0xb256df58);
      try {
        entry.model = loader(key);
      } catch (...) {
        if (remove_released_) removeEntry(entry);
        throw;
      }
      if (!entry.model) {
        if (remove_released_) removeEntry(entry);
        throw rassert::Error(0x5ed24527u, "Assertion failed, error code: 0x5ed24527.");
      }
    }
    ++entry.use_count;
    return entry.model;
  }

  // Gives back one use of key's model; model is emptied. The last use frees
  // the model unless the keep flag is set.
  void release(const Key& key, cv::Ptr<Model>& model) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = findOrAdd(key);
    model.release();
    entry.use_count -= 1;
    if (entry.use_count <= 0) {
      if (remove_released_) {
        removeEntry(entry);
      } else if (!isAlgorithmsCacheKept()) {
        entry.model.release();
        entry.use_count = 0;
      }
    }
  }

  // Frees the model of every entry without users.
  void releaseUnused() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.use_count > 0) continue;
      NYX_ASSERT_ANON(entry.use_count == 0, 0x140c41a8);
      entry.model.release();
    }
  }

  // Entry count, the use count and whether a model is loaded for key (false
  // when there is no entry).
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  bool inspect(const Key& key, std::int32_t& use_count, bool& loaded) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
      if (!equal_(entry.key, key)) continue;
      use_count = entry.use_count;
      loaded = static_cast<bool>(entry.model);
      return true;
    }
    return false;
  }

  // Loads a model for a key; replaceable (tests count loads through it).
  Loader loader;

 private:
  void removeEntry(Entry& entry) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (&*it == &entry) {
        entries_.erase(it);
        return;
      }
    }
  }

  Equal equal_;
  bool remove_released_;
  std::mutex mutex_;
  std::list<Entry> entries_;  // addresses stay while others are appended
};

// One component's share of a cached model: acquired on construction, given
// back on destruction.
template <typename Key, typename Model>
class SharedModelHandle {
 public:
  SharedModelHandle(SharedModelCache<Key, Model>& cache, const Key& key)
      : cache_(cache), key_(key), model_(cache.acquire(key_)) {}
  ~SharedModelHandle() { cache_.release(key_, model_); }
  SharedModelHandle(const SharedModelHandle&) = delete;
  SharedModelHandle& operator=(const SharedModelHandle&) = delete;

  const cv::Ptr<Model>& model() const { return model_; }
  const Key& key() const { return key_; }

 private:
  SharedModelCache<Key, Model>& cache_;
  Key key_;
  cv::Ptr<Model> model_;
};

}  // namespace utils
}  // namespace nyx
