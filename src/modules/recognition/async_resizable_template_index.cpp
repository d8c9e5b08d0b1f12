#include "modules/recognition/async_resizable_template_index.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "utils/error.hpp"

namespace nyx {
namespace modules {

using nyx::data::Template;

namespace {

using Context = AsyncResizableTemplateIndex::Context;

Context configFromName(const std::string& name, std::uint64_t capacity) {
  const std::size_t underscore = name.find('_');
  const std::string modification = underscore == std::string::npos ? name : name.substr(0, underscore);
  const std::string version_text = underscore == std::string::npos ? name : name.substr(underscore + 1);
  Context config;
  config["capacity"] = capacity;
  config["modification"] = modification;
  config["version"] = static_cast<std::int32_t>(std::strtol(version_text.c_str(), nullptr, 10));
  return config;
}

template <class Uuids>
void insertAll(std::unordered_set<std::string>& into, const Uuids& uuids) {
  for (const auto& uuid : uuids) into.insert(uuid);
}

}  // namespace

// --- construction ------------------------------------------------------------

Context AsyncResizableTemplateIndex::configFromIndex(const ResizableTemplateIndex& index, std::uint64_t capacity) {
  return configFromName(index.getMethodName(), capacity);
}

Context AsyncResizableTemplateIndex::configFromTemplate(const Template& t, std::uint64_t capacity) {
  return configFromName(t.getMethodName(), capacity);
}

Context AsyncResizableTemplateIndex::withZeroCapacity(const Context& config) {
  Context copy = config;
  copy["capacity"] = std::int32_t(0);
  return copy;
}

AsyncResizableTemplateIndex::AsyncResizableTemplateIndex(const Context& config)
    : staging_index(config),
      spare_index(withZeroCapacity(config)),
      main_index(withZeroCapacity(config)),
      method_name(staging_index.getMethodName()),
      method_index(staging_index.getMethodIndex()) {
  pending_removals.max_load_factor(1.0f);
  known_uuids.max_load_factor(1.0f);
  staging_index.setUuidCheck(false);
  spare_index.setUuidCheck(false);
  main_index.setUuidCheck(false);
}

AsyncResizableTemplateIndex::AsyncResizableTemplateIndex(const Template* const* templates, const char* const* uuids,
                                                         std::uint64_t count)
    : staging_index(templates, uuids, count),
      spare_index(configFromTemplate(*templates[0], 0)),
      main_index(configFromTemplate(*templates[0], 0)),
      method_name(staging_index.getMethodName()),
      method_index(staging_index.getMethodIndex()) {
  pending_removals.max_load_factor(1.0f);
  known_uuids.max_load_factor(1.0f);
  for (std::uint64_t i = 0; i < count; ++i) known_uuids.insert(uuids[i]);
  staging_index.setUuidCheck(false);
  spare_index.setUuidCheck(false);
  main_index.setUuidCheck(false);
}

AsyncResizableTemplateIndex::AsyncResizableTemplateIndex(const std::vector<Template>& templates,
                                                         const std::vector<std::string>& uuids)
    : staging_index(templates, uuids),
      spare_index(configFromTemplate(templates[0], 0)),
      main_index(configFromTemplate(templates[0], 0)),
      method_name(staging_index.getMethodName()),
      method_index(staging_index.getMethodIndex()) {
  pending_removals.max_load_factor(1.0f);
  known_uuids.max_load_factor(1.0f);
  insertAll(known_uuids, uuids);
  staging_index.setUuidCheck(false);
  spare_index.setUuidCheck(false);
  main_index.setUuidCheck(false);
}

AsyncResizableTemplateIndex::AsyncResizableTemplateIndex(const Template& t, const std::string& uuid)
    : staging_index(t, uuid),
      spare_index(configFromTemplate(t, 0)),
      main_index(configFromTemplate(t, 0)),
      method_name(staging_index.getMethodName()),
      method_index(staging_index.getMethodIndex()) {
  pending_removals.max_load_factor(1.0f);
  known_uuids.max_load_factor(1.0f);
  known_uuids.insert(uuid);
  staging_index.setUuidCheck(false);
  spare_index.setUuidCheck(false);
  main_index.setUuidCheck(false);
}

AsyncResizableTemplateIndex::~AsyncResizableTemplateIndex() {
  releaseMergesForTesting();
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  if (rebuild_future.valid()) rebuild_future.wait();
}

SyncResizableTemplateIndex AsyncResizableTemplateIndex::emptyPart(std::uint64_t capacity) const {
  SyncResizableTemplateIndex part(configFromName(method_name, capacity));
  part.setUuidCheck(false);
  return part;
}

// --- adding ------------------------------------------------------------------

template <class AddToStaging, class RecordUuids>
std::uint64_t AsyncResizableTemplateIndex::addLocked(AddToStaging&& add_to_staging, RecordUuids&& record_uuids) {
  const std::uint64_t added = add_to_staging();
  if (uuid_check.load()) record_uuids();
  scheduleRebuild();
  return added;
}

std::uint64_t AsyncResizableTemplateIndex::add(const std::vector<Template>& templates,
                                               const std::vector<std::string>& uuids) {
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  recoverFailedRebuild();
  std::string duplicate;
  const bool unique = checkUuidsUnique(uuids, duplicate);
  NYX_ASSERT_ANON_D(unique, 0xb3851fcf, "non unique uuids found: " << duplicate);
  applyRemovalsBeforeAdd(uuids.begin(), uuids.end());
  return addLocked([&] { return staging_index.add(templates, uuids); },
                   [&] { insertAll(known_uuids, uuids); });
}

std::uint64_t AsyncResizableTemplateIndex::add(const Template* const* templates, const char* const* uuids,
                                               std::uint64_t count) {
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  recoverFailedRebuild();
  std::string duplicate;
  const bool unique = checkUuidsUnique(uuids, count, duplicate);
  NYX_ASSERT_ANON_D(unique, 0xb3852fcf, "non unique uuids found: " << duplicate);
  applyRemovalsBeforeAdd(uuids, uuids + count);
  return addLocked([&] { return staging_index.add(templates, uuids, count); },
                   [&] {
                     for (std::uint64_t i = 0; i < count; ++i) known_uuids.insert(uuids[i]);
                   });
}

template <class UuidIterator>
void AsyncResizableTemplateIndex::applyRemovalsBeforeAdd(UuidIterator first, UuidIterator last) {
  std::unordered_set<std::string> due;
  {
    std::lock_guard<std::mutex> removal_lock(removal_mutex);
    if (pending_removals.empty()) return;
    for (UuidIterator it = first; it != last; ++it) {
      std::string uuid(*it);
      if (pending_removals.count(uuid) != 0) due.insert(std::move(uuid));
    }
  }
  if (due.empty()) return;
  // Held at most for a publish; never for a merge.
  std::lock_guard<std::mutex> main_lock(main_mutex);
  std::lock_guard<std::mutex> spare_lock(spare_mutex);
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  // A running merge reads main and the spare without locks: they are only
  // looked at here, and its publish applies the removal to the merged main.
  // No merge starts while staging_mutex is held.
  const bool merging = rebuild_active;
  for (const std::string& uuid : due) {
    // Applied meanwhile by the publish that found it in main.
    if (pending_removals.count(uuid) == 0) continue;
    const std::unordered_set<std::string> one{uuid};
    const bool in_staging = staging_index.remove(one, nullptr);
    if (merging) {
      if (main_index.holdsUuid(uuid) || spare_index.holdsUuid(uuid)) {
        // The publish removes the old template; the one added now waits in
        // staging until after that publish.
        readded_uuids.insert(uuid);
        removed_again.erase(uuid);
      } else if (in_staging) {
        pending_removals.erase(uuid);
      }
      continue;
    }
    const bool in_spare = spare_index.remove(one, nullptr);
    const bool in_main = main_index.remove(one, nullptr);
    // A uuid that no part held keeps its removal pending, for the template
    // that arrives under it (this one).
    if (in_staging || in_spare || in_main) pending_removals.erase(uuid);
  }
}

void AsyncResizableTemplateIndex::settleRemovalsOfReaddedUuids() {
  for (const std::string& uuid : readded_uuids) {
    const std::unordered_set<std::string> one{uuid};
    spare_index.remove(one, nullptr);
    main_index.remove(one, nullptr);
    if (removed_again.count(uuid) == 0) pending_removals.erase(uuid);
  }
  readded_uuids.clear();
  removed_again.clear();
}

void AsyncResizableTemplateIndex::recoverFailedRebuild() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> main_lock(main_mutex);
    std::lock_guard<std::mutex> spare_lock(spare_mutex);
    if (!rebuild_error) return;
    {
      // The failed merge never applied the removals meant for its publish.
      std::lock_guard<std::mutex> removal_lock(removal_mutex);
      settleRemovalsOfReaddedUuids();
    }
    if (spare_index.size() != 0) {
      // The batch goes back in front of what was added since; a uuid both
      // hold keeps the batch's template, as a publish would.
      SyncResizableTemplateIndex restored(spare_index);
      restored.absorb(staging_index);
      SyncResizableTemplateIndex empty = emptyPart(0);
      staging_index.swap(restored);
      spare_index.swap(empty);
    }
    error = std::exchange(rebuild_error, nullptr);
  }
  std::rethrow_exception(error);
}

void AsyncResizableTemplateIndex::scheduleRebuild() {
  std::unique_lock<std::mutex> spare_lock(spare_mutex, std::try_to_lock);
  if (!spare_lock.owns_lock()) return;
  // One rebuild at a time; a running one is never waited for here.
  if (rebuild_active || rebuild_error || spare_index.size() != 0 || staging_index.size() == 0) return;
  // The last rebuild has published (or failed) and takes no lock any more:
  // its thread ends at once.
  if (rebuild_future.valid()) rebuild_future.wait();
  SyncResizableTemplateIndex fresh_staging = emptyPart(2);
  SyncResizableTemplateIndex batch(staging_index);
  spare_index.swap(batch);
  rebuild_active = true;
  try {
    rebuild_future = std::async(std::launch::async, [this] { rebuild(); });
  } catch (...) {
    // The batch is still in staging: the spare becomes empty again.
    spare_index.swap(batch);
    rebuild_active = false;
    rebuild_error = std::current_exception();
    return;
  }
  staging_index.swap(fresh_staging);
}

void AsyncResizableTemplateIndex::waitAtMergeGate() {
  std::unique_lock<std::mutex> lock(gate_mutex);
  if (!gate_hold) return;
  gate_waiting = true;
  gate_changed.notify_all();
  gate_changed.wait(lock, [this] { return !gate_hold; });
  gate_waiting = false;
}

void AsyncResizableTemplateIndex::holdMergesForTesting() {
  std::lock_guard<std::mutex> lock(gate_mutex);
  gate_hold = true;
}

void AsyncResizableTemplateIndex::releaseMergesForTesting() {
  std::lock_guard<std::mutex> lock(gate_mutex);
  gate_hold = false;
  gate_changed.notify_all();
}

bool AsyncResizableTemplateIndex::mergeHeldWithinForTesting(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(gate_mutex);
  return gate_changed.wait_for(lock, limit, [this] { return gate_waiting; });
}

void AsyncResizableTemplateIndex::rebuild() {
  try {
    waitAtMergeGate();
    if (failing_rebuilds.load() > 0) {
      failing_rebuilds.fetch_sub(1);
      throw std::bad_alloc();
    }
    // The spare changes only while no rebuild runs, and main only here and
    // in clear (which waits for this rebuild): both are read without locks.
    // The parts' own uuid checks are off and this index checked the batch
    // when it was added: a uuid that main already holds (possible with the
    // check off, or after concatenating an index that recorded no uuids)
    // keeps main's template instead of failing the publish.
    SyncResizableTemplateIndex merged(main_index);
    merged.absorb(spare_index);
    SyncResizableTemplateIndex empty_spare = emptyPart(0);
    std::lock_guard<std::mutex> main_lock(main_mutex);
    std::lock_guard<std::mutex> spare_lock(spare_mutex);
    main_index.swap(merged);
    spare_index.swap(empty_spare);
    try {
      applyPendingRemovals();
    } catch (...) {
      // The uuids stay pending for the next publish.
    }
    rebuild_active = false;
  } catch (...) {
    std::lock_guard<std::mutex> spare_lock(spare_mutex);
    rebuild_error = std::current_exception();
    rebuild_active = false;
  }
}

void AsyncResizableTemplateIndex::applyPendingRemovals() {
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  std::unordered_set<std::string> not_found;
  not_found.max_load_factor(1.0f);
  main_index.remove(pending_removals, &not_found);
  // The removals meant for this publish end here, whether or not main still
  // held their uuid; those removed once more after their add stay pending
  // for the template waiting in staging.
  for (const std::string& uuid : readded_uuids)
    if (removed_again.count(uuid) == 0) not_found.erase(uuid);
  for (const std::string& uuid : removed_again) not_found.insert(uuid);
  pending_removals.swap(not_found);
  readded_uuids.clear();
  removed_again.clear();
}

// --- removing, concatenating, clearing ---------------------------------------

bool AsyncResizableTemplateIndex::remove(const std::unordered_set<std::string>& uuids,
                                         std::unordered_set<std::string>*) {
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  insertAll(pending_removals, uuids);
  // A uuid added again while a merge runs: this removal is meant for the
  // template added again, and outlasts that merge's publish.
  if (!readded_uuids.empty())
    for (const std::string& uuid : uuids)
      if (readded_uuids.count(uuid) != 0) removed_again.insert(uuid);
  return false;
}

void AsyncResizableTemplateIndex::concatenate(const ResizableTemplateIndex& other) {
  NYX_ASSERT_TD(other.getMethodIndex() == getMethodIndex(), "sameVersion", 0xf53d94c8,
                "can't concat two ResizableTemplateIndex with different templates ");
  checkNotSelf(other);
  // The other index is read part by part under its own locks before any lock
  // of this index is taken.
  const std::vector<IndexPart> parts = other.getIndexParts();
  bool other_async = false;
  for (const IndexPart& part : parts) other_async = other_async || part.second != nullptr;
  const std::unordered_set<std::string> recorded = other.copyUuids();
  const SyncResizableTemplateIndex copies = SyncResizableTemplateIndex::gather(parts, method_name);

  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  std::string duplicate;
  const bool unique = checkUuidsUnique(recorded, duplicate);
  if (other_async)
    NYX_ASSERT_ANON_D(unique, 0xb785cfcf, "non unique uuids found: " << duplicate);
  else
    NYX_ASSERT_ANON_D(unique, 0xb7852fcf, "non unique uuids found: " << duplicate);
  staging_index.concatenate(copies);
  if (uuid_check.load()) insertAll(known_uuids, recorded);
}

void AsyncResizableTemplateIndex::clear() {
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  // No rebuild starts while staging_mutex is held; a running one ends first,
  // so it cannot publish templates from before the clear.
  if (rebuild_future.valid()) rebuild_future.wait();
  std::lock_guard<std::mutex> main_lock(main_mutex);
  std::lock_guard<std::mutex> spare_lock(spare_mutex);
  {
    // Left by a merge that failed: their old templates go with the clear.
    std::lock_guard<std::mutex> removal_lock(removal_mutex);
    settleRemovalsOfReaddedUuids();
  }
  staging_index.clear();
  spare_index.clear();
  main_index.clear();
  known_uuids.clear();
}

// --- reading -----------------------------------------------------------------

std::uint64_t AsyncResizableTemplateIndex::size() const {
  // All three parts under their locks (in the lock order): a batch moves
  // from staging to the spare and from the spare to main only while both of
  // its parts are locked, so it is counted exactly once.
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  std::lock_guard<std::mutex> main_lock(main_mutex);
  std::lock_guard<std::mutex> spare_lock(spare_mutex);
  return staging_index.size() + spare_index.size() + main_index.size();
}

const std::string& AsyncResizableTemplateIndex::at(std::uint64_t index) const {
  std::lock_guard<std::mutex> main_lock(main_mutex);
  return main_index.at(index);
}

std::string AsyncResizableTemplateIndex::copyUuidAt(std::uint64_t index) const {
  std::lock_guard<std::mutex> main_lock(main_mutex);
  return main_index.at(index);
}

Template* AsyncResizableTemplateIndex::at(const char* uuid) const {
  // The parts are asked in the direction templates move (staging, spare,
  // main), so a template moving on during the lookup is still found.
  try {
    std::lock_guard<std::mutex> staging_lock(staging_mutex);
    return staging_index.at(uuid);
  } catch (const std::exception&) {
  }
  try {
    std::lock_guard<std::mutex> spare_lock(spare_mutex);
    return spare_index.at(uuid);
  } catch (const std::exception&) {
  }
  std::lock_guard<std::mutex> main_lock(main_mutex);
  return main_index.at(uuid);
}

Template* AsyncResizableTemplateIndex::get(std::uint64_t index) const {
  std::lock_guard<std::mutex> main_lock(main_mutex);
  return main_index.get(index);
}

Template AsyncResizableTemplateIndex::getTemplate(std::uint64_t index) const {
  std::lock_guard<std::mutex> main_lock(main_mutex);
  return main_index.getTemplate(index);
}

std::uint64_t AsyncResizableTemplateIndex::capacity() const {
  std::lock_guard<std::mutex> main_lock(main_mutex);
  return main_index.capacity();
}

const std::vector<std::uint8_t*>& AsyncResizableTemplateIndex::getLargeFeatures() const {
  std::lock_guard<std::mutex> main_lock(main_mutex);
  return main_index.getLargeFeatures();
}

const std::vector<std::uint8_t*>& AsyncResizableTemplateIndex::getSmallFeatures() const {
  std::lock_guard<std::mutex> main_lock(main_mutex);
  return main_index.getSmallFeatures();
}

std::vector<ResizableTemplateIndex::IndexPart> AsyncResizableTemplateIndex::getIndexParts() const {
  return {IndexPart(&staging_index, &staging_mutex), IndexPart(&spare_index, &spare_mutex),
          IndexPart(&main_index, &main_mutex)};
}

std::unordered_set<std::string> AsyncResizableTemplateIndex::copyUuids() const {
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  return known_uuids;
}

bool AsyncResizableTemplateIndex::rebuildFailurePendingForTesting() const {
  std::lock_guard<std::mutex> spare_lock(spare_mutex);
  return rebuild_error != nullptr;
}

std::unordered_set<std::string> AsyncResizableTemplateIndex::removedUuidsHeldBy(
    const ResizableTemplateIndex& part) const {
  const SyncResizableTemplateIndex* own = nullptr;
  if (&part == &staging_index) own = &staging_index;
  if (&part == &spare_index) own = &spare_index;
  if (&part == &main_index) own = &main_index;
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  if (own == nullptr) return pending_removals;
  std::unordered_set<std::string> held;
  for (const std::string& uuid : pending_removals) {
    if (!own->holdsUuid(uuid)) continue;
    // Staging's template of a uuid added again after its removal.
    if (own == &staging_index && readded_uuids.count(uuid) != 0 && removed_again.count(uuid) == 0) continue;
    held.insert(uuid);
  }
  return held;
}

std::unordered_set<std::string> AsyncResizableTemplateIndex::copyRemovedUuids() const {
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  return pending_removals;
}

}  // namespace modules
}  // namespace nyx
