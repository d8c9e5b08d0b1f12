#pragma once
// nyx::modules::SyncResizableTemplateIndex: the in-memory resizable template
// index, without locks of its own. Positions 0..size()-1 are the slots of the
// templates; their packed features (without the two labels) live in chunks
// that are only added, never moved, so a stored block keeps its address until
// its template is removed. Growth to ceil(capacity * 1.5) slots; removal moves
// the last template into the freed position. Copies share the chunks.
//
// Only size() may be read while another thread changes the index.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/chunk.hpp"
#include "data/context.hpp"
#include "modules/recognition/resizable_template_index.hpp"

namespace nyx {
namespace modules {

class SyncResizableTemplateIndex : public ResizableTemplateIndex {
 public:
  using Context = nyx::data::context::v2::Context;

  // Format from "model_version", else from "modification" and "version";
  // room for "capacity" templates (default 100).
  explicit SyncResizableTemplateIndex(const Context& config);
  SyncResizableTemplateIndex(const nyx::data::Template* const* templates, const char* const* uuids,
                             std::uint64_t count);
  SyncResizableTemplateIndex(const std::vector<nyx::data::Template>& templates,
                             const std::vector<std::string>& uuids);
  SyncResizableTemplateIndex(const nyx::data::Template& t, const std::string& uuid);
  // A copy of `a` followed by concatenate(b).
  SyncResizableTemplateIndex(const SyncResizableTemplateIndex& a, const SyncResizableTemplateIndex& b);
  SyncResizableTemplateIndex(const SyncResizableTemplateIndex& other);
  SyncResizableTemplateIndex& operator=(const SyncResizableTemplateIndex& other);
  ~SyncResizableTemplateIndex() override = default;
  // Exchanges everything with `other`; never throws.
  void swap(SyncResizableTemplateIndex& other) noexcept;

  // A new index of the format of `index`, without room and with its uuid
  // check off, holding copies of what a search of `index` meets: the
  // templates of its parts (getIndexParts), each part read while its mutex
  // (if any) is held, less the rows that `index` passes over
  // (rowsPassedOver). A uuid met in several parts is taken from the last of
  // them: templates move toward the last part, so that one was stored first
  // and keeps the uuid. The copies are in the order their uuids were first
  // met.
  static SyncResizableTemplateIndex gather(const ResizableTemplateIndex& index);
  // Appends copies of the templates of `source` (same format) whose uuids
  // this index does not hold; a template under a uuid it holds is left out,
  // so the one stored first keeps the uuid. Checks no uuid and never refuses
  // one: merges what earlier checks accepted.
  void absorb(const SyncResizableTemplateIndex& source);

  using ResizableTemplateIndex::add;
  using ResizableTemplateIndex::remove;

  std::uint64_t add(const std::vector<nyx::data::Template>& templates,
                    const std::vector<std::string>& uuids) override;
  std::uint64_t add(const nyx::data::Template* const* templates, const char* const* uuids,
                    std::uint64_t count) override;
  bool remove(const std::unordered_set<std::string>& uuids,
              std::unordered_set<std::string>* not_found) override;
  std::uint64_t size() const override { return templates_count.load(); }
  void concatenate(const ResizableTemplateIndex& other) override;
  const std::string& at(std::uint64_t index) const override;
  nyx::data::Template* at(const char* uuid) const override;
  nyx::data::Template* get(std::uint64_t index) const override;
  std::uint64_t capacity() const override { return large_features.size(); }
  void clear() override;
  void setUuidCheck(bool on) override { uuid_check = on; }
  const std::string& getMethodName() const override { return method_name; }
  const std::vector<std::uint8_t*>& getLargeFeatures() const override { return large_features; }
  const std::vector<std::uint8_t*>& getSmallFeatures() const override { return small_features; }
  const std::unordered_set<std::string>& getUuids() const override { return known_uuids; }
  std::int32_t getMethodIndex() const override { return method_index; }
  bool getUuidCheck() const override { return uuid_check; }
  nyx::data::Template getTemplate(std::uint64_t index) const override;
  // Whether a template is stored under `uuid`.
  bool holdsUuid(const std::string& uuid) const { return index_by_uuid.count(uuid) != 0; }
  // The position of the template stored under `uuid`: false when none is.
  bool findPosition(const std::string& uuid, std::uint64_t& position) const {
    const auto found = index_by_uuid.find(uuid);
    if (found == index_by_uuid.end()) return false;
    position = found->second;
    return true;
  }

 private:
  // A uuid given twice in the batch or already held by the index, or null.
  template <class Uuids>
  const std::string* repeatedUuid(const Uuids& uuids) const;
  void takeFormatOf(const nyx::data::Template& t);
  std::uint64_t nextFreeSlot() const;
  void reserve(std::uint64_t new_capacity);
  void growForOneMore();
  void storeFeatures(std::uint64_t slot, const std::uint8_t* large, const std::uint8_t* small);
  // Stores a template's blocks in the next slot and records it under `uuid`:
  // whole, or not at all when it throws (the capacity may have grown).
  void addRow(const std::uint8_t* large, const std::uint8_t* small, const std::string& uuid);
  // Gives the blocks of `slot` back to their chunk.
  void releaseBlocksOf(std::uint64_t slot) noexcept;
  // After an add that could not allocate: the rows it added (positions
  // `before` on) and the uuids it made known go again.
  template <class Uuids>
  void dropRowsAddedSince(std::uint64_t before, const Uuids& uuids, const std::vector<char>& newly_known) noexcept;
  // With the released blocks' records and hint made beforehand (remove):
  // moves the last row's blocks into `slot`, releasing slot's; allocates
  // nothing.
  void moveLastInto(std::uint64_t slot, std::uint64_t last);
  // Writes the features of a stored slot over, in its own block.
  void overwriteFeatures(std::uint64_t slot, const std::uint8_t* large, const std::uint8_t* small);
  // Appends copies of every template of `source`, whose recorded uuids are
  // `recorded`.
  void append(const ResizableTemplateIndex& source, const std::unordered_set<std::string>& recorded);
  // Records the uuid of a stored slot and counts it.
  void recordSlot(std::uint64_t slot, const std::string& uuid);
  std::unique_ptr<nyx::data::Template> rebuild(std::uint64_t index) const;
  void checkPosition(std::uint64_t index) const;

  std::unordered_map<std::uint64_t, std::string> uuid_by_index;
  std::unordered_map<std::string, std::uint64_t> index_by_uuid;
  std::unordered_map<std::uint64_t, std::uint64_t> chunk_by_slot;
  std::unordered_set<std::string> known_uuids;
  std::string method_name;
  std::atomic<std::uint64_t> templates_count{0};
  std::vector<std::shared_ptr<nyx::data::Chunk>> large_chunks;
  std::vector<std::shared_ptr<nyx::data::Chunk>> small_chunks;
  std::vector<std::uint8_t*> large_features;
  std::vector<std::uint8_t*> small_features;
  std::deque<std::uint64_t> released_chunks;
  std::int32_t method_index = 0;
  std::int32_t large_size = 0;
  std::int32_t small_size = 0;
  bool uuid_check = true;
};

}  // namespace modules
}  // namespace nyx
