/*
 * Keeps templates as packed feature blocks in shared chunks, with positions 0..size()-1 kept dense
 * and two maps tying each position to its uuid and back. Every add goes through addRow or
 * storeFeatures, which pick a chunk block for the next free position, and then through recordSlot,
 * which names it and raises the atomic count. Removal first reserves what the chunks need to
 * record released blocks, then moves the last row into each freed position. Adds that run out of
 * memory roll back through dropRowsAddedSince. Reads rebuild a Template from a position's two
 * blocks through a stream.
 */
#include "modules/recognition/sync_resizable_template_index.hpp"

#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "data/recreating_template_buffer.hpp"
#include "data/template_format_table.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::Chunk;
using nyx::data::Template;
using nyx::data::context::v2::getRetypedContextValue;
using zorb::lumivex::templateFormatTable;

namespace {

// Marks "no slot" from nextFreeSlot and "no chunk chosen yet" in storeFeatures; it is never a real
// position.
constexpr std::uint64_t kNoSlot = std::numeric_limits<std::uint64_t>::max();

// Raised by checkPosition for any position at or past size().
[[noreturn]] void throwOutOfRange() { throw std::out_of_range("_Map_base::at"); }

// Identity for std::string, so repeatedUuid and dropRowsAddedSince can take containers of strings
// or the SourceUuids adapter, whose operator[] already yields strings.
const std::string& stringOf(const std::string& s) { return s; }

}  // namespace

// --- construction ------------------------------------------------------------

SyncResizableTemplateIndex::SyncResizableTemplateIndex(const Context& config) {
  const auto& table = templateFormatTable();
  std::string name;
  // "model_version" wins when both it and "modification"/"version" are present.
  if (config.contains("model_version")) {
    name = config["model_version"].get<std::string>();
    NYX_ASSERT_TD(table.format_index.count(name) != 0, "validModelVersion", 0xf50c94c8,
                  "wrong model_version: " << name << " ");
  } else {
    const std::string modification = config["modification"].get<std::string>();
    const std::int32_t version = config["version"].retype_as<std::int32_t>();
    // The name is built as modification, underscore, version: "abc" and 3 give "abc_3".
    name = modification + "_" + std::to_string(version);
    NYX_ASSERT_TD(table.format_index.count(name) != 0, "validModelVersion", 0xf50c99c8,
                  "wrong version: " << version << "  or modification: " << modification << " ");
  }
  // at() cannot throw here, since the assertion above already required the name to be in the
  // table.
  method_index = table.format_index.at(name);
  // Each stored template takes large_size and small_size bytes per block: half of the table's
  // counts for this format.
  large_size = table.feature_count[method_index] / 2;
  small_size = table.small_feature_count[method_index] / 2;
  // method_name is the first table name, in map iteration order, that maps to the same format
  // index. If several names share an index, it may differ from the configured one.
  for (const auto& entry : table.format_index) {
    if (entry.second == method_index) {
      method_name = entry.first;
      break;
    }
  }
  // Default room is 100 templates. A capacity of 0 still creates one empty pair of chunks through
  // reserve.
  const std::int64_t capacity = getRetypedContextValue<std::int64_t>(config, "capacity", 100);
  NYX_ASSERT_TD(capacity >= 0, "validCapacity", 0xf50c9dc8, "negative capacity: " << capacity << " ");
  reserve(static_cast<std::uint64_t>(capacity));
}

SyncResizableTemplateIndex::SyncResizableTemplateIndex(const Template* const* templates, const char* const* uuids,
                                                       std::uint64_t count) {
  // Only the first template sets the format; add() rejects any later one whose method index
  // differs.
  NYX_ASSERT_ANON_D(count != 0, 0xa485af3f, "can't construct TemplateIndex without templates");
  NYX_ASSERT_ANON_D(templates[0] != nullptr && templates[0]->isValid(), 0xa3852f3f,
                    "empty template at " << 0 << " index");
  takeFormatOf(*templates[0]);
  reserve(count);
  add(templates, uuids, count);
}

SyncResizableTemplateIndex::SyncResizableTemplateIndex(const std::vector<Template>& templates,
                                                       const std::vector<std::string>& uuids) {
  NYX_ASSERT_ANON_D(!templates.empty(), 0xa4851f3f, "can't construct TemplateIndex without templates");
  NYX_ASSERT_ANON_D(templates[0].isValid(), 0xa3851f3f, "empty template at " << 0 << " index");
  takeFormatOf(templates[0]);
  reserve(templates.size());
  add(templates, uuids);
}

SyncResizableTemplateIndex::SyncResizableTemplateIndex(const Template& t, const std::string& uuid) {
  NYX_ASSERT_ANON_D(t.isValid(), 0xa6851f3f, "can't construct TemplateIndex with empty template");
  takeFormatOf(t);
  // Room for two, so a second add does not grow at once.
  reserve(2);
  ResizableTemplateIndex::add(t, uuid);
}

SyncResizableTemplateIndex::SyncResizableTemplateIndex(const SyncResizableTemplateIndex& a,
                                                       const SyncResizableTemplateIndex& b)
    : SyncResizableTemplateIndex(a) {
  // A uuid of b already held by the copy of a fails concatenate's uniqueness assertion, leaving
  // nothing constructed.
  concatenate(b);
}

// Copies the shared_ptrs of the chunks, not the blocks: the copy and `other` share chunk storage,
// and storeFeatures copes with room taken by the other copy.
SyncResizableTemplateIndex::SyncResizableTemplateIndex(const SyncResizableTemplateIndex& other)
    : ResizableTemplateIndex(other),
      uuid_by_index(other.uuid_by_index),
      index_by_uuid(other.index_by_uuid),
      chunk_by_slot(other.chunk_by_slot),
      known_uuids(other.known_uuids),
      method_name(other.method_name),
      templates_count(other.templates_count.load()),
      large_chunks(other.large_chunks),
      small_chunks(other.small_chunks),
      large_features(other.large_features),
      small_features(other.small_features),
      released_chunks(other.released_chunks),
      method_index(other.method_index),
      large_size(other.large_size),
      small_size(other.small_size),
      uuid_check(other.uuid_check) {}

// Copies the same members as the copy constructor; the chunks become shared with `other` as well.
SyncResizableTemplateIndex& SyncResizableTemplateIndex::operator=(const SyncResizableTemplateIndex& other) {
  if (this != &other) {
    uuid_by_index = other.uuid_by_index;
    index_by_uuid = other.index_by_uuid;
    chunk_by_slot = other.chunk_by_slot;
    known_uuids = other.known_uuids;
    method_name = other.method_name;
    // std::atomic has no copy assignment, so the count moves by load and store.
    templates_count.store(other.templates_count.load());
    large_chunks = other.large_chunks;
    small_chunks = other.small_chunks;
    large_features = other.large_features;
    small_features = other.small_features;
    released_chunks = other.released_chunks;
    method_index = other.method_index;
    large_size = other.large_size;
    small_size = other.small_size;
    uuid_check = other.uuid_check;
  }
  return *this;
}

// Used by the constructors that take templates, so the index gets the same format as its first
// template.
void SyncResizableTemplateIndex::takeFormatOf(const Template& t) {
  method_index = t.getMethodIndex();
  large_size = t.getLargeSize();
  small_size = t.getSmallSize();
  method_name = t.getMethodName();
}

// --- adding ------------------------------------------------------------------

template <class Uuids>
const std::string* SyncResizableTemplateIndex::repeatedUuid(const Uuids& uuids) const {
  // Holds the uuids already seen in this batch. For "a","b","a" the insert of the second "a"
  // fails, and a pointer to that element is returned.
  std::unordered_set<std::string> batch;
  for (const auto& uuid : uuids) {
    const std::string& u = stringOf(uuid);
    // The returned pointer refers into `uuids`, so it is only valid while the caller's container
    // lives.
    if (index_by_uuid.count(u) != 0 || !batch.insert(u).second) return &u;
  }
  return nullptr;
}

std::uint64_t SyncResizableTemplateIndex::add(const std::vector<Template>& templates,
                                              const std::vector<std::string>& uuids) {
  // checkUuidsUnique comes from the base class; repeatedUuid below adds the check against uuids
  // this index already holds.
  NYX_ASSERT_TD(templates.size() == uuids.size(), "validSize", 0xf53c94c8, "each template must have uuid ");
  std::string duplicate;
  const bool unique = checkUuidsUnique(uuids, duplicate);
  NYX_ASSERT_ANON_D(unique, 0xa3851fcf, "non unique uuids found: " << duplicate);
  const std::string* repeated = repeatedUuid(uuids);
  NYX_ASSERT_ANON_D(repeated == nullptr, 0xa3851fcf, "non unique uuids found: " << *repeated);
  const std::uint64_t before = size();
  // One flag per template: 1 when this call put its uuid into known_uuids, so a rollback erases
  // only those and keeps uuids known before.
  std::vector<char> newly_known(templates.size(), 0);
  try {
    for (std::size_t i = 0; i < templates.size(); ++i) {
      const Template& t = templates[i];
      NYX_ASSERT_ANON_D(t.isValid(), 0xa3851f3f, "empty template at " << i << " index");
      NYX_ASSERT_ANON_D(t.getMethodIndex() == method_index, 0xa3851faf,
                        "different Template and TemplateIndex versions");
      // With the uuid check off, known_uuids is left unchanged.
      if (uuid_check) newly_known[i] = known_uuids.insert(uuids[i]).second ? 1 : 0;
      addRow(t.getLargeFeatures(), t.getSmallFeatures(), uuids[i]);
    }
  } catch (const std::bad_alloc&) {
    dropRowsAddedSince(before, uuids, newly_known);
    throw;
  }
  // Counted from the uuid map, so a row stored but not recorded is not counted.
  return uuid_by_index.size() - before;
}

std::uint64_t SyncResizableTemplateIndex::add(const Template* const* templates, const char* const* uuids,
                                              std::uint64_t count) {
  std::string duplicate;
  // This overload checks the raw uuid pointers, then copies them into strings so repeatedUuid and
  // the rollback work on std::string.
  const bool unique = checkUuidsUnique(uuids, count, duplicate);
  NYX_ASSERT_ANON_D(unique, 0xa3851fdf, "non unique uuids found: " << duplicate);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) names.emplace_back(uuids[i]);
  const std::string* repeated = repeatedUuid(names);
  NYX_ASSERT_ANON_D(repeated == nullptr, 0xa3851fdf, "non unique uuids found: " << *repeated);
  const std::uint64_t before = size();
  std::vector<char> newly_known(count, 0);
  try {
    for (std::uint64_t i = 0; i < count; ++i) {
      const Template* t = templates[i];
      NYX_ASSERT_ANON_D(t != nullptr && t->isValid(), 0xa3852f3f, "empty template at " << i << " index");
      NYX_ASSERT_ANON_D(t->getMethodIndex() == method_index, 0xa3951faf,
                        "different Template and TemplateIndex versions");
      // names[i], not uuids[i]: known_uuids and the maps keep strings owned by the index.
      if (uuid_check) newly_known[i] = known_uuids.insert(names[i]).second ? 1 : 0;
      addRow(t->getLargeFeatures(), t->getSmallFeatures(), names[i]);
    }
  } catch (const std::bad_alloc&) {
    dropRowsAddedSince(before, names, newly_known);
    throw;
  }
  return uuid_by_index.size() - before;
}

void SyncResizableTemplateIndex::addRow(const std::uint8_t* large, const std::uint8_t* small, const std::string& uuid) {
  // Positions are dense, so the next free slot is always size(). When it equals capacity, the
  // index grows and the new slot is the old capacity; for capacity 4 and size 4, slot 4 after
  // growth to 6.
  std::uint64_t slot = nextFreeSlot();
  if (slot == kNoSlot) {
    slot = capacity();
    growForOneMore();
  }
  storeFeatures(slot, large, small);
  try {
    // recordSlot may throw after the blocks are taken, so they are handed back below.
    recordSlot(slot, uuid);
  } catch (...) {
    // Not counted: the slot's block goes back to its chunk.
    releaseBlocksOf(slot);
    throw;
  }
}

void SyncResizableTemplateIndex::releaseBlocksOf(std::uint64_t slot) noexcept {
  // A slot never given blocks has no chunk entry, and there is nothing to release.
  const auto chunk = chunk_by_slot.find(slot);
  if (chunk == chunk_by_slot.end()) return;
  // A release that cannot record its block leaves the block to its chunk
  // (reused once the chunk is cleared); the index itself stays whole.
  try {
    // Both blocks of a slot come from the same chunk index, one from the large list and one from
    // the small.
    large_chunks[chunk->second]->release(large_features[slot]);
    small_chunks[chunk->second]->release(small_features[slot]);
  } catch (const std::bad_alloc&) {
  }
}

template <class Uuids>
void SyncResizableTemplateIndex::dropRowsAddedSince(std::uint64_t before, const Uuids& uuids,
                                                    const std::vector<char>& newly_known) noexcept {
  // The rows added since are the last ones, in order; each was recorded
  // whole (recordSlot) or not at all.
  for (std::uint64_t slot = size(); slot > before; --slot) {
    // Walks down from the top: for before = 3 and size 5, positions 4 then 3. A position without a
    // uuid was never recorded and is skipped.
    const auto entry = uuid_by_index.find(slot - 1);
    if (entry == uuid_by_index.end()) continue;
    releaseBlocksOf(slot - 1);
    index_by_uuid.erase(entry->second);
    uuid_by_index.erase(entry);
    // Each dropped row lowers size(), so the loop bound moves down with it.
    templates_count.fetch_sub(1);
  }
  // newly_known may be shorter than the batch (empty in absorb with the check off); only flagged
  // uuids leave known_uuids.
  for (std::size_t i = 0; i < newly_known.size(); ++i)
    if (newly_known[i] != 0) known_uuids.erase(stringOf(uuids[i]));
}

void SyncResizableTemplateIndex::recordSlot(std::uint64_t slot, const std::string& uuid) {
  // Both maps or neither: a slot recorded in one only would keep its uuid
  // for the next template stored there.
  const auto recorded = uuid_by_index.emplace(slot, uuid);
  // If the uuid was already held, index_by_uuid keeps its old position and the count does not
  // rise.
  try {
    if (index_by_uuid.emplace(uuid, slot).second) templates_count.fetch_add(1);
  } catch (...) {
    // Only an entry this call inserted is erased; an existing one for the slot stays.
    if (recorded.second) uuid_by_index.erase(recorded.first);
    throw;
  }
}

// --- removing, concatenating, clearing ---------------------------------------

bool SyncResizableTemplateIndex::remove(const std::unordered_set<std::string>& uuids,
                                        std::unordered_set<std::string>* not_found) {
  // Everything the removals allocate comes first (the chunks' records of the
  // released blocks, the hints of released_chunks, the not-found set): a
  // removal that cannot allocate leaves the index as it was.
  bool result = true;
  // released_chunks may already hold hints from earlier removals; only the ones pushed by this
  // call are undone on failure.
  const std::size_t hints_before = released_chunks.size();
  try {
    for (const std::string& u : uuids) {
      const auto found = index_by_uuid.find(u);
      if (found == index_by_uuid.end()) {
        // A missing uuid is not an error: it is reported through not_found when given, and the
        // result becomes false. The others are still removed.
        if (not_found != nullptr) not_found->insert(u);
        result = false;
        continue;
      }
      // The chunk that holds this row's blocks gets room reserved to record both releases, so
      // moveLastInto cannot fail on allocation.
      const std::uint64_t k = chunk_by_slot.at(found->second);
      large_chunks[k]->reserveRelease();
      small_chunks[k]->reserveRelease();
      // One hint per removal tells storeFeatures which chunk now has a free block.
      released_chunks.push_back(k);
    }
  } catch (...) {
    while (released_chunks.size() > hints_before) released_chunks.pop_back();
    // Nothing has been removed yet, so the maps and count are as before.
    throw;
  }
  // From here on nothing allocates.
  for (const std::string& u : uuids) {
    // The set is walked in the same order as the first pass; uuids that were not found are passed
    // over again.
    const auto found = index_by_uuid.find(u);
    if (found == index_by_uuid.end()) continue;
    const std::uint64_t idx = found->second;
    // Taken from the map size, which equals size() while the maps and count agree. Example: 5
    // rows, removing position 1 gives last = 4.
    const std::uint64_t last = index_by_uuid.size() - 1;
    const auto removed_entry = uuid_by_index.find(idx);
    const auto last_entry = uuid_by_index.find(last);
    const auto moved_position = index_by_uuid.find(last_entry->second);
    // Position 1 now points at row 4's blocks, and row 1's old blocks return to their chunk. When
    // idx equals last, the row moves onto itself and its blocks are released.
    moveLastInto(idx, last);
    // The last row's uuid moves to the freed position (the removed one to
    // the last, which is dropped).
    removed_entry->second.swap(last_entry->second);
    // The uuid that lived at `last` now names position idx.
    moved_position->second = idx;
    index_by_uuid.erase(found);
    // last_entry now holds the removed uuid after the swap, so both traces of it go.
    uuid_by_index.erase(last_entry);
    templates_count.fetch_sub(1);
  }
  return result;
}

void SyncResizableTemplateIndex::concatenate(const ResizableTemplateIndex& other) {
  // The formats must match, since the feature blocks are copied byte for byte with this index's
  // sizes.
  NYX_ASSERT_TD(other.getMethodIndex() == getMethodIndex(), "sameVersion", 0xf53d94c8,
                "can't concat two ResizableTemplateIndex with different templates ");
  checkNotSelf(other);
  const std::vector<IndexPart> parts = other.getIndexParts();
  // A single part with no mutex is read directly; any other shape is first collected into one
  // unlocked index by gather.
  if (parts.size() == 1 && parts[0].second == nullptr) {
    append(*parts[0].first, other.copyUuids());
    return;
  }
  // An index of several parts: copies of what a search of it meets, each
  // part read under its lock.
  const std::unordered_set<std::string> recorded = other.copyUuids();
  // The uuids are copied before gather so both describe the other index at the same moment as far
  // as these calls allow.
  append(gather(other), recorded);
}

void SyncResizableTemplateIndex::append(const ResizableTemplateIndex& source,
                                        const std::unordered_set<std::string>& recorded) {
  std::string duplicate;
  // Either assertion failing leaves this index unchanged, because nothing is stored before both
  // pass.
  const bool unique = checkUuidsUnique(recorded, duplicate);
  NYX_ASSERT_ANON_D(unique, 0xa3851fef, "non unique uuids found: " << duplicate);
  const std::uint64_t n = source.size();
  std::vector<std::string> names;
  names.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) names.push_back(source.at(i));
  // Rejects uuids already held here or repeated in the source, before any room is taken.
  const std::string* repeated = repeatedUuid(names);
  NYX_ASSERT_ANON_D(repeated == nullptr, 0xa3851fef, "non unique uuids found: " << *repeated);

  // Room for all n rows is reserved up front, so nextFreeSlot never returns kNoSlot inside the
  // loop.
  if (capacity() < size() + n) reserve(size() + n);
  const std::vector<std::uint8_t*>& large = source.getLargeFeatures();
  const std::vector<std::uint8_t*>& small = source.getSmallFeatures();
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t slot = nextFreeSlot();
    storeFeatures(slot, large[i], small[i]);
    // The uuid becomes known before it is recorded, while the uuid check is on.
    if (uuid_check) known_uuids.insert(names[i]);
    recordSlot(slot, names[i]);
  }
}

void SyncResizableTemplateIndex::absorb(const SyncResizableTemplateIndex& source) {
  NYX_ASSERT_TD(source.getMethodIndex() == getMethodIndex(), "sameVersion", 0xf53d94c8,
                "can't concat two ResizableTemplateIndex with different templates ");
  const std::uint64_t n = source.size();
  std::uint64_t fresh = 0;
  // Counts only uuids this index lacks, so room is reserved just for the rows that will be copied.
  for (std::uint64_t i = 0; i < n; ++i) fresh += index_by_uuid.count(source.at(i)) == 0 ? 1 : 0;
  if (capacity() < size() + fresh) reserve(size() + fresh);
  // Whole or not at all, as an add: a row that cannot be stored takes the
  // rows stored before it, and the uuids made known, with it.
  struct SourceUuids {
    // Lets dropRowsAddedSince read the source's uuid at position i as if from a vector.
    const SyncResizableTemplateIndex& index;
    const std::string& operator[](std::size_t i) const { return index.at(i); }
  };
  const std::uint64_t before = size();
  // With the uuid check off, no flags are kept and the rollback erases no known uuid.
  std::vector<char> newly_known(uuid_check ? n : 0, 0);
  try {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string& uuid = source.at(i);
      // A held uuid keeps its stored template; the source's copy is skipped.
      if (index_by_uuid.count(uuid) != 0) continue;
      if (uuid_check) newly_known[i] = known_uuids.insert(uuid).second ? 1 : 0;
      const std::uint64_t slot = nextFreeSlot();
      // Reads the source's block pointers directly; the bytes are copied into this index's own
      // chunks.
      storeFeatures(slot, source.large_features[i], source.small_features[i]);
      try {
        recordSlot(slot, uuid);
      } catch (...) {
        releaseBlocksOf(slot);
        throw;
      }
    }
  } catch (const std::bad_alloc&) {
    dropRowsAddedSince(before, SourceUuids{source}, newly_known);
    throw;
  }
}

SyncResizableTemplateIndex SyncResizableTemplateIndex::gather(const ResizableTemplateIndex& index) {
  Context config;
  // The new index takes its format by name, which the constructor looks up in the format table.
  config["model_version"] = index.getMethodName();
  // Capacity 0: room grows one growth step at a time as rows arrive below.
  config["capacity"] = std::int64_t(0);
  SyncResizableTemplateIndex out(config);
  // Off so the gathered index does not track known uuids; the rows may repeat uuids across parts.
  out.setUuidCheck(false);
  for (const IndexPart& part : index.getIndexParts()) {
    std::unique_lock<std::mutex> lock;
    // An unlocked unique_lock when the part has no mutex; the lock is held until the part is fully
    // read.
    if (part.second != nullptr) lock = std::unique_lock<std::mutex>(*part.second);
    const ResizableTemplateIndex& source = *part.first;
    NYX_ASSERT_TD(source.getMethodIndex() == out.getMethodIndex(), "sameVersion", 0xf53d94c8,
                  "can't concat two ResizableTemplateIndex with different templates ");
    // Null means every row is used; otherwise a nonzero byte at i skips row i.
    const std::uint8_t* passed_over = index.rowsPassedOver(source);
    const std::uint64_t n = source.size();
    const std::vector<std::uint8_t*>& large = source.getLargeFeatures();
    const std::vector<std::uint8_t*>& small = source.getSmallFeatures();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (passed_over != nullptr && passed_over[i] != 0) continue;
      const std::string& uuid = source.at(i);
      // Met in an earlier part: a template that moved on while the walk went
      // on (the same one), or a repeated add waiting there for the publish
      // that drops it. This part's template keeps the uuid.
      const auto met = out.index_by_uuid.find(uuid);
      if (met != out.index_by_uuid.end()) {
        // The earlier position keeps its place in the order, but its bytes become this later
        // part's features.
        out.overwriteFeatures(met->second, large[i], small[i]);
        continue;
      }
      // Grows by growForOneMore as in addRow; with capacity 0 at the start, the first row grows
      // the room to 1, then 2, 3, 5, 8.
      std::uint64_t slot = out.nextFreeSlot();
      if (slot == kNoSlot) {
        slot = out.capacity();
        out.growForOneMore();
      }
      out.storeFeatures(slot, large[i], small[i]);
      out.recordSlot(slot, uuid);
    }
  }
  // The copies sit in the order their uuids were first met across the parts.
  return out;
}

void SyncResizableTemplateIndex::swap(SyncResizableTemplateIndex& other) noexcept {
  using std::swap;
  swap(uuid_by_index, other.uuid_by_index);
  swap(index_by_uuid, other.index_by_uuid);
  swap(chunk_by_slot, other.chunk_by_slot);
  swap(known_uuids, other.known_uuids);
  swap(method_name, other.method_name);
  // std::atomic cannot be swapped with std::swap, so the counts are exchanged through a temporary.
  const std::uint64_t count = templates_count.load();
  templates_count.store(other.templates_count.load());
  other.templates_count.store(count);
  swap(large_chunks, other.large_chunks);
  swap(small_chunks, other.small_chunks);
  swap(large_features, other.large_features);
  swap(small_features, other.small_features);
  swap(released_chunks, other.released_chunks);
  swap(method_index, other.method_index);
  swap(large_size, other.large_size);
  swap(small_size, other.small_size);
  swap(uuid_check, other.uuid_check);
}

void SyncResizableTemplateIndex::clear() {
  // Nothing here allocates: a clear never fails part way.
  uuid_by_index.clear();
  index_by_uuid.clear();
  chunk_by_slot.clear();
  known_uuids.clear();
  templates_count.store(0);
  // The chunks and the capacity stay; only their blocks are marked free for reuse.
  for (const auto& chunk : large_chunks) chunk->clear();
  for (const auto& chunk : small_chunks) chunk->clear();
  // Hints point at released blocks that no longer exist after the chunks are cleared.
  released_chunks.clear();
}

// --- reading -----------------------------------------------------------------

const std::string& SyncResizableTemplateIndex::at(std::uint64_t index) const { return uuid_by_index.at(index); }

Template* SyncResizableTemplateIndex::at(const char* uuid) const {
  // An unknown uuid throws std::out_of_range from the map.
  const std::uint64_t index = index_by_uuid.at(std::string(uuid));
  // The caller receives a newly built Template and must delete it.
  return rebuild(index).release();
}

// Unlike at(uuid), the position is range-checked against size() first.
Template* SyncResizableTemplateIndex::get(std::uint64_t index) const {
  checkPosition(index);
  return rebuild(index).release();
}

Template SyncResizableTemplateIndex::getTemplate(std::uint64_t index) const {
  checkPosition(index);
  // Returns a copy of the rebuilt template; the unique_ptr frees the original at the end of the
  // statement.
  return *rebuild(index);
}

void SyncResizableTemplateIndex::checkPosition(std::uint64_t index) const {
  // Positions at or past size() may still hold old block pointers from moved or dropped rows, so
  // they are refused.
  if (index >= size()) throwOutOfRange();
}

std::unique_ptr<Template> SyncResizableTemplateIndex::rebuild(std::uint64_t index) const {
  // The buffer is built from the position's two blocks and the format index; loadTemplate reads
  // the template back through a std::istream.
  nyx::data::RecreatingTemplateBuffer buffer(large_features[index], small_features[index], method_index);
  std::istream in(&buffer);
  return Template::loadTemplate(in);
}

// --- storage -----------------------------------------------------------------

std::uint64_t SyncResizableTemplateIndex::nextFreeSlot() const {
  // Dense positions make size() the only free candidate.
  const std::uint64_t s = size();
  return s < capacity() ? s : kNoSlot;
}

void SyncResizableTemplateIndex::growForOneMore() {
  const std::uint64_t c = capacity();
  // Growth by half: capacity 4 gives 6, 3 gives ceil(4.5) = 5, 100 gives 150.
  const double grown = std::ceil(static_cast<double>(c) * 1.5);
  // A capacity of 0 grows to one slot; the product stays far below 2^64 for
  // any capacity that fits in memory.
  std::uint64_t next = static_cast<std::uint64_t>(grown);
  // Covers capacity 0 (0 * 1.5 = 0) and 1 (ceil(1.5) = 2 is already larger): growth always adds at
  // least one slot.
  if (next <= c) next = c + 1;
  reserve(next);
}

void SyncResizableTemplateIndex::reserve(std::uint64_t new_capacity) {
  const std::uint64_t s = size();
  // The new chunks are sized only for positions past the current size: growing from size 149 to
  // 225 gives 76 slots.
  const std::uint64_t slots = new_capacity - s;
  const std::uint64_t largest = static_cast<std::uint64_t>(std::max(large_size, small_size));
  // Refuses a chunk whose byte size would wrap in 64 bits, by reporting the same failure as an
  // allocation.
  if (largest != 0 && slots > std::numeric_limits<std::uint64_t>::max() / largest) throw std::bad_alloc();
  // Example: large_size 256, small_size 64 and 100 slots give chunks of 25600 and 6400 bytes.
  auto large_chunk = std::make_shared<Chunk>(static_cast<std::uint64_t>(large_size) * slots);
  auto small_chunk = std::make_shared<Chunk>(static_cast<std::uint64_t>(small_size) * slots);
  // Room for the new pointers is taken before any table changes, so the push_backs below cannot
  // fail.
  large_chunks.reserve(large_chunks.size() + 1);
  small_chunks.reserve(small_chunks.size() + 1);
  // Both tables grow or neither: room first, then nothing allocates.
  large_features.reserve(new_capacity);
  small_features.reserve(new_capacity);
  large_features.resize(new_capacity, nullptr);
  small_features.resize(new_capacity, nullptr);
  large_chunks.push_back(std::move(large_chunk));
  small_chunks.push_back(std::move(small_chunk));
  // Stores the count unchanged; reserve alters only the room.
  templates_count.store(s);
}

void SyncResizableTemplateIndex::storeFeatures(std::uint64_t slot, const std::uint8_t* large,
                                               const std::uint8_t* small) {
  const auto large_bytes = static_cast<std::uint64_t>(large_size);
  const auto small_bytes = static_cast<std::uint64_t>(small_size);
  // The slot's entry first: once a block is taken, nothing else allocates
  // but a chunk added whole below.
  std::uint64_t& chunk_of_slot = chunk_by_slot[slot];
  // k stays kNoSlot until tryChunk succeeds, which the later fallbacks test.
  std::uint64_t k = kNoSlot;
  std::uint8_t* a = nullptr;
  std::uint8_t* b = nullptr;
  // Takes both blocks from one chunk index or neither: a failed small block gives the large block
  // back.
  auto tryChunk = [&](std::uint64_t candidate) {
    std::uint8_t* la = large_chunks[candidate]->allocate(large_bytes);
    // Null means this chunk has no room for a large block.
    if (la == nullptr) return false;
    std::uint8_t* sb = nullptr;
    try {
      sb = small_chunks[candidate]->allocate(small_bytes);
    } catch (const std::bad_alloc&) {
      // Best effort: a block whose release cannot be recorded stays with
      // its chunk until the chunk is cleared.
      try {
        large_chunks[candidate]->release(la);
      } catch (const std::bad_alloc&) {
      }
      throw;
    }
    // The small chunk is full even though the large one had room; the large block is returned and
    // the next candidate is tried.
    if (sb == nullptr) {
      large_chunks[candidate]->release(la);
      return false;
    }
    k = candidate;
    a = la;
    b = sb;
    return true;
  };
  // A hint from remove names a chunk with a released block. It is consumed even when that block
  // has since been taken.
  if (!released_chunks.empty()) {
    const std::uint64_t front = released_chunks.front();
    released_chunks.pop_front();
    tryChunk(front);
  } else {
    // Without hints, only the first large chunk not full is tried; its small partner may still
    // lack room.
    for (std::uint64_t c = 0; c < large_chunks.size(); ++c) {
      // Only the large chunk's fill is checked; tryChunk still verifies the small one.
      if (large_chunks[c]->used() != large_chunks[c]->capacity()) {
        tryChunk(c);
        break;
      }
    }
  }
  // Copies share chunks: another copy may have taken the room this index
  // expected. Then any chunk with room serves, or a new one is added.
  for (std::uint64_t c = 0; k == kNoSlot && c < large_chunks.size(); ++c) tryChunk(c);
  if (k == kNoSlot) {
    const std::uint64_t s = size();
    // The new chunk covers the rest of the capacity, or one slot when the index is full; capacity
    // 150 and size 149 give one slot's bytes.
    const std::uint64_t slots = capacity() > s ? capacity() - s : 1;
    auto large_chunk = std::make_shared<Chunk>(large_bytes * slots);
    auto small_chunk = std::make_shared<Chunk>(small_bytes * slots);
    large_chunks.reserve(large_chunks.size() + 1);
    small_chunks.reserve(small_chunks.size() + 1);
    large_chunks.push_back(std::move(large_chunk));
    small_chunks.push_back(std::move(small_chunk));
    tryChunk(large_chunks.size() - 1);
  }
  // Skipping a zero-size copy leaves formats with an empty feature part safe from a null block
  // pointer.
  if (large_bytes != 0) std::memcpy(a, large, large_bytes);
  if (small_bytes != 0) std::memcpy(b, small, small_bytes);
  large_features[slot] = a;
  small_features[slot] = b;
  // Written last, through the reference taken first, so the slot's chunk is recorded only once its
  // blocks hold the bytes.
  chunk_of_slot = k;
}

void SyncResizableTemplateIndex::overwriteFeatures(std::uint64_t slot, const std::uint8_t* large,
                                                   const std::uint8_t* small) {
  const auto large_bytes = static_cast<std::uint64_t>(large_size);
  const auto small_bytes = static_cast<std::uint64_t>(small_size);
  // The slot keeps its blocks and chunk; only the bytes change, so no map or chunk is touched.
  if (large_bytes != 0) std::memcpy(large_features[slot], large, large_bytes);
  if (small_bytes != 0) std::memcpy(small_features[slot], small, small_bytes);
}

void SyncResizableTemplateIndex::moveLastInto(std::uint64_t slot, std::uint64_t last) {
  // The chunks' records of the released blocks and the hint of
  // released_chunks were made beforehand (remove): nothing allocates here.
  std::uint64_t& chunk_of_slot = chunk_by_slot.find(slot)->second;
  // The chunk of the freed blocks is saved before the slot takes the last row's chunk, because the
  // release needs it.
  const std::uint64_t k = chunk_of_slot;
  std::uint8_t* a = large_features[slot];
  std::uint8_t* b = small_features[slot];
  // The last row's block pointers move; its bytes stay where they are in the chunk.
  large_features[slot] = large_features[last];
  small_features[slot] = small_features[last];
  chunk_of_slot = chunk_by_slot.find(last)->second;
  // The releases draw on room reserved in remove through reserveRelease.
  large_chunks[k]->release(a);
  small_chunks[k]->release(b);
}

}  // namespace modules
}  // namespace nyx
