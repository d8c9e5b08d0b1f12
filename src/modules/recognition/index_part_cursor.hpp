#pragma once
// Walking the parts of a resizable template index for a search.
//
// IndexPartList: the parts of one index as its getIndexParts gave them.
// IndexPartCursor: visits those parts in order, holding the mutex of the
// part it stands on (and no other); parts without mutex (a synchronous
// index) are visited without locking. Over an asynchronous index the walk
// goes staging, spare, main: the direction in which templates move, so a
// walk alongside moves never misses a template (it may meet one twice).

#include <memory>
#include <mutex>
#include <vector>

#include "modules/recognition/resizable_template_index.hpp"

namespace nyx {
namespace modules {

struct IndexPartList {
  explicit IndexPartList(const ResizableTemplateIndex& index_)
      : index(&index_), parts(index_.getIndexParts()) {}
  std::size_t size() const { return parts.size(); }

  const ResizableTemplateIndex* index;
  std::vector<ResizableTemplateIndex::IndexPart> parts;
};

class IndexPartCursor {
 public:
  IndexPartCursor() = default;
  explicit IndexPartCursor(const IndexPartList& list);
  // Fails with 0xc53c9fc7 (before locking anything) when `mutexes` is
  // neither empty nor as long as `indexes`.
  IndexPartCursor(std::vector<const ResizableTemplateIndex*> indexes, std::vector<std::mutex*> mutexes);
  IndexPartCursor(const IndexPartCursor&) = delete;
  IndexPartCursor& operator=(const IndexPartCursor&) = delete;
  ~IndexPartCursor() = default;

  bool hasCurrent() const { return !indexes.empty(); }
  bool atEnd() const { return indexes.empty(); }
  // The part the cursor stands on; only while hasCurrent().
  const ResizableTemplateIndex& current() const { return *indexes.front(); }
  void next();

 private:
  void lockFront();

  std::vector<const ResizableTemplateIndex*> indexes;
  std::vector<std::mutex*> mutexes;
  std::unique_ptr<std::unique_lock<std::mutex>> held;
};

}  // namespace modules
}  // namespace nyx
