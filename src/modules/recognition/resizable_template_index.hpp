#pragma once
// nyx::modules::ResizableTemplateIndex: the interface of every growable index
// of block templates (nyx::data::Template) of one template format, each under
// a caller-given uuid. The virtual operations are declared in their slot
// order; the matcher's search reads an index part by part through
// getIndexParts(), holding each part's mutex (if any) while it reads it.
//
// A Context holds a raw pointer to an index as an inline value: it stores,
// copies and compares the address and never owns the index.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/template.hpp"

namespace nyx {
namespace modules {

class ResizableTemplateIndex {
 public:
  using IndexPart = std::pair<const ResizableTemplateIndex*, std::mutex*>;

  // Number of templates added.
  virtual std::uint64_t add(const std::vector<nyx::data::Template>& templates,
                            const std::vector<std::string>& uuids) = 0;
  virtual std::uint64_t add(const nyx::data::Template* const* templates, const char* const* uuids,
                            std::uint64_t count) = 0;
  // True when every uuid was found and removed; the others go to not_found
  // when it is given.
  virtual bool remove(const std::unordered_set<std::string>& uuids,
                      std::unordered_set<std::string>* not_found) = 0;
  virtual std::uint64_t size() const = 0;
  virtual void concatenate(const ResizableTemplateIndex& other) = 0;
  // The uuid at a position.
  virtual const std::string& at(std::uint64_t index) const = 0;
  // A new template (the caller deletes it).
  virtual nyx::data::Template* at(const char* uuid) const = 0;
  virtual nyx::data::Template* get(std::uint64_t index) const = 0;
  virtual std::uint64_t capacity() const = 0;
  virtual void clear() = 0;
  virtual void setUuidCheck(bool on) = 0;
  virtual const std::string& getMethodName() const = 0;
  // Per slot, the packed features of the template at that position.
  virtual const std::vector<std::uint8_t*>& getLargeFeatures() const = 0;
  virtual const std::vector<std::uint8_t*>& getSmallFeatures() const = 0;
  // The recorded uuids (those added while the uuid check was on).
  virtual const std::unordered_set<std::string>& getUuids() const = 0;
  virtual std::int32_t getMethodIndex() const = 0;
  // The parts a search reads, each with the mutex to hold while reading it:
  // here this index alone, without mutex.
  virtual std::vector<IndexPart> getIndexParts() const;
  // Uuids to leave out of search results: here none.
  virtual const std::unordered_set<std::string>& getRemovedUuids() const;
  virtual bool getUuidCheck() const = 0;
  virtual nyx::data::Template getTemplate(std::uint64_t index) const = 0;
  virtual ~ResizableTemplateIndex() = default;
  // Copies of getUuids() and getRemovedUuids() taken under the lock that
  // guards them (an index with locks hands out its sets only this way to
  // readers running alongside changes). Declared after the destructor, so
  // the order of the operations above stays as it is.
  virtual std::unordered_set<std::string> copyUuids() const { return getUuids(); }
  virtual std::unordered_set<std::string> copyRemovedUuids() const { return getRemovedUuids(); }
  // A copy of at(index), taken under the lock that keeps the uuid alive (the
  // reference of at(index) may be freed by a concurrent change).
  virtual std::string copyUuidAt(std::uint64_t index) const { return at(index); }
  // The rows of `part` (one of getIndexParts()) that a search passes over,
  // read while the caller holds the part's mutex and valid until it releases
  // it: one byte per position of the part, non-zero for a row to pass over;
  // null when the part has none. Here always null.
  virtual const std::uint8_t* rowsPassedOver(const ResizableTemplateIndex& part) const {
    (void)part;
    return nullptr;
  }

  // One template under one uuid (slot 0).
  std::uint64_t add(const nyx::data::Template& t, const std::string& uuid);
  // One uuid (slot 2, no not_found set).
  bool remove(const std::string& uuid);

  // With the uuid check on: false, and the first given uuid already recorded
  // copied to `duplicate`, when one is; true otherwise (always true with the
  // check off).
  bool checkUuidsUnique(const std::vector<std::string>& uuids, std::string& duplicate) const;
  bool checkUuidsUnique(const char* const* uuids, std::uint64_t count, std::string& duplicate) const;
  bool checkUuidsUnique(const std::unordered_set<std::string>& uuids, std::string& duplicate) const;

  // Fails with 0xb785dfcf when `other` is this index or one of its parts.
  void checkNotSelf(const ResizableTemplateIndex& other) const;
};

}  // namespace modules
}  // namespace nyx
