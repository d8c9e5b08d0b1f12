/*
 * Default behaviour shared by the resizable template indexes. It provides a single-part,
 * mutex-less part list and an empty removed set. Single-item add and remove build one-element
 * batches and call the batch overloads. The uuid checks test given uuids against getUuids() and
 * stop at the first one already recorded. A guard refuses to concatenate an index with itself or
 * with an index that shares one of its parts.
 */
#include "modules/recognition/resizable_template_index.hpp"

#include "utils/error.hpp"

namespace nyx {
namespace modules {

std::vector<ResizableTemplateIndex::IndexPart> ResizableTemplateIndex::getIndexParts() const {
  return {IndexPart(this, nullptr)};
}

const std::unordered_set<std::string>& ResizableTemplateIndex::getRemovedUuids() const {
  // A function-local static, so the returned reference outlives every call and all callers share
  // the one empty set.
  static const std::unordered_set<std::string> none;
  return none;
}

std::uint64_t ResizableTemplateIndex::add(const nyx::data::Template& t, const std::string& uuid) {
  return add(std::vector<nyx::data::Template>{t}, std::vector<std::string>{uuid});
}

bool ResizableTemplateIndex::remove(const std::string& uuid) {
  return remove(std::unordered_set<std::string>{uuid}, nullptr);
}

namespace {

// Shared by the vector and set overloads; for an unordered_set, the reported duplicate is the
// first in that set's iteration order.
template <class Range>
bool firstRecorded(const ResizableTemplateIndex& index, const Range& uuids, std::string& duplicate) {
  if (!index.getUuidCheck()) return true;
  const std::unordered_set<std::string>& known = index.getUuids();
  for (const std::string& uuid : uuids) {
    if (known.count(uuid) != 0) {
      duplicate = uuid;
      return false;
    }
  }
  return true;
}

}  // namespace

bool ResizableTemplateIndex::checkUuidsUnique(const std::vector<std::string>& uuids,
                                              std::string& duplicate) const {
  return firstRecorded(*this, uuids, duplicate);
}

bool ResizableTemplateIndex::checkUuidsUnique(const char* const* uuids, std::uint64_t count,
                                              std::string& duplicate) const {
  if (!getUuidCheck()) return true;
  const std::unordered_set<std::string>& known = getUuids();
  for (std::uint64_t i = 0; i < count; ++i) {
    // Each C string is copied into a std::string so the lookup uses the set's key type and the
    // match can be moved into duplicate.
    std::string uuid(uuids[i]);
    if (known.count(uuid) != 0) {
      duplicate = std::move(uuid);
      return false;
    }
  }
  return true;
}

bool ResizableTemplateIndex::checkUuidsUnique(const std::unordered_set<std::string>& uuids,
                                              std::string& duplicate) const {
  return firstRecorded(*this, uuids, duplicate);
}

// Compares addresses only: other itself against this index and its parts, then every part of this
// index against every part of other. Two wrappers whose part lists name the same inner index
// therefore count as the same index.
void ResizableTemplateIndex::checkNotSelf(const ResizableTemplateIndex& other) const {
  bool same = &other == this;
  for (const IndexPart& mine : getIndexParts()) {
    if (&other == mine.first) same = true;
    for (const IndexPart& theirs : other.getIndexParts())
      if (theirs.first == mine.first) same = true;
  }
  NYX_ASSERT_ANON_D(!same, 0xb785dfcf, "can't concatenate an index with itself");
}

}  // namespace modules
}  // namespace nyx
