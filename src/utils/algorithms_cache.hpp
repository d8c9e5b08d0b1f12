#pragma once
// Process-wide policy of the model caches (detectors, fitters, recognizer
// model parts) for models whose last user lets go:
// - normally such a model is freed at once;
// - while the keep flag is set it stays loaded with use count 0;
// - releaseAlgorithmsCache clears the flag and frees every unused model.
//
// Contract for a cache:
// - call registerCacheCleanup(this, cleanup) when a component asks it for a
//   model (holding the cache's own mutex or not: the registry holds its mutex
//   only to read or append entries and never calls out while holding it);
// - when a use count falls to 0 and isAlgorithmsCacheKept() is false, free the
//   model at once; otherwise leave it loaded;
// - the cleanup locks the cache's own mutex and frees every model whose use
//   count is 0, leaving models in use untouched.
// releaseAlgorithmsCache runs the cleanups on a copy of the registry after
// releasing the registry mutex, so the two kinds of mutex are never nested.

#include <functional>

namespace nyx {
namespace utils {

// Sets the keep flag (release store, no lock).
void keepAlgorithmsCache();

// Clears the keep flag under the registry mutex, then calls every registered
// cleanup in registration order. A cleanup's exception propagates and the
// later cleanups are not called.
void releaseAlgorithmsCache();

// The keep flag (acquire load).
bool isAlgorithmsCacheKept();

// Adds (owner, cleanup) unless an entry with this owner exists. The owner is
// an identity only; entries stay for the life of the process, so owners are
// process-wide caches.
void registerCacheCleanup(const void* owner, std::function<void()> cleanup);

}  // namespace utils
}  // namespace nyx
