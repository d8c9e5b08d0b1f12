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

// Buckets for `more` elements beyond those `set` holds, so that inserting
// them (as nodes made beforehand) never rehashes: grown geometrically, as
// inserts grow them.
void makeRoom(std::unordered_set<std::string>& set, std::size_t more) {
  if (more == 0) return;
  const std::size_t needed = set.size() + more;
  if (static_cast<double>(needed) >= static_cast<double>(set.bucket_count()) * set.max_load_factor())
    set.reserve(2 * needed);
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
  for (std::uint64_t i = 0; i < count; ++i) staged_uuids.insert(uuids[i]);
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
  insertAll(staged_uuids, uuids);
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
  staged_uuids.insert(uuid);
  staging_index.setUuidCheck(false);
  spare_index.setUuidCheck(false);
  main_index.setUuidCheck(false);
}

AsyncResizableTemplateIndex::~AsyncResizableTemplateIndex() {
  releaseMergesForTesting();
  releaseLookupsForTesting();
  releaseAddsForTesting();
  releaseFailedMergesForTesting();
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  if (rebuild_future.valid()) rebuild_future.wait();
}

SyncResizableTemplateIndex AsyncResizableTemplateIndex::emptyPart(std::uint64_t capacity) const {
  SyncResizableTemplateIndex part(configFromName(method_name, capacity));
  part.setUuidCheck(false);
  return part;
}

// --- marks of the rows searches pass over -----------------------------------

const SyncResizableTemplateIndex& AsyncResizableTemplateIndex::part(std::size_t number) const {
  return number == kStaging ? staging_index : number == kSpare ? spare_index : main_index;
}

SyncResizableTemplateIndex& AsyncResizableTemplateIndex::part(std::size_t number) {
  return number == kStaging ? staging_index : number == kSpare ? spare_index : main_index;
}

bool AsyncResizableTemplateIndex::stagingPassesOver(const std::string& uuid) const {
  if (pending_removals.count(uuid) == 0) return false;
  // Added again after its removal while a merge ran: the removal is that
  // merge's, for the old template, unless the uuid was removed once more.
  return readded_uuids.count(uuid) == 0 || removed_again.count(uuid) != 0;
}

void AsyncResizableTemplateIndex::makeRoomForMarks(std::size_t number) const {
  std::vector<std::uint8_t>& rows = marks[number].rows;
  if (rows.size() < part(number).size()) rows.resize(part(number).size(), 0);
}

void AsyncResizableTemplateIndex::markRow(std::size_t number, const std::string& uuid) const {
  std::uint64_t position = 0;
  if (!part(number).findPosition(uuid, position)) return;
  RowMarks& m = marks[number];
  // Rows are reserved before they are added, and makeRoomForMarks covers a
  // part swapped in without its marks: this is a last resort.
  if (position >= m.rows.size()) m.rows.resize(part(number).size(), 0);
  if (m.rows[position] == 0) {
    m.rows[position] = 1;
    ++m.count;
  }
}

void AsyncResizableTemplateIndex::markNotedRemovals(std::size_t number) const {
  makeRoomForMarks(number);
  for (const std::string& uuid : noted_removals[number]) markRow(number, uuid);
  noted_removals[number].clear();
}

bool AsyncResizableTemplateIndex::removeFromPart(std::size_t number, const std::string& uuid) {
  SyncResizableTemplateIndex& p = part(number);
  std::uint64_t position = 0;
  if (!p.findPosition(uuid, position)) return false;
  const std::uint64_t last = p.size() - 1;
  p.remove(std::unordered_set<std::string>{uuid}, nullptr);
  // The last row took the removed one's position.
  RowMarks& m = marks[number];
  if (position < m.rows.size() && m.rows[position] != 0) --m.count;
  if (position < m.rows.size()) m.rows[position] = last < m.rows.size() ? m.rows[last] : 0;
  if (last < m.rows.size()) m.rows[last] = 0;
  return true;
}

void AsyncResizableTemplateIndex::reserveStagingMarks(std::uint64_t count) {
  std::vector<std::uint8_t>& rows = marks[kStaging].rows;
  const std::uint64_t needed = staging_index.size() + count;
  if (rows.size() < needed) rows.resize(needed, 0);
}

template <class UuidIterator>
std::unordered_set<std::string> AsyncResizableTemplateIndex::prepareStagedUuids(UuidIterator first,
                                                                                UuidIterator last) {
  std::unordered_set<std::string> arriving;
  for (UuidIterator it = first; it != last; ++it) arriving.emplace(*it);
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  makeRoom(staged_uuids, arriving.size());
  return arriving;
}

void AsyncResizableTemplateIndex::recordAddedRows(std::unordered_set<std::string>& arriving) {
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  for (auto it = arriving.begin(); it != arriving.end();) {
    auto node = arriving.extract(it++);
    if (!staging_index.holdsUuid(node.value())) continue;
    if (!pending_removals.empty() && stagingPassesOver(node.value())) markRow(kStaging, node.value());
    staged_uuids.insert(std::move(node));
  }
}

void AsyncResizableTemplateIndex::markNotedStagingRemovals() {
  // Room for the marks first: the noted uuids are taken only once nothing
  // is left to allocate, so a failure leaves them noted.
  makeRoomForMarks(kStaging);
  std::vector<std::string> noted;
  {
    std::lock_guard<std::mutex> removal_lock(removal_mutex);
    noted.swap(noted_removals[kStaging]);
  }
  for (const std::string& uuid : noted) markRow(kStaging, uuid);
}

const std::uint8_t* AsyncResizableTemplateIndex::rowsPassedOver(const ResizableTemplateIndex& p) const {
  std::size_t number = kParts;
  for (std::size_t n = 0; n < kParts; ++n)
    if (&p == &part(n)) number = n;
  if (number == kParts) return nullptr;
  // The removals noted since the last search of this part are marked here,
  // once each, outside removal_mutex: remove() never waits for them. Room
  // for the marks comes first, so a failure leaves them noted.
  makeRoomForMarks(number);
  std::vector<std::string> noted;
  {
    std::lock_guard<std::mutex> removal_lock(removal_mutex);
    noted.swap(noted_removals[number]);
  }
  for (const std::string& uuid : noted) markRow(number, uuid);
  const RowMarks& m = marks[number];
  return m.count == 0 ? nullptr : m.rows.data();
}

// --- adding ------------------------------------------------------------------

template <class UuidIterator, class Refuse, class AddRows>
std::uint64_t AsyncResizableTemplateIndex::stageBatch(UuidIterator first, UuidIterator last, bool report_failure,
                                                      Refuse&& refuse, AddRows&& add_rows,
                                                      std::unordered_set<std::string>&& recorded) {
  const auto count = static_cast<std::size_t>(last - first);
  const std::vector<std::string> due = dueRemovals(first, last);
  std::vector<std::size_t> kept;
  kept.reserve(count);
  reserveStagingMarks(count);
  // Made before the first change: recording the added rows (staged_uuids)
  // and the uuids the check records (known_uuids) allocates nothing. A uuid
  // of the batch that staging held before keeps its row, which is already
  // recorded and marked as the removals ask.
  std::unordered_set<std::string> arriving = prepareStagedUuids(first, last);
  makeRoom(known_uuids, recorded.size());
  add_gate.pass();
  beginBatch(report_failure, refuse, due);
  markNotedStagingRemovals();
  // A uuid that staging holds already keeps its template: its repeated add
  // is skipped.
  for (std::size_t i = 0; i < count; ++i)
    if (!staging_index.holdsUuid(first[i])) kept.push_back(i);
  std::uint64_t added = 0;
  try {
    if (!kept.empty()) added = add_rows(kept);
  } catch (...) {
    // Rows stored before the failure stay: they are marked and recorded as
    // any others.
    recordAddedRows(arriving);
    throw;
  }
  recordAddedRows(arriving);
  known_uuids.merge(recorded);
  return added;
}

template <class UuidIterator>
std::unordered_set<std::string> AsyncResizableTemplateIndex::uuidsToRecord(UuidIterator first,
                                                                           UuidIterator last) const {
  std::unordered_set<std::string> recorded;
  if (uuid_check.load())
    for (UuidIterator it = first; it != last; ++it) recorded.emplace(*it);
  return recorded;
}

std::uint64_t AsyncResizableTemplateIndex::add(const std::vector<Template>& templates,
                                               const std::vector<std::string>& uuids) {
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  std::string duplicate;
  const bool unique = checkUuidsUnique(uuids, duplicate);
  const auto refuse = [&] {
    NYX_ASSERT_ANON_D(unique, 0xb3851fcf, "non unique uuids found: " << duplicate);
    NYX_ASSERT_TD(templates.size() == uuids.size(), "validSize", 0xf53c94c8, "each template must have uuid ");
  };
  const auto add_rows = [&](const std::vector<std::size_t>& kept) -> std::uint64_t {
    if (kept.size() == uuids.size()) return staging_index.add(templates, uuids);
    std::vector<Template> kept_templates;
    std::vector<std::string> kept_uuids;
    for (const std::size_t i : kept) {
      kept_templates.push_back(templates[i]);
      kept_uuids.push_back(uuids[i]);
    }
    return staging_index.add(kept_templates, kept_uuids);
  };
  const std::uint64_t added =
      stageBatch(uuids.begin(), uuids.end(), true, refuse, add_rows, uuidsToRecord(uuids.begin(), uuids.end()));
  scheduleRebuild();
  return added;
}

std::uint64_t AsyncResizableTemplateIndex::add(const Template* const* templates, const char* const* uuids,
                                               std::uint64_t count) {
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  std::string duplicate;
  const bool unique = checkUuidsUnique(uuids, count, duplicate);
  const auto refuse = [&] { NYX_ASSERT_ANON_D(unique, 0xb3852fcf, "non unique uuids found: " << duplicate); };
  const auto add_rows = [&](const std::vector<std::size_t>& kept) -> std::uint64_t {
    if (kept.size() == count) return staging_index.add(templates, uuids, count);
    std::vector<const Template*> kept_templates;
    std::vector<const char*> kept_uuids;
    for (const std::size_t i : kept) {
      kept_templates.push_back(templates[i]);
      kept_uuids.push_back(uuids[i]);
    }
    return staging_index.add(kept_templates.data(), kept_uuids.data(), kept_uuids.size());
  };
  const std::uint64_t added = stageBatch(uuids, uuids + count, true, refuse, add_rows, uuidsToRecord(uuids, uuids + count));
  scheduleRebuild();
  return added;
}

template <class UuidIterator>
std::vector<std::string> AsyncResizableTemplateIndex::dueRemovals(UuidIterator first, UuidIterator last) const {
  std::vector<std::string> due;
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  if (pending_removals.empty()) return due;
  for (UuidIterator it = first; it != last; ++it) {
    std::string uuid(*it);
    if (pending_removals.count(uuid) != 0) due.push_back(std::move(uuid));
  }
  return due;
}

template <class Refuse>
void AsyncResizableTemplateIndex::beginBatch(bool report_failure, Refuse&& refuse, const std::vector<std::string>& due) {
  std::exception_ptr error;
  {
    // Whether a merge runs and whether one failed are read once, under the
    // lock a merge takes to publish or to record its failure: everything
    // below holds for the merge as it is now. Held at most for a publish;
    // never for a merge.
    std::lock_guard<std::mutex> main_lock(main_mutex);
    std::lock_guard<std::mutex> spare_lock(spare_mutex);
    std::lock_guard<std::mutex> removal_lock(removal_mutex);
    if (rebuild_error && report_failure) {
      // The failed merge never applied the removals meant for its publish.
      // Its batch stays in the spare, where readers walking staging, spare,
      // main keep finding it; the next merge takes it with what staging
      // holds.
      settleRemovalsOfReaddedUuids();
      error = std::exchange(rebuild_error, nullptr);
    } else {
      refuse();
      // A failure left for the next add to report: its removals are settled
      // all the same, so that no merge is taken for running.
      if (rebuild_error) settleRemovalsOfReaddedUuids();
      applyRemovalsBeforeAdd(due, rebuild_active);
    }
  }
  if (error) std::rethrow_exception(error);
}

void AsyncResizableTemplateIndex::applyRemovalsBeforeAdd(const std::vector<std::string>& due, bool merging) {
  if (due.empty()) return;
  // The marks are brought up to date first: what is noted now is about the
  // templates stored before this add.
  for (std::size_t number = 0; number < kParts; ++number) markNotedRemovals(number);
  // A running merge reads main and the spare without locks: they are only
  // looked at here, and its publish applies the removal to the merged main.
  // No merge starts while staging_mutex is held.
  for (const std::string& uuid : due) {
    // Applied meanwhile by the publish that found it in main.
    if (pending_removals.count(uuid) == 0) continue;
    // Left to the running merge's publish by an earlier add of this uuid:
    // nothing stored since is the removal's to take (staging's template
    // came after it and keeps the uuid).
    if (merging && readded_uuids.count(uuid) != 0 && removed_again.count(uuid) == 0) continue;
    const bool in_staging = removeFromPart(kStaging, uuid);
    if (in_staging) staged_uuids.erase(uuid);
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
    const bool in_spare = removeFromPart(kSpare, uuid);
    const bool in_main = removeFromPart(kMain, uuid);
    // A uuid that no part held keeps its removal pending, for the template
    // that arrives under it (this one).
    if (in_staging || in_spare || in_main) pending_removals.erase(uuid);
  }
}

void AsyncResizableTemplateIndex::settleRemovalsOfReaddedUuids() {
  for (const std::string& uuid : readded_uuids) {
    removeFromPart(kSpare, uuid);
    removeFromPart(kMain, uuid);
    if (removed_again.count(uuid) == 0) pending_removals.erase(uuid);
  }
  readded_uuids.clear();
  removed_again.clear();
}

void AsyncResizableTemplateIndex::scheduleRebuild() {
  std::unique_lock<std::mutex> spare_lock(spare_mutex, std::try_to_lock);
  if (!spare_lock.owns_lock()) return;
  // One rebuild at a time; a running one is never waited for here.
  if (rebuild_active || rebuild_error || (spare_index.size() == 0 && staging_index.size() == 0)) return;
  // The last rebuild has published (or failed) and takes no lock any more:
  // its thread ends at once.
  if (rebuild_future.valid()) rebuild_future.wait();
  try {
    startRebuild();
  } catch (const std::bad_alloc&) {
    // Nothing has moved: the batch waits in staging for a later add.
  }
}

void AsyncResizableTemplateIndex::startRebuild() {
  // Everything the start allocates comes before the batch moves.
  SyncResizableTemplateIndex fresh_staging = emptyPart(2);
  // A batch left by a failed merge: staging's templates, added after it,
  // join it (a uuid both hold keeps the batch's template).
  SyncResizableTemplateIndex batch = emptyPart(0);
  if (spare_index.size() != 0) {
    SyncResizableTemplateIndex joined(spare_index);
    joined.absorb(staging_index);
    batch.swap(joined);
  }
  {
    std::lock_guard<std::mutex> removal_lock(removal_mutex);
    // The marks move with their rows: brought up to date first.
    markNotedRemovals(kStaging);
    markNotedRemovals(kSpare);
    RowMarks& staged = marks[kStaging];
    RowMarks& spare = marks[kSpare];
    if (spare_index.size() == 0) {
      // The staging batch becomes the spare; staging starts afresh.
      spare_index.swap(staging_index);
      staging_index.swap(fresh_staging);
      spare.rows.swap(staged.rows);
      std::swap(spare.count, staged.count);
    } else {
      // The joined batch's marks: the spare's, then those of staging's rows
      // it took, made before the first change.
      std::vector<std::uint8_t> rows(spare.rows);
      rows.resize(spare_index.size(), 0);
      std::size_t count = spare.count;
      for (std::uint64_t i = 0; i < staging_index.size(); ++i) {
        if (spare_index.holdsUuid(staging_index.at(i))) continue;
        const std::uint8_t mark = i < staged.rows.size() ? staged.rows[i] : 0;
        rows.push_back(mark);
        count += mark != 0 ? 1 : 0;
      }
      spare_index.swap(batch);
      staging_index.swap(fresh_staging);
      spare.rows.swap(rows);
      spare.count = count;
    }
    staged.rows.clear();
    staged.count = 0;
    noted_removals[kSpare].clear();
    noted_removals[kStaging].clear();
    staged_uuids.clear();
  }
  rebuild_active = true;
  try {
    rebuild_future = std::async(std::launch::async, [this] { rebuild(); });
  } catch (...) {
    // The batch waits in the spare; the next add reports the failure.
    rebuild_active = false;
    rebuild_error = std::current_exception();
  }
}

void AsyncResizableTemplateIndex::TestGate::hold() {
  std::lock_guard<std::mutex> lock(mutex);
  held.store(true);
}

void AsyncResizableTemplateIndex::TestGate::release() {
  std::lock_guard<std::mutex> lock(mutex);
  held.store(false);
  changed.notify_all();
}

void AsyncResizableTemplateIndex::TestGate::pass() {
  if (!held.load()) return;
  std::unique_lock<std::mutex> lock(mutex);
  if (!held.load()) return;
  waiting = true;
  changed.notify_all();
  changed.wait(lock, [this] { return !held.load(); });
  waiting = false;
}

bool AsyncResizableTemplateIndex::TestGate::reachedWithin(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, limit, [this] { return waiting; });
}

void AsyncResizableTemplateIndex::holdMergesForTesting() { merge_gate.hold(); }

void AsyncResizableTemplateIndex::releaseMergesForTesting() { merge_gate.release(); }

bool AsyncResizableTemplateIndex::mergeHeldWithinForTesting(std::chrono::milliseconds limit) const {
  return merge_gate.reachedWithin(limit);
}

void AsyncResizableTemplateIndex::holdLookupsBetweenPartsForTesting() { lookup_gate.hold(); }

void AsyncResizableTemplateIndex::releaseLookupsForTesting() { lookup_gate.release(); }

bool AsyncResizableTemplateIndex::lookupHeldWithinForTesting(std::chrono::milliseconds limit) const {
  return lookup_gate.reachedWithin(limit);
}

void AsyncResizableTemplateIndex::holdAddsForTesting() { add_gate.hold(); }

void AsyncResizableTemplateIndex::releaseAddsForTesting() { add_gate.release(); }

bool AsyncResizableTemplateIndex::addHeldWithinForTesting(std::chrono::milliseconds limit) const {
  return add_gate.reachedWithin(limit);
}

void AsyncResizableTemplateIndex::holdFailedMergesForTesting() { failed_merge_gate.hold(); }

void AsyncResizableTemplateIndex::releaseFailedMergesForTesting() { failed_merge_gate.release(); }

bool AsyncResizableTemplateIndex::failedMergeHeldWithinForTesting(std::chrono::milliseconds limit) const {
  return failed_merge_gate.reachedWithin(limit);
}

void AsyncResizableTemplateIndex::rebuild() {
  try {
    merge_gate.pass();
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
    try {
      publish(merged, empty_spare);
      rebuild_active = false;
      return;
    } catch (...) {
      // Stored under the locks the publish held: an add never sees this
      // merge ended without its failure (it would wait for this thread,
      // which waits for the add's locks).
      rebuild_error = std::current_exception();
      rebuild_active = false;
    }
  } catch (...) {
    failed_merge_gate.pass();
    // Before the publish: the merge runs for the adds until its failure
    // is stored.
    std::lock_guard<std::mutex> spare_lock(spare_mutex);
    rebuild_error = std::current_exception();
    rebuild_active = false;
    return;
  }
  failed_merge_gate.pass();
}

void AsyncResizableTemplateIndex::publish(SyncResizableTemplateIndex& merged, SyncResizableTemplateIndex& empty) {
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  // Everything the bookkeeping needs is allocated before the first change:
  // a failure here fails the merge and leaves every part as it was.
  if (failing_publish_allocations.load() > 0) {
    failing_publish_allocations.fetch_sub(1);
    throw std::bad_alloc();
  }
  std::unordered_set<std::string> still_pending(pending_removals);
  std::vector<const std::string*> found;
  found.reserve(pending_removals.size());
  for (const std::string& uuid : pending_removals)
    if (merged.holdsUuid(uuid)) found.push_back(&uuid);
  std::vector<std::uint8_t> main_rows(merged.size(), 0);

  main_index.swap(merged);
  spare_index.swap(empty);
  // Main holds no pending removal once they are applied below: no row of it
  // or of the empty spare is passed over, and what was noted for them is
  // done with.
  marks[kMain].rows.swap(main_rows);
  marks[kMain].count = 0;
  marks[kSpare].rows.clear();
  marks[kSpare].count = 0;
  noted_removals[kMain].clear();
  noted_removals[kSpare].clear();
  try {
    if (failing_publish_removals.load() > 0) {
      failing_publish_removals.fetch_sub(1);
      throw std::bad_alloc();
    }
    main_index.remove(pending_removals, nullptr);
  } catch (...) {
    // The synchronous removal allocates before its first change and fails
    // whole: the rows under a pending removal are passed over and wait for
    // the next publish. (Were a uuid taken out, it would end its removal,
    // unless the removal was left to this publish by an add of the uuid or
    // made again after it: those the next add settles, as after a merge
    // that failed, and reports the failure.)
    for (const std::string* uuid : found) {
      if (main_index.holdsUuid(*uuid)) {
        markRow(kMain, *uuid);
      } else if (readded_uuids.count(*uuid) == 0 && removed_again.count(*uuid) == 0 &&
                 staged_uuids.count(*uuid) == 0) {
        pending_removals.erase(pending_removals.find(*uuid));
      }
    }
    throw;
  }
  // The removals meant for this publish end here, whether or not main still
  // held their uuid; those removed once more after their add stay pending
  // for the template waiting in staging, and so do those of a uuid that
  // staging held before the removal (a repeated add, waiting for a publish
  // to drop it): the removal takes that template too.
  for (const std::string* uuid : found)
    if (removed_again.count(*uuid) == 0 && staged_uuids.count(*uuid) == 0) still_pending.erase(*uuid);
  for (const std::string& uuid : readded_uuids)
    if (removed_again.count(uuid) == 0) still_pending.erase(uuid);
  pending_removals.swap(still_pending);
  readded_uuids.clear();
  removed_again.clear();
}

// --- removing, concatenating, clearing ---------------------------------------

bool AsyncResizableTemplateIndex::remove(const std::unordered_set<std::string>& uuids,
                                         std::unordered_set<std::string>*) {
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  // What the removal records is made first, and room for it: a removal
  // that cannot allocate records nothing.
  std::unordered_set<std::string> fresh_uuids;
  std::unordered_set<std::string> again_uuids;
  std::vector<std::string> noted[kParts];
  for (const std::string& uuid : uuids) {
    const bool fresh = pending_removals.count(uuid) == 0;
    // A uuid added again while a merge runs: this removal is meant for the
    // template added again, and outlasts that merge's publish.
    const bool again = !readded_uuids.empty() && readded_uuids.count(uuid) != 0;
    if (fresh) fresh_uuids.insert(uuid);
    if (again) again_uuids.insert(uuid);
    // Each part marks the rows under it when it is next searched or its rows
    // move (a removal already pending is noted already).
    if (fresh || again)
      for (std::size_t number = 0; number < kParts; ++number) noted[number].push_back(uuid);
  }
  makeRoom(pending_removals, fresh_uuids.size());
  makeRoom(removed_again, again_uuids.size());
  for (std::size_t number = 0; number < kParts; ++number)
    noted_removals[number].reserve(noted_removals[number].size() + noted[number].size());
  // Nothing allocates from here on.
  pending_removals.merge(fresh_uuids);
  removed_again.merge(again_uuids);
  for (std::size_t number = 0; number < kParts; ++number)
    for (std::string& uuid : noted[number]) noted_removals[number].push_back(std::move(uuid));
  return false;
}

void AsyncResizableTemplateIndex::concatenate(const ResizableTemplateIndex& other) {
  NYX_ASSERT_TD(other.getMethodIndex() == getMethodIndex(), "sameVersion", 0xf53d94c8,
                "can't concat two ResizableTemplateIndex with different templates ");
  checkNotSelf(other);
  // The other index is read part by part under its own locks before any lock
  // of this index is taken: copies of what a search of it meets.
  bool other_async = false;
  for (const IndexPart& part : other.getIndexParts()) other_async = other_async || part.second != nullptr;
  const SyncResizableTemplateIndex copies = SyncResizableTemplateIndex::gather(other);
  std::vector<std::string> uuids;
  uuids.reserve(copies.size());
  for (std::uint64_t i = 0; i < copies.size(); ++i) uuids.push_back(copies.at(i));

  // A batch add of the copies, but for its codes and without a rebuild: they
  // wait in staging until the next add, which also reports a failed merge.
  // As an add, it checks and records the uuids of what it takes (the
  // copies), not those the other index recorded: that one may have added
  // a template with its check off (recording nothing) or removed a uuid
  // (still recorded).
  std::lock_guard<std::mutex> staging_lock(staging_mutex);
  std::string duplicate;
  const bool unique = checkUuidsUnique(uuids, duplicate);
  const auto refuse = [&] {
    if (other_async)
      NYX_ASSERT_ANON_D(unique, 0xb785cfcf, "non unique uuids found: " << duplicate);
    else
      NYX_ASSERT_ANON_D(unique, 0xb7852fcf, "non unique uuids found: " << duplicate);
  };
  const auto add_rows = [&](const std::vector<std::size_t>&) -> std::uint64_t {
    // Takes exactly the copies whose uuids staging does not hold.
    const std::uint64_t before = staging_index.size();
    staging_index.absorb(copies);
    return staging_index.size() - before;
  };
  stageBatch(uuids.cbegin(), uuids.cend(), false, refuse, add_rows, uuidsToRecord(uuids.cbegin(), uuids.cend()));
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
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  for (std::size_t number = 0; number < kParts; ++number) {
    marks[number].rows.clear();
    marks[number].count = 0;
    noted_removals[number].clear();
  }
  staged_uuids.clear();
  // A failure of the merge waited for above is not reported: what it held
  // went with the clear.
  rebuild_error = nullptr;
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
  // A lookup that cannot allocate fails: it does not go on as if the part
  // did not hold the uuid.
  try {
    std::lock_guard<std::mutex> staging_lock(staging_mutex);
    return staging_index.at(uuid);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
  }
  lookup_gate.pass();
  try {
    std::lock_guard<std::mutex> spare_lock(spare_mutex);
    return spare_index.at(uuid);
  } catch (const std::bad_alloc&) {
    throw;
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

std::unordered_set<std::string> AsyncResizableTemplateIndex::copyRemovedUuids() const {
  std::lock_guard<std::mutex> removal_lock(removal_mutex);
  return pending_removals;
}

}  // namespace modules
}  // namespace nyx
