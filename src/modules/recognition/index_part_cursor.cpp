/*
 * Builds cursors that walk the parts of one index front to back. A cursor holds at most one part
 * lock, the lock of the part it stands on, and does so by releasing the current lock before taking
 * the next.
 */
#include "modules/recognition/index_part_cursor.hpp"

#include <utility>

#include "utils/error.hpp"

namespace nyx {
namespace modules {

namespace {

std::vector<const ResizableTemplateIndex*> indexesOf(const IndexPartList& list) {
  std::vector<const ResizableTemplateIndex*> out;
  for (const auto& part : list.parts) out.push_back(part.first);
  return out;
}

// Parts without a mutex are dropped here, so the constructor's size check accepts a list only when
// all of its parts, or none, have a mutex.
std::vector<std::mutex*> mutexesOf(const IndexPartList& list) {
  std::vector<std::mutex*> out;
  for (const auto& part : list.parts)
    if (part.second != nullptr) out.push_back(part.second);
  return out;
}

}  // namespace

IndexPartCursor::IndexPartCursor(const IndexPartList& list) : IndexPartCursor(indexesOf(list), mutexesOf(list)) {}

IndexPartCursor::IndexPartCursor(std::vector<const ResizableTemplateIndex*> indexes_,
                                 std::vector<std::mutex*> mutexes_)
    : indexes(std::move(indexes_)), mutexes(std::move(mutexes_)) {
  // The check comes before lockFront, so a mismatched pair of lists fails with nothing locked.
  NYX_ASSERT_T(mutexes.empty() || mutexes.size() == indexes.size(), "internalError", 0xc53c9fc7);
  lockFront();
}

void IndexPartCursor::lockFront() {
  // Locks the front mutex; the lock lives in `held` until next() or destruction releases it.
  if (!mutexes.empty()) held = std::make_unique<std::unique_lock<std::mutex>>(*mutexes.front());
}

// Called at the end, next() does nothing. Otherwise the held lock is released before the following
// part's mutex is taken, so two part locks are never held together, and after the last part no
// lock is held.
void IndexPartCursor::next() {
  if (indexes.empty()) return;
  indexes.erase(indexes.begin());
  if (mutexes.empty()) return;
  held.reset();
  mutexes.erase(mutexes.begin());
  lockFront();
}

}  // namespace modules
}  // namespace nyx
