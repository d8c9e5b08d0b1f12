#pragma once
// Waits on the parts of an asynchronous template index (staging, spare,
// main, as getIndexParts gives them) for tests. A generous bound only turns
// a hang into a failure.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "modules/recognition/async_resizable_template_index.hpp"
#include "modules/recognition/resizable_template_index.hpp"

namespace lumivex_test {

// Until the index has published everything: staging and the spare empty and
// main holding `count` templates (false after a minute).
inline bool publishedWithin(const nyx::modules::ResizableTemplateIndex& index, std::uint64_t count) {
  const auto parts = index.getIndexParts();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (parts[2].first->size() != count || parts[1].first->size() != 0 || parts[0].first->size() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  // The publish ends under the spare lock.
  std::lock_guard<std::mutex> settle(*parts[1].second);
  return true;
}

// Until the merge under way has published: the spare empty again (false
// after a minute).
inline bool spareEmptiedWithin(const nyx::modules::ResizableTemplateIndex& index) {
  const auto parts = index.getIndexParts();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (parts[1].first->size() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  std::lock_guard<std::mutex> settle(*parts[1].second);
  return true;
}

// Until the merge under way has ended, by a publish (the spare empty again)
// or a failure waiting to be reported (false after a minute).
inline bool mergeEndedWithin(const nyx::modules::AsyncResizableTemplateIndex& index) {
  const auto parts = index.getIndexParts();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (parts[1].first->size() != 0 && !index.rebuildFailurePendingForTesting()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  std::lock_guard<std::mutex> settle(*parts[1].second);
  return true;
}

}  // namespace lumivex_test
