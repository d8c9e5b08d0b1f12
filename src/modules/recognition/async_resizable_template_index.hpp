#pragma once
// nyx::modules::AsyncResizableTemplateIndex: a resizable template index whose
// additions do not make readers wait for a rebuild. Three synchronous indexes
// of one format make it up: staging receives every add and concatenate; spare
// holds the batch a background rebuild is merging; main is the published
// index (positions, capacity and the feature tables are main's). An add moves
// the staging batch into the spare and starts a rebuild on a thread of its own
// (std::async) when none runs; the rebuild merges main and spare into a copy
// and publishes it, applying the removals recorded meanwhile. Removals are
// recorded at once (getRemovedUuids) and reach main at the next publish.
// Operations take effect in the order they were called: an add under a uuid
// whose removal is pending and which a part holds applies that removal to
// the templates stored before it. Staging takes it at once; while a merge
// runs, main and the spare are left to that merge's publish, which applies
// the removal to the merged main before the new template (waiting in
// staging) can reach it; otherwise every part takes it at once. Either way
// the add never waits for a merge, and searches pass over the removed
// templates only (rowsPassedOver), not over the one added after them. With
// the uuid check off, an add of a uuid that staging holds already is skipped
// (the template stored first keeps the uuid, as at a publish).
//
// Each part keeps the rows that searches pass over as one byte per position
// (marks), guarded by the part's mutex. A removal only notes its uuids for
// each part (under removal_mutex); whoever next holds a part's mutex and
// needs its marks (a search, an add, the start of a merge) sets them, once
// per removal. Marks move with their rows and are renewed at a publish, so a
// pending removal costs a search what a live entry costs.
//
// Locks, always taken in this order: staging, main, spare, removals.
// staging_mutex also guards known_uuids. A search reads the parts one at a
// time through IndexPartCursor, holding the part's mutex.
//
// A concatenate is a batch add of copies of what a search of the other index
// meets (SyncResizableTemplateIndex::gather), through the add's path, but
// with its own codes for a uuid this index knows and without starting a
// rebuild: the copies wait in staging until the next add. The uuids checked
// and recorded are those of the copies, as an add's.
//
// Templates only move in the direction readers walk the parts (staging,
// spare, main). clear waits for a running rebuild, so nothing from before a
// clear comes back. A failed rebuild (or thread start) leaves its batch in
// the spare: the next add reports the error, and the merge after it takes
// the spare, with what staging received meanwhile, as its batch; a clear
// drops the batch and the error alike.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/context.hpp"
#include "modules/recognition/resizable_template_index.hpp"
#include "modules/recognition/sync_resizable_template_index.hpp"

namespace nyx {
namespace modules {

class AsyncResizableTemplateIndex : public ResizableTemplateIndex {
 public:
  using Context = nyx::data::context::v2::Context;

  // 1: staging from `config`, spare and main from withZeroCapacity(config).
  explicit AsyncResizableTemplateIndex(const Context& config);
  // 2 to 4: staging from the templates, spare and main from
  // configFromTemplate(first template, 0).
  AsyncResizableTemplateIndex(const nyx::data::Template* const* templates, const char* const* uuids,
                              std::uint64_t count);
  AsyncResizableTemplateIndex(const std::vector<nyx::data::Template>& templates,
                              const std::vector<std::string>& uuids);
  AsyncResizableTemplateIndex(const nyx::data::Template& t, const std::string& uuid);
  // Waits for a running rebuild.
  ~AsyncResizableTemplateIndex() override;
  AsyncResizableTemplateIndex(const AsyncResizableTemplateIndex&) = delete;
  AsyncResizableTemplateIndex& operator=(const AsyncResizableTemplateIndex&) = delete;

  // {"capacity": capacity (uint64), "modification": name before the first
  // "_", "version": the leading integer after it (int32)}.
  static Context configFromIndex(const ResizableTemplateIndex& index, std::uint64_t capacity);
  static Context configFromTemplate(const nyx::data::Template& t, std::uint64_t capacity);
  // A copy of `config` with "capacity" set to the int32 0.
  static Context withZeroCapacity(const Context& config);

  using ResizableTemplateIndex::add;
  using ResizableTemplateIndex::remove;

  std::uint64_t add(const std::vector<nyx::data::Template>& templates,
                    const std::vector<std::string>& uuids) override;
  std::uint64_t add(const nyx::data::Template* const* templates, const char* const* uuids,
                    std::uint64_t count) override;
  // Records the uuids for removal; always false, not_found untouched.
  bool remove(const std::unordered_set<std::string>& uuids,
              std::unordered_set<std::string>* not_found) override;
  std::uint64_t size() const override;
  void concatenate(const ResizableTemplateIndex& other) override;
  const std::string& at(std::uint64_t index) const override;
  nyx::data::Template* at(const char* uuid) const override;
  nyx::data::Template* get(std::uint64_t index) const override;
  std::uint64_t capacity() const override;
  void clear() override;
  void setUuidCheck(bool on) override { uuid_check.store(on); }
  const std::string& getMethodName() const override { return method_name; }
  const std::vector<std::uint8_t*>& getLargeFeatures() const override;
  const std::vector<std::uint8_t*>& getSmallFeatures() const override;
  // The reference may only be read while nothing is added (copyUuids reads
  // it under its lock).
  const std::unordered_set<std::string>& getUuids() const override { return known_uuids; }
  std::int32_t getMethodIndex() const override { return method_index; }
  std::vector<IndexPart> getIndexParts() const override;
  // The reference may only be read while nothing is removed or published
  // (copyRemovedUuids reads it under its lock).
  const std::unordered_set<std::string>& getRemovedUuids() const override { return pending_removals; }
  bool getUuidCheck() const override { return uuid_check.load(); }
  nyx::data::Template getTemplate(std::uint64_t index) const override;
  std::unordered_set<std::string> copyUuids() const override;
  std::unordered_set<std::string> copyRemovedUuids() const override;
  // at(index) copied under main_mutex.
  std::string copyUuidAt(std::uint64_t index) const override;
  // The rows of `part` (the caller holds its mutex) under the pending
  // removals it holds, less staging's templates of uuids added after their
  // removal; null for a part without such rows or of another index.
  const std::uint8_t* rowsPassedOver(const ResizableTemplateIndex& part) const override;

  // For tests of the recovery: the next `count` rebuilds fail before they
  // publish, as a merge that runs out of memory does (std::bad_alloc); and
  // whether a failure waits to be reported by the next add.
  void failRebuildsForTesting(int count) { failing_rebuilds.store(count); }
  bool rebuildFailurePendingForTesting() const;
  // For tests of what waits for a merge: while held, a rebuild stops before
  // its merge (holding no lock) until released; whether one has stopped
  // there, waiting up to `limit` for it. The destructor releases the hold.
  void holdMergesForTesting();
  void releaseMergesForTesting();
  bool mergeHeldWithinForTesting(std::chrono::milliseconds limit) const;
  // For tests of the publish: the next `count` publishes fail where they
  // allocate their bookkeeping, as when memory runs out (std::bad_alloc).
  void failPublishAllocationsForTesting(int count) { failing_publish_allocations.store(count); }
  // For tests of a publish failing part way: the next `count` publishes fail
  // where they apply the pending removals to the merged main, as when the
  // removal cannot allocate (std::bad_alloc).
  void failPublishRemovalsForTesting(int count) { failing_publish_removals.store(count); }
  // For tests of what an add meets while a failed merge ends: while held, a
  // rebuild that failed stops once it holds no lock, before its thread ends
  // (a failure before the publish: before it is stored) until released;
  // whether one has stopped there, waiting up to `limit`. The destructor
  // releases the hold.
  void holdFailedMergesForTesting();
  void releaseFailedMergesForTesting();
  bool failedMergeHeldWithinForTesting(std::chrono::milliseconds limit) const;
  // For tests of readers alongside moves: while held, at(uuid) stops after
  // looking in staging (holding no lock) until released; whether one has
  // stopped there, waiting up to `limit`. The destructor releases the hold.
  void holdLookupsBetweenPartsForTesting();
  void releaseLookupsForTesting();
  bool lookupHeldWithinForTesting(std::chrono::milliseconds limit) const;
  // For tests of an add alongside a merge's end: while held, add and
  // concatenate stop before they read whether a merge runs or failed
  // (holding staging_mutex only) until released; whether one has stopped
  // there, waiting up to `limit`. The destructor releases the hold.
  void holdAddsForTesting();
  void releaseAddsForTesting();
  bool addHeldWithinForTesting(std::chrono::milliseconds limit) const;

 private:
  // With staging_mutex held: the one path of a batch (distinct uuids
  // [first, last)) into staging, for add and concatenate. The merge's state
  // is read once (beginBatch); `refuse` throws for a batch refused (it runs
  // before anything changes, after a failure reported when
  // `report_failure`); pending removals of the batch's uuids are applied as
  // the add order asks (applyRemovalsBeforeAdd); a uuid that staging holds
  // is skipped; `add_rows` adds the rows at the kept positions of the batch,
  // which are then marked and recorded (recordAddedRows), also when it fails
  // part way; the uuids `recorded` (made beforehand, empty with the check
  // off) join known_uuids once the rows are added. What it records is made
  // before the first change. Whether to start a rebuild is the caller's.
  template <class UuidIterator, class Refuse, class AddRows>
  std::uint64_t stageBatch(UuidIterator first, UuidIterator last, bool report_failure, Refuse&& refuse,
                           AddRows&& add_rows, std::unordered_set<std::string>&& recorded);
  // The uuids an add records for the uuid check: none while it is off.
  template <class UuidIterator>
  std::unordered_set<std::string> uuidsToRecord(UuidIterator first, UuidIterator last) const;
  // The batch's uuids whose removal is pending.
  template <class UuidIterator>
  std::vector<std::string> dueRemovals(UuidIterator first, UuidIterator last) const;
  // With staging_mutex held, under main_mutex, spare_mutex and
  // removal_mutex: reads once whether a merge runs and whether one failed. A
  // failure settles the removals left to the failed merge's publish
  // (settleRemovalsOfReaddedUuids) and, when `report_failure`, is thrown,
  // once; its batch stays in the spare. Otherwise `refuse` runs and then
  // applyRemovalsBeforeAdd.
  template <class Refuse>
  void beginBatch(bool report_failure, Refuse&& refuse, const std::vector<std::string>& due);
  // With staging_mutex, main_mutex, spare_mutex and removal_mutex held,
  // before an add: the pending removal of an added uuid (of `due`) that a
  // part holds was called before the add, so it is applied to every part now
  // and is no longer pending; while a merge runs (`merging`), main and the
  // spare are left to its publish. One of a uuid that no part holds stays
  // pending and removes the added template at the publish that brings it to
  // main.
  void applyRemovalsBeforeAdd(const std::vector<std::string>& due, bool merging);
  // With main_mutex, spare_mutex and removal_mutex held, no merge running:
  // the removals of uuids added again during the merge that failed are
  // applied to the spare and main, and end unless removed once more.
  void settleRemovalsOfReaddedUuids();
  void scheduleRebuild();
  // With staging_mutex and spare_mutex held, no rebuild running: moves the
  // batch into the spare and starts its rebuild. A failed allocation throws
  // before the batch moves.
  void startRebuild();
  void rebuild();
  // With main_mutex and spare_mutex held: `merged` becomes main, `empty`
  // the spare, and the pending removals are applied.
  void publish(SyncResizableTemplateIndex& merged, SyncResizableTemplateIndex& empty);
  SyncResizableTemplateIndex emptyPart(std::uint64_t capacity) const;

  // The parts by number, in the order readers walk them.
  enum PartNumber : std::size_t { kStaging = 0, kSpare = 1, kMain = 2, kParts = 3 };
  const SyncResizableTemplateIndex& part(std::size_t number) const;
  SyncResizableTemplateIndex& part(std::size_t number);
  // With removal_mutex held: whether searches pass over staging's template
  // of `uuid` (its removal is pending and was not applied before the add).
  bool stagingPassesOver(const std::string& uuid) const;
  // With the part's mutex held: at least one mark per row of the part, so
  // that marking allocates nothing.
  void makeRoomForMarks(std::size_t number) const;
  // With the part's mutex held: marks the row of `uuid`, if the part holds
  // one.
  void markRow(std::size_t number, const std::string& uuid) const;
  // With the part's mutex and removal_mutex held: marks the rows of the
  // removals noted for the part since its marks were last brought up to
  // date.
  void markNotedRemovals(std::size_t number) const;
  // With the part's mutex held: removes the template of `uuid`, its mark
  // moving with the row that takes its place; whether the part held it.
  bool removeFromPart(std::size_t number, const std::string& uuid);
  // With staging_mutex held: room in staging's marks for `count` more rows,
  // made before the rows are added.
  void reserveStagingMarks(std::uint64_t count);
  // With staging_mutex held, before rows are added: the nodes that record
  // the uuids [first, last) in staged_uuids, and room for them there.
  template <class UuidIterator>
  std::unordered_set<std::string> prepareStagedUuids(UuidIterator first, UuidIterator last);
  // With staging_mutex held, after an add: marks the rows just added under
  // uuids whose removal is pending (and that was not applied before them),
  // and records their uuids in staged_uuids with the nodes prepared before
  // it (those of uuids staging does not hold are dropped); allocates nothing.
  void recordAddedRows(std::unordered_set<std::string>& arriving);
  // With staging_mutex held, before rows are added to staging: marks its rows
  // under the removals noted since its marks were last brought up to date.
  // Those removals were made before the rows to come, which they never reach
  // (even once a publish has ended them).
  void markNotedStagingRemovals();

  SyncResizableTemplateIndex staging_index;
  SyncResizableTemplateIndex spare_index;
  SyncResizableTemplateIndex main_index;
  std::unordered_set<std::string> pending_removals;
  // Guarded by removal_mutex, empty while no merge runs (or until a failed
  // merge is recovered): pending removals of uuids added again while a merge
  // ran, whose old templates main or the spare held. That merge's publish
  // applies them to the merged main and ends them; the template added again
  // waits in staging and is not theirs to remove, unless the uuid was
  // removed once more after that add (removed_again), when it stays pending.
  std::unordered_set<std::string> readded_uuids;
  std::unordered_set<std::string> removed_again;
  // Guarded by removal_mutex (changed with staging_mutex held as well): the
  // uuids staging holds, for the publish, which does not lock staging. A
  // removal of a uuid that staging held before it (a repeated add, waiting
  // for a publish to drop it) stays pending at the publish that takes main's
  // template, so that it takes staging's as well.
  std::unordered_set<std::string> staged_uuids;
  std::unordered_set<std::string> known_uuids;
  std::future<void> rebuild_future;
  std::atomic<bool> uuid_check{true};
  std::atomic<int> failing_rebuilds{0};
  std::atomic<int> failing_publish_allocations{0};
  std::atomic<int> failing_publish_removals{0};
  // Per part, guarded by the part's mutex: one byte per position (at least
  // as many as the part holds, zero past its size), non-zero for a row that
  // searches pass over, and how many are set.
  struct RowMarks {
    std::vector<std::uint8_t> rows;
    std::size_t count = 0;
  };
  mutable RowMarks marks[kParts];
  // Per part, guarded by removal_mutex: uuids removed since the part's marks
  // were last brought up to date.
  mutable std::vector<std::string> noted_removals[kParts];
  // The format, fixed at construction.
  std::string method_name;
  std::int32_t method_index = 0;
  // Guarded by spare_mutex: a rebuild was started and has neither published
  // nor failed; the failure of the last rebuild or thread start, not yet
  // reported. A rebuild that fails clears the first and stores the second
  // under one hold of spare_mutex: no add sees it ended without its failure.
  bool rebuild_active = false;
  std::exception_ptr rebuild_error;
  // A point where a thread stops while a test holds it: the test holds
  // of merges (before a rebuild's merge), of lookups (at(uuid) between
  // staging and the spare), of adds (before they read the merge's state)
  // and of failed merges (once they hold no lock). Passing a gate that is
  // not held costs one atomic load.
  class TestGate {
   public:
    void hold();
    void release();
    // Stops here while the gate is held.
    void pass();
    // Whether a thread has stopped here, waiting up to `limit`.
    bool reachedWithin(std::chrono::milliseconds limit);

   private:
    std::atomic<bool> held{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
  };
  mutable TestGate merge_gate;
  mutable TestGate lookup_gate;
  mutable TestGate add_gate;
  mutable TestGate failed_merge_gate;
  mutable std::mutex staging_mutex;
  mutable std::mutex spare_mutex;
  mutable std::mutex main_mutex;
  mutable std::mutex removal_mutex;
};

}  // namespace modules
}  // namespace nyx
