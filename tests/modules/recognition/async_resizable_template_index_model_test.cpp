// The asynchronous index against a sequential model: one thread makes random
// adds (single and batches), removals, clears, holds and releases merges and
// makes merges fail, with a small pool of uuids so that repeats are common.
// After steps, what a reader sees (at by uuid, and a walk of the parts as a
// search walks them) is checked against the model; after the index settles,
// its content must equal the model exactly: no template lost, doubled or
// stale. Merges run on their own threads, but every step starts with no
// merge under way or with the one under way held, so a run does not depend
// on timing.
//
// One thing readers may see for a moment: with the uuid check off, a
// repeated add of a uuid that main or the spare holds waits in staging until
// the publish that drops it. at() looks in staging first and may return it,
// and a search may meet it beside the template that keeps the uuid; once
// published, only that one is left. A repeated add of a uuid that staging
// holds is skipped at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "modules/recognition/async_resizable_template_index.hpp"
#include "modules/recognition/index_part_cursor.hpp"
#include "support/allocation_failures.hpp"
#include "support/async_index_waits.hpp"
#include "support/block_templates.hpp"
#include "utils/error.hpp"

using lumivex_test::blockTemplate;
using lumivex_test::blockTemplateBytes;
using lumivex_test::savedBytes;
using nyx::data::Template;
using nyx::data::context::v2::Context;
using nyx::modules::AsyncResizableTemplateIndex;
using nyx::modules::IndexPartCursor;
using nyx::modules::IndexPartList;
using nyx::modules::ResizableTemplateIndex;
using nyx::modules::SyncResizableTemplateIndex;

namespace {

using Seeds = std::set<std::uint32_t>;

// What the index holds, as a synchronous index with the same rules would:
// the template stored first keeps its uuid (a repeated add is skipped); an
// add under a uuid whose removal is pending takes the earlier templates out
// first; a removal of a uuid that nothing holds stays pending and takes the
// template added later under it.
struct Model {
  // uuid -> the template that keeps it.
  std::map<std::string, std::uint32_t> live;
  // Live uuid -> templates of its skipped adds: one may wait in staging for
  // the publish that drops it, and until then at() and a search may meet it
  // beside the live one (at() looks in staging first).
  std::map<std::string, Seeds> repeats;
  // Pending removal -> the templates it takes, which at() may still return
  // until a publish, and a search never meets; none: no part holds the uuid.
  std::map<std::string, Seeds> removed;
  // The uuids the uuid check refuses.
  std::set<std::string> known;

  void add(std::uint32_t seed, const std::string& uuid) {
    if (live.count(uuid) != 0) {
      repeats[uuid].insert(seed);
      return;
    }
    const auto pending = removed.find(uuid);
    if (pending == removed.end()) {
      live[uuid] = seed;
    } else if (pending->second.empty()) {
      pending->second.insert(seed);
    } else {
      removed.erase(pending);
      live[uuid] = seed;
    }
  }

  // `pending`: whether the index still held the uuid's removal before this
  // one. A removal that is no longer pending has taken its templates (at a
  // publish, whose time the model does not know), so this one finds nothing
  // and waits for the next template added under the uuid.
  void remove(const std::string& uuid, bool pending) {
    Seeds& taken = removed[uuid];
    if (!pending) taken.clear();
    const auto found = live.find(uuid);
    if (found == live.end()) return;
    taken.insert(found->second);
    taken.insert(repeats[uuid].begin(), repeats[uuid].end());
    live.erase(found);
    repeats.erase(uuid);
  }

  // Everything published: what the removals took is gone; removals of uuids
  // that nothing held stay pending.
  void settle() {
    repeats.clear();
    for (auto it = removed.begin(); it != removed.end();) it = it->second.empty() ? std::next(it) : removed.erase(it);
  }

  // After settle.
  void clear() {
    live.clear();
    known.clear();
  }
};

struct ModelRun {
  AsyncResizableTemplateIndex index{[] {
    Context config;
    config["model_version"] = std::string("1000_1");
    config["capacity"] = std::int64_t(2);
    return config;
  }()};
  Model model;
  bool uuid_check = false;
  std::mt19937 rng;
  std::uint32_t next_seed = 1;
  std::unordered_map<std::string, std::uint32_t> seed_of_bytes;
  std::vector<std::string> pool;
  std::vector<std::string> extra_uuids;  // added by settle, always fresh
  bool held = false;
  // A failed merge's batch waits in the spare, reported, with no merge under
  // way (until an add starts one).
  bool batch_waits = false;
  std::ostringstream log;

  ModelRun(std::uint32_t seed, bool check, std::size_t pool_size) : uuid_check(check), rng(seed) {
    index.setUuidCheck(check);
    for (std::size_t i = 0; i < pool_size; ++i) pool.push_back("u" + std::to_string(i));
  }

  ~ModelRun() { index.releaseMergesForTesting(); }

  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

  std::uint32_t freshSeed() {
    const std::uint32_t seed = next_seed++;
    seed_of_bytes[blockTemplateBytes("1000_1", seed)] = seed;
    return seed;
  }

  std::uint32_t seedOf(const Template& t) const {
    const auto found = seed_of_bytes.find(savedBytes(t));
    return found == seed_of_bytes.end() ? 0 : found->second;
  }

  const ResizableTemplateIndex& part(std::size_t number) const { return *index.getIndexParts()[number].first; }

  // With no merge held: until the merge under way (if any) has published or
  // failed (false after a minute).
  bool mergeEnded() {
    return held || batch_waits || lumivex_test::mergeEndedWithin(index);
  }

  // Adds `seeds` under `uuids` (distinct) through either form of add and
  // checks what it throws: the failure of an earlier merge first (the add
  // then adds nothing), then a uuid the check refuses.
  std::string add(const std::vector<std::uint32_t>& seeds, const std::vector<std::string>& uuids) {
    const bool failure = index.rebuildFailurePendingForTesting();
    bool refused = false;
    for (const std::string& uuid : uuids) refused = refused || (uuid_check && model.known.count(uuid) != 0);
    std::vector<Template> templates;
    for (const std::uint32_t seed : seeds) templates.push_back(blockTemplate("1000_1", seed));
    const bool by_pointers = below(2) == 0;
    std::string outcome = "added";
    try {
      if (by_pointers) {
        std::vector<const Template*> pointers;
        std::vector<const char*> names;
        for (std::size_t i = 0; i < uuids.size(); ++i) {
          pointers.push_back(&templates[i]);
          names.push_back(uuids[i].c_str());
        }
        index.add(pointers.data(), names.data(), names.size());
      } else {
        index.add(templates, uuids);
      }
    } catch (const std::bad_alloc&) {
      outcome = "failure reported";
    } catch (const nyx::utils::rassert::Error& e) {
      std::ostringstream code;
      code << "refused " << std::hex << e.code;
      outcome = code.str();
    }
    log << " -> " << outcome;
    const std::string expected = failure   ? "failure reported"
                                 : refused ? (by_pointers ? "refused b3852fcf" : "refused b3851fcf")
                                           : "added";
    if (outcome != expected) return "the add gave \"" + outcome + "\", expected \"" + expected + "\"";
    if (failure) {
      batch_waits = true;
      return "";
    }
    if (refused) return "";
    batch_waits = false;
    for (std::size_t i = 0; i < uuids.size(); ++i) model.add(seeds[i], uuids[i]);
    if (uuid_check) model.known.insert(uuids.begin(), uuids.end());
    return "";
  }

  // Distinct uuids of the pool, 1 to `most` of them.
  std::vector<std::string> someUuids(std::uint32_t most) {
    std::vector<std::string> uuids;
    const std::uint32_t count = 1 + below(most);
    while (uuids.size() < count) {
      const std::string& uuid = pool[below(static_cast<std::uint32_t>(pool.size()))];
      bool taken = false;
      for (const std::string& u : uuids) taken = taken || u == uuid;
      if (!taken) uuids.push_back(uuid);
    }
    return uuids;
  }

  // Lets merges go, then adds fresh templates until everything is
  // published; checks the exact content.
  std::string settle() {
    if (held) index.releaseMergesForTesting();
    held = false;
    if (!mergeEnded()) return "a merge did not end";
    // At least one publish, for the removals of templates main holds.
    for (int round = 0; round < 6; ++round) {
      if (round > 0 && part(0).size() == 0 && part(1).size() == 0 && !index.rebuildFailurePendingForTesting())
        break;
      const std::string uuid = "settle" + std::to_string(extra_uuids.size());
      extra_uuids.push_back(uuid);
      log << "\n  settling: add " << uuid;
      const std::string problem = add({freshSeed()}, {uuid});
      if (!problem.empty()) return problem;
      if (!mergeEnded()) return "a merge did not end";
    }
    model.settle();
    return check(true);
  }

  void insertRepeats(const std::string& uuid, Seeds& into) const {
    const auto found = model.repeats.find(uuid);
    if (found != model.repeats.end()) into.insert(found->second.begin(), found->second.end());
  }

  std::string describe(const std::string& uuid, const Seeds& seeds) const {
    std::ostringstream out;
    out << uuid << ": met {";
    for (const std::uint32_t seed : seeds) out << " T" << seed;
    out << " }";
    return out.str();
  }

  // What readers see. Before the index settles: at() of a live uuid gives
  // its template (or one of its repeats waiting in staging), of a removed one
  // a template the removal takes or nothing, of any other nothing; a search
  // meets each live template, no template of a removed uuid and nothing
  // else. Once settled (`exact`): only the live templates, each exactly
  // once, all in main, and pending only the removals that nothing held.
  std::string check(bool exact) {
    std::set<std::string> uuids(pool.begin(), pool.end());
    uuids.insert(extra_uuids.begin(), extra_uuids.end());
    for (const std::string& uuid : uuids) {
      std::uint32_t found = 0;
      try {
        std::unique_ptr<Template> t(index.at(uuid.c_str()));
        found = seedOf(*t);
        if (found == 0) return "at(" + uuid + ") gave a template never added";
      } catch (const std::out_of_range&) {
      }
      Seeds allowed;
      const auto live = model.live.find(uuid);
      if (live != model.live.end()) {
        allowed.insert(live->second);
        if (!exact) insertRepeats(uuid, allowed);
        if (found == 0) return "at(" + uuid + ") found nothing, the model holds T" + std::to_string(live->second);
      } else if (!exact && model.removed.count(uuid) != 0) {
        allowed = model.removed[uuid];
      }
      if (found != 0 && allowed.count(found) == 0)
        return "at(" + uuid + ") gave T" + std::to_string(found) + ", not the model's";
    }

    std::map<std::string, std::multiset<std::uint32_t>> met;
    std::size_t passed_over = 0;
    const IndexPartList list(index);
    for (IndexPartCursor cursor(list); cursor.hasCurrent(); cursor.next()) {
      const ResizableTemplateIndex& p = cursor.current();
      const std::uint8_t* rows = index.rowsPassedOver(p);
      for (std::uint64_t i = 0; i < p.size(); ++i) {
        if (rows != nullptr && rows[i] != 0) {
          ++passed_over;
          continue;
        }
        met[p.at(i)].insert(seedOf(p.getTemplate(i)));
      }
    }
    for (const auto& entry : met) {
      const std::string& uuid = entry.first;
      const Seeds seeds(entry.second.begin(), entry.second.end());
      const auto live = model.live.find(uuid);
      if (live == model.live.end()) return "a search " + describe(uuid, seeds) + ", which the model does not hold";
      Seeds allowed{live->second};
      if (!exact) insertRepeats(uuid, allowed);
      for (const std::uint32_t seed : seeds)
        if (allowed.count(seed) == 0)
          return "a search " + describe(uuid, seeds) + ", the model holds T" + std::to_string(live->second);
      if (exact && entry.second.size() != 1) return "a search " + describe(uuid, seeds) + " more than once";
    }
    for (const auto& live : model.live)
      if (met.count(live.first) == 0 || met[live.first].count(live.second) == 0)
        return "a search missed " + live.first + " (T" + std::to_string(live.second) + ")";

    if (exact) {
      if (part(0).size() != 0 || part(1).size() != 0) return "settled, but staging or the spare holds templates";
      if (index.size() != model.live.size()) return "settled, size " + std::to_string(index.size());
      if (passed_over != 0) return "settled, but a search passes over rows";
      std::unordered_set<std::string> ghosts;
      for (const auto& removal : model.removed) ghosts.insert(removal.first);
      const std::unordered_set<std::string> pending = index.copyRemovedUuids();
      if (pending != ghosts) {
        std::set<std::string> sorted(pending.begin(), pending.end());
        std::string text;
        for (const std::string& uuid : sorted) text += " " + uuid;
        text += " }, the model's {";
        for (const auto& removal : model.removed) text += " " + removal.first;
        return "settled, but the pending removals are {" + text + " }";
      }
    }
    const std::unordered_set<std::string> known(model.known.begin(), model.known.end());
    if (index.copyUuids() != known) return "the uuids the check refuses differ";
    return "";
  }

  // One random step; what it found wrong, or nothing.
  std::string step() {
    const std::uint32_t roll = below(100);
    std::string problem;
    if (roll < 30) {
      const std::vector<std::string> uuids = someUuids(1);
      const std::uint32_t seed = freshSeed();
      log << "\n  add T" << seed << " " << uuids[0];
      problem = add({seed}, uuids);
    } else if (roll < 42) {
      const std::vector<std::string> uuids = someUuids(3);
      std::vector<std::uint32_t> seeds;
      log << "\n  add";
      for (const std::string& uuid : uuids) {
        seeds.push_back(freshSeed());
        log << " T" << seeds.back() << " " << uuid;
      }
      problem = add(seeds, uuids);
    } else if (roll < 62) {
      const std::vector<std::string> uuids = someUuids(roll < 55 ? 1 : 3);
      log << "\n  remove";
      const std::unordered_set<std::string> pending = index.copyRemovedUuids();
      for (const std::string& uuid : uuids) {
        log << " " << uuid;
        model.remove(uuid, pending.count(uuid) != 0);
      }
      index.remove(std::unordered_set<std::string>(uuids.begin(), uuids.end()), nullptr);
    } else if (roll < 80) {
      if (held) {
        log << "\n  release merges";
        index.releaseMergesForTesting();
        held = false;
      } else {
        log << "\n  hold merges";
        index.holdMergesForTesting();
        held = true;
      }
    } else if (roll < 86) {
      log << "\n  the next merge fails";
      index.failRebuildsForTesting(1);
    } else if (roll < 89) {
      log << "\n  the next publish cannot allocate";
      index.failPublishAllocationsForTesting(1);
    } else if (roll < 96) {
      log << "\n  settle";
      problem = settle();
    } else {
      log << "\n  settle and clear";
      problem = settle();
      if (problem.empty()) {
        index.clear();
        batch_waits = false;
        model.clear();
      }
    }
    if (problem.empty() && !mergeEnded()) problem = "a merge did not end";
    // Readers look now and then only: a search also brings the marks of a
    // part up to date, which should not happen before every step.
    if (problem.empty() && below(2) == 0) problem = check(false);
    return problem;
  }
};

void runAgainstModel(std::uint32_t seed, bool uuid_check, std::size_t pool_size, int steps) {
  ModelRun run(seed, uuid_check, pool_size);
  for (int i = 0; i < steps; ++i) {
    const std::string problem = run.step();
    ASSERT_EQ(problem, "") << "seed " << seed << ", uuid check " << uuid_check << ", steps:" << run.log.str();
  }
  const std::string problem = run.settle();
  ASSERT_EQ(problem, "") << "seed " << seed << ", uuid check " << uuid_check << ", steps:" << run.log.str();
}

// Beside the steps of ModelRun: concatenates of a synchronous and of an
// asynchronous index, a clear at any time, and a copy of the index as a
// matcher takes its queries (SyncResizableTemplateIndex::gather).
struct CopiesRun {
  ModelRun run;

  CopiesRun(std::uint32_t seed, bool check, std::size_t pool_size) : run(seed, check, pool_size) {}

  // The copy holds exactly the model's live templates: no removed template,
  // and no repeated add in place of the live one.
  std::string checkCopy() {
    const SyncResizableTemplateIndex copy = SyncResizableTemplateIndex::gather(run.index);
    for (std::uint64_t i = 0; i < copy.size(); ++i) {
      const std::string& uuid = copy.at(i);
      const std::uint32_t seed = run.seedOf(copy.getTemplate(i));
      const auto live = run.model.live.find(uuid);
      if (live == run.model.live.end())
        return "the copy holds " + uuid + " (T" + std::to_string(seed) + "), which the model does not";
      if (live->second != seed)
        return "the copy holds " + uuid + " as T" + std::to_string(seed) + ", the model as T" +
               std::to_string(live->second);
    }
    if (copy.size() != run.model.live.size()) return "the copy misses live templates";
    return "";
  }

  // Concatenates `source`, whose live templates are `live` (uuid -> seed):
  // a batch add of them, refused (with the code of the source's kind) when
  // the check is on and the uuid of one of them is known. What the source
  // recorded plays no part.
  std::string concatenate(const ResizableTemplateIndex& source, const std::map<std::string, std::uint32_t>& live,
                          bool source_async) {
    bool refused = false;
    for (const auto& entry : live) refused = refused || (run.uuid_check && run.model.known.count(entry.first) != 0);
    std::string outcome = "added";
    try {
      run.index.concatenate(source);
    } catch (const nyx::utils::rassert::Error& e) {
      std::ostringstream code;
      code << "refused " << std::hex << e.code;
      outcome = code.str();
    }
    run.log << " -> " << outcome;
    const std::string expected = !refused ? "added" : source_async ? "refused b785cfcf" : "refused b7852fcf";
    if (outcome != expected) return "the concatenate gave \"" + outcome + "\", expected \"" + expected + "\"";
    if (refused) return "";
    for (const auto& entry : live) run.model.add(entry.second, entry.first);
    if (run.uuid_check)
      for (const auto& entry : live) run.model.known.insert(entry.first);
    return "";
  }

  std::string concatenateSynchronous() {
    SyncResizableTemplateIndex source{[] {
      Context config;
      config["model_version"] = std::string("1000_1");
      config["capacity"] = std::int64_t(2);
      return config;
    }()};
    source.setUuidCheck(run.below(2) == 0);
    std::map<std::string, std::uint32_t> live;
    run.log << "\n  concatenate a synchronous index (check " << source.getUuidCheck() << "):";
    for (const std::string& uuid : run.someUuids(3)) {
      live[uuid] = run.freshSeed();
      source.add(blockTemplate("1000_1", live[uuid]), uuid);
      run.log << " T" << live[uuid] << " " << uuid;
    }
    return concatenate(source, live, false);
  }

  // The source has published some templates, holds its next merge and then
  // has removals and adds (repeats too, with its check off) in every part.
  std::string concatenateAsynchronous() {
    AsyncResizableTemplateIndex source{[] {
      Context config;
      config["model_version"] = std::string("1000_1");
      config["capacity"] = std::int64_t(2);
      return config;
    }()};
    const bool check = run.below(2) == 0;
    source.setUuidCheck(check);
    Model model;
    run.log << "\n  concatenate an asynchronous index (check " << check << "):";
    const auto add = [&](const std::string& uuid) {
      if (check && model.known.count(uuid) != 0) return;
      const std::uint32_t seed = run.freshSeed();
      source.add(blockTemplate("1000_1", seed), uuid);
      model.add(seed, uuid);
      model.known.insert(uuid);
      run.log << " add T" << seed << " " << uuid;
    };
    const auto remove = [&](const std::string& uuid) {
      model.remove(uuid, source.copyRemovedUuids().count(uuid) != 0);
      source.remove(uuid);
      run.log << " remove " << uuid;
    };
    // One batch, published, then a fresh uuid whose add starts the merge
    // that is held.
    const std::vector<std::string> first = run.someUuids(3);
    std::vector<Template> templates;
    for (const std::string& uuid : first) {
      const std::uint32_t seed = run.freshSeed();
      templates.push_back(blockTemplate("1000_1", seed));
      model.add(seed, uuid);
      model.known.insert(uuid);
      run.log << " add T" << seed << " " << uuid;
    }
    source.add(templates, first);
    if (!lumivex_test::publishedWithin(source, first.size())) return "the source did not publish";
    source.holdMergesForTesting();
    for (const std::string& uuid : run.pool) {
      if (model.known.count(uuid) != 0) continue;
      add(uuid);
      break;
    }
    if (!source.mergeHeldWithinForTesting(std::chrono::seconds(60))) return "the source's merge did not start";
    for (int i = 0; i < 3; ++i) {
      const std::string uuid = run.someUuids(1)[0];
      if (run.below(2) == 0)
        remove(uuid);
      else
        add(uuid);
    }
    const std::string problem = concatenate(source, model.live, true);
    source.releaseMergesForTesting();
    return problem;
  }

  // A clear at any time (merges let go first: it waits for a running one).
  // A removal still pending takes the next template added under its uuid.
  std::string clear() {
    if (run.held) run.index.releaseMergesForTesting();
    run.held = false;
    run.log << "\n  clear";
    run.index.clear();
    run.batch_waits = false;
    if (run.index.rebuildFailurePendingForTesting()) return "a failed merge outlived the clear";
    const std::unordered_set<std::string> pending = run.index.copyRemovedUuids();
    // Those that took templates (which went with the clear) and were ended
    // meanwhile by a publish are done with; a removal that no part held must
    // still be pending (the settled check compares).
    for (auto it = run.model.removed.begin(); it != run.model.removed.end();) {
      if (!it->second.empty() && pending.count(it->first) == 0) {
        it = run.model.removed.erase(it);
      } else {
        it->second.clear();
        ++it;
      }
    }
    run.model.live.clear();
    run.model.repeats.clear();
    run.model.known.clear();
    return "";
  }

  std::string step() {
    const std::uint32_t roll = run.below(100);
    std::string problem;
    if (roll < 6) {
      problem = concatenateSynchronous();
    } else if (roll < 10) {
      problem = concatenateAsynchronous();
    } else if (roll < 13) {
      problem = clear();
    } else if (roll < 25) {
      problem = checkCopy();
    } else {
      return run.step();
    }
    if (problem.empty() && !run.mergeEnded()) problem = "a merge did not end";
    return problem;
  }
};

void runCopiesAgainstModel(std::uint32_t seed, bool uuid_check, std::size_t pool_size, int steps) {
  CopiesRun copies(seed, uuid_check, pool_size);
  for (int i = 0; i < steps; ++i) {
    const std::string problem = copies.step();
    ASSERT_EQ(problem, "") << "seed " << seed << ", uuid check " << uuid_check << ", steps:" << copies.run.log.str();
  }
  std::string problem = copies.run.settle();
  if (problem.empty()) problem = copies.checkCopy();
  ASSERT_EQ(problem, "") << "seed " << seed << ", uuid check " << uuid_check << ", steps:" << copies.run.log.str();
}

}  // namespace

TEST(AsyncResizableTemplateIndexModelTest, WithoutTheUuidCheckReadersSeeTheModel) {
  for (const std::uint32_t seed : {11u, 23u, 37u, 41u}) {
    SCOPED_TRACE(seed);
    runAgainstModel(seed, false, 6, 300);
  }
}

TEST(AsyncResizableTemplateIndexModelTest, WithTheUuidCheckReadersSeeTheModel) {
  for (const std::uint32_t seed : {5u, 19u}) {
    SCOPED_TRACE(seed);
    runAgainstModel(seed, true, 10, 300);
  }
}

TEST(AsyncResizableTemplateIndexModelTest, ConcatenatesClearsAndCopiesSeeTheModel) {
  for (const std::uint32_t seed : {7u, 29u}) {
    SCOPED_TRACE(seed);
    runCopiesAgainstModel(seed, false, 6, 300);
  }
  SCOPED_TRACE(13u);
  runCopiesAgainstModel(13u, true, 10, 300);
}

// --- allocation failures -------------------------------------------------------
// Every operation of the index, tried with its 1st, 2nd, ... allocation
// failing (this thread's; a merge's thread is not counted) until an attempt
// goes through: an attempt that reports its failed allocation (throws
// std::bad_alloc) must leave the index as the model has it, and the attempt
// that goes through must have the operation's full effect. The run then goes
// on from there, so what a failure left behind meets the later steps and
// the settled checks as well.

// This program's operators new and delete: malloc and free, in every form,
// with the count of support/allocation_failures.hpp.
void* operator new(std::size_t size) {
  void* p = lumivex_test::allocateCounted(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = lumivex_test::allocateCounted(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return lumivex_test::allocateCounted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return lumivex_test::allocateCounted(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* p = lumivex_test::allocateCountedAligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  void* p = lumivex_test::allocateCountedAligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return lumivex_test::allocateCountedAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return lumivex_test::allocateCountedAligned(size, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// What one call of an index operation gave: done, a reported failure
// (std::bad_alloc), or the code of an error it threw. Plain numbers: the
// outcome is noted without allocating while the count is armed.
constexpr std::uint32_t kDone = 0;
constexpr std::uint32_t kFailureReported = 1;

// Runs the call once; its outcome.
template <class Call>
std::uint32_t outcomeOf(Call&& call) {
  try {
    call();
    return kDone;
  } catch (const std::bad_alloc&) {
    return kFailureReported;
  } catch (const nyx::utils::rassert::Error& e) {
    return e.code;
  }
}

// The driver, for any operation the model test performs: `call` makes the
// operation's one call of the index (everything it needs made beforehand)
// and gives its outcome. It runs with the 1st, 2nd, ... allocation failing;
// after each attempt that reported its failed allocation, the index must be
// as the model has it (nothing the attempt began is seen) and hold no
// removal that was not pending before. The outcome of the first attempt
// that did not report one is the operation's (a failure the index handled
// itself, as a rebuild that cannot start, goes through with it): the caller
// checks it and brings the model up to its effect.
std::string underAllocationFailures(ModelRun& run, const std::function<std::uint32_t()>& call,
                                    std::uint32_t& outcome) {
  for (std::size_t nth = 1;; ++nth) {
    const std::unordered_set<std::string> pending_before = run.index.copyRemovedUuids();
    bool failed = false;
    {
      lumivex_test::AllocationFailure failure(nth);
      outcome = call();
      failed = failure.end();
    }
    if (!failed || outcome != kFailureReported) return "";
    run.log << " [allocation " << nth << " failed]";
    if (!run.mergeEnded()) return "a merge did not end";
    std::string problem = run.check(false);
    for (const std::string& uuid : run.index.copyRemovedUuids())
      if (problem.empty() && pending_before.count(uuid) == 0) problem = "a removal of " + uuid + " began";
    if (!problem.empty()) return "after allocation " + std::to_string(nth) + " failed: " + problem;
  }
}

// The operations of ModelRun::step, each through the driver.
struct FailingRun {
  ModelRun& run;
  // The removals pending before the removal under way.
  std::unordered_set<std::string> pending_before_removal;

  std::string add(const std::vector<std::uint32_t>& seeds, const std::vector<std::string>& uuids) {
    const bool failure = run.index.rebuildFailurePendingForTesting();
    bool refused = false;
    for (const std::string& uuid : uuids) refused = refused || (run.uuid_check && run.model.known.count(uuid) != 0);
    std::vector<Template> templates;
    for (const std::uint32_t seed : seeds) templates.push_back(blockTemplate("1000_1", seed));
    std::vector<const Template*> pointers;
    std::vector<const char*> names;
    for (std::size_t i = 0; i < uuids.size(); ++i) {
      pointers.push_back(&templates[i]);
      names.push_back(uuids[i].c_str());
    }
    const bool by_pointers = run.below(2) == 0;
    std::uint32_t outcome = kDone;
    const std::string problem = underAllocationFailures(
        run,
        [&] {
          return outcomeOf([&] {
            if (by_pointers)
              run.index.add(pointers.data(), names.data(), names.size());
            else
              run.index.add(templates, uuids);
          });
        },
        outcome);
    if (!problem.empty()) return problem;
    const std::uint32_t expected = failure   ? kFailureReported
                                   : refused ? (by_pointers ? 0xb3852fcfu : 0xb3851fcfu)
                                             : kDone;
    run.log << " -> " << std::hex << outcome << std::dec;
    if (outcome != expected) return "the add gave " + std::to_string(outcome) + ", expected " + std::to_string(expected);
    if (failure) {
      run.batch_waits = true;
      return "";
    }
    if (refused) return "";
    run.batch_waits = false;
    for (std::size_t i = 0; i < uuids.size(); ++i) run.model.add(seeds[i], uuids[i]);
    if (run.uuid_check) run.model.known.insert(uuids.begin(), uuids.end());
    return "";
  }

  std::string remove(const std::vector<std::string>& uuids) {
    const std::unordered_set<std::string> removed(uuids.begin(), uuids.end());
    std::uint32_t outcome = kDone;
    const std::string problem = underAllocationFailures(
        run, [&] { return outcomeOf([&] { run.index.remove(removed, nullptr); }); }, outcome);
    if (!problem.empty()) return problem;
    if (outcome != kDone) return "the removal gave " + std::to_string(outcome);
    const std::unordered_set<std::string> pending = run.index.copyRemovedUuids();
    // Whether each was pending before this removal: the model asks the
    // index, as step() does, for what it held before.
    for (const std::string& uuid : uuids) {
      if (pending.count(uuid) == 0) return "the removal of " + uuid + " is not pending";
      run.model.remove(uuid, pending_before_removal.count(uuid) != 0);
    }
    return "";
  }

  std::string clear() {
    std::uint32_t outcome = kDone;
    const std::string problem =
        underAllocationFailures(run, [&] { return outcomeOf([&] { run.index.clear(); }); }, outcome);
    if (!problem.empty()) return problem;
    if (outcome != kDone) return "the clear gave " + std::to_string(outcome);
    run.batch_waits = false;
    run.model.clear();
    return "";
  }

  // Reading: at() of one uuid, and a search's walk (which brings the marks
  // of each part up to date). What they gave is checked once they go
  // through; a reported failure changes nothing.
  std::string lookUp(const std::string& uuid) {
    std::unique_ptr<Template> found;
    std::uint32_t outcome = kDone;
    const std::string problem = underAllocationFailures(
        run,
        [&] {
          found.reset();
          try {
            return outcomeOf([&] { found.reset(run.index.at(uuid.c_str())); });
          } catch (const std::out_of_range&) {
            return kDone;
          }
        },
        outcome);
    if (!problem.empty()) return problem;
    if (outcome != kDone) return "at(" + uuid + ") gave " + std::to_string(outcome);
    const auto live = run.model.live.find(uuid);
    if (live != run.model.live.end() && found == nullptr) return "at(" + uuid + ") found nothing";
    return "";
  }

  std::string search() {
    std::uint32_t outcome = kDone;
    std::uint64_t met = 0;
    const std::string problem = underAllocationFailures(
        run,
        [&] {
          return outcomeOf([&] {
            met = 0;
            const IndexPartList list(run.index);
            for (IndexPartCursor cursor(list); cursor.hasCurrent(); cursor.next()) {
              const ResizableTemplateIndex& p = cursor.current();
              const std::uint8_t* rows = run.index.rowsPassedOver(p);
              for (std::uint64_t i = 0; i < p.size(); ++i) met += rows == nullptr || rows[i] == 0 ? 1 : 0;
            }
          });
        },
        outcome);
    if (!problem.empty()) return problem;
    if (outcome != kDone) return "the search gave " + std::to_string(outcome);
    return "";
  }

  // A concatenate of a synchronous index of fresh templates, or of an
  // asynchronous one that published them and has one of them removed: the
  // source is made beforehand, and only the concatenate runs under the
  // failures. Its outcome and effect are those of CopiesRun::concatenate.
  std::string concatenate(bool source_async) {
    Context config;
    config["model_version"] = std::string("1000_1");
    config["capacity"] = std::int64_t(2);
    std::unique_ptr<ResizableTemplateIndex> source;
    std::map<std::string, std::uint32_t> live;
    const std::vector<std::string> uuids = run.someUuids(3);
    std::vector<Template> templates;
    std::vector<std::uint32_t> seeds;
    for (std::size_t i = 0; i < uuids.size(); ++i) {
      seeds.push_back(run.freshSeed());
      templates.push_back(blockTemplate("1000_1", seeds.back()));
    }
    if (source_async) {
      auto async = std::make_unique<AsyncResizableTemplateIndex>(config);
      async->add(templates, uuids);
      if (!lumivex_test::publishedWithin(*async, uuids.size())) return "the source did not publish";
      async->remove(uuids[0]);
      for (std::size_t i = 1; i < uuids.size(); ++i) live[uuids[i]] = seeds[i];
      source = std::move(async);
    } else {
      auto sync = std::make_unique<SyncResizableTemplateIndex>(config);
      sync->setUuidCheck(run.below(2) == 0);
      sync->add(templates, uuids);
      for (std::size_t i = 0; i < uuids.size(); ++i) live[uuids[i]] = seeds[i];
      source = std::move(sync);
    }
    run.log << "\n  concatenate " << (source_async ? "an asynchronous" : "a synchronous") << " index:";
    for (std::size_t i = 0; i < uuids.size(); ++i) run.log << " T" << seeds[i] << " " << uuids[i];
    if (source_async) run.log << " less " << uuids[0];
    bool refused = false;
    for (const auto& entry : live) refused = refused || (run.uuid_check && run.model.known.count(entry.first) != 0);
    std::uint32_t outcome = kDone;
    const std::string problem = underAllocationFailures(
        run, [&] { return outcomeOf([&] { run.index.concatenate(*source); }); }, outcome);
    if (!problem.empty()) return problem;
    const std::uint32_t expected = !refused ? kDone : source_async ? 0xb785cfcfu : 0xb7852fcfu;
    run.log << " -> " << std::hex << outcome << std::dec;
    if (outcome != expected)
      return "the concatenate gave " + std::to_string(outcome) + ", expected " + std::to_string(expected);
    if (refused) return "";
    for (const auto& entry : live) run.model.add(entry.second, entry.first);
    if (run.uuid_check)
      for (const auto& entry : live) run.model.known.insert(entry.first);
    return "";
  }

  // A copy of the index as a matcher takes its queries: reading only, so a
  // reported failure changes nothing, and the copy that goes through holds
  // the model's live templates.
  std::string copy() {
    std::uint32_t outcome = kDone;
    std::map<std::string, std::uint32_t> held;
    const std::string problem = underAllocationFailures(
        run,
        [&] {
          return outcomeOf([&] {
            const SyncResizableTemplateIndex copy = SyncResizableTemplateIndex::gather(run.index);
            held.clear();
            for (std::uint64_t i = 0; i < copy.size(); ++i) held[copy.at(i)] = run.seedOf(copy.getTemplate(i));
          });
        },
        outcome);
    if (!problem.empty()) return problem;
    if (outcome != kDone) return "the copy gave " + std::to_string(outcome);
    if (held != run.model.live) return "the copy does not hold the model's live templates";
    return "";
  }

  // One random step, as ModelRun::step, with every index operation under
  // allocation failures.
  std::string step() {
    const std::uint32_t roll = run.below(100);
    std::string problem;
    if (roll < 30) {
      const std::vector<std::string> uuids = run.someUuids(1);
      const std::uint32_t seed = run.freshSeed();
      run.log << "\n  add T" << seed << " " << uuids[0];
      problem = add({seed}, uuids);
    } else if (roll < 42) {
      const std::vector<std::string> uuids = run.someUuids(3);
      std::vector<std::uint32_t> seeds;
      run.log << "\n  add";
      for (const std::string& uuid : uuids) {
        seeds.push_back(run.freshSeed());
        run.log << " T" << seeds.back() << " " << uuid;
      }
      problem = add(seeds, uuids);
    } else if (roll < 60) {
      const std::vector<std::string> uuids = run.someUuids(roll < 54 ? 1 : 3);
      run.log << "\n  remove";
      for (const std::string& uuid : uuids) run.log << " " << uuid;
      pending_before_removal = run.index.copyRemovedUuids();
      problem = remove(uuids);
    } else if (roll < 70) {
      if (run.held) {
        run.log << "\n  release merges";
        run.index.releaseMergesForTesting();
        run.held = false;
      } else {
        run.log << "\n  hold merges";
        run.index.holdMergesForTesting();
        run.held = true;
      }
    } else if (roll < 74) {
      run.log << "\n  the next merge fails";
      run.index.failRebuildsForTesting(1);
    } else if (roll < 78) {
      const std::string uuid = run.someUuids(1)[0];
      run.log << "\n  at " << uuid;
      problem = lookUp(uuid);
    } else if (roll < 84) {
      run.log << "\n  search";
      problem = search();
    } else if (roll < 87) {
      problem = concatenate(roll == 86);
    } else if (roll < 88) {
      run.log << "\n  copy";
      problem = copy();
    } else if (roll < 96) {
      run.log << "\n  settle";
      problem = run.settle();
    } else {
      run.log << "\n  settle and clear";
      problem = run.settle();
      if (problem.empty()) problem = clear();
    }
    if (problem.empty() && !run.mergeEnded()) problem = "a merge did not end";
    if (problem.empty() && run.below(2) == 0) problem = run.check(false);
    return problem;
  }
};

void runUnderAllocationFailures(std::uint32_t seed, bool uuid_check, std::size_t pool_size, int steps) {
  ModelRun run(seed, uuid_check, pool_size);
  FailingRun failing{run};
  for (int i = 0; i < steps; ++i) {
    const std::string problem = failing.step();
    ASSERT_EQ(problem, "") << "seed " << seed << ", uuid check " << uuid_check << ", steps:" << run.log.str();
  }
  const std::string problem = run.settle();
  ASSERT_EQ(problem, "") << "seed " << seed << ", uuid check " << uuid_check << ", steps:" << run.log.str();
  EXPECT_NE(run.log.str().find(" failed]"), std::string::npos) << "no allocation failed";
}

}  // namespace

TEST(AsyncResizableTemplateIndexModelTest, OperationsThatCannotAllocateFailWholeOrComplete) {
  for (const std::uint32_t seed : {7u, 29u, 43u}) {
    SCOPED_TRACE(seed);
    runUnderAllocationFailures(seed, false, 6, 120);
  }
  runUnderAllocationFailures(13u, true, 10, 120);
}
