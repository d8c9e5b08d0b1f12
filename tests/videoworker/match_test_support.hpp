#pragma once
// What the matching tests share: templates that script their own search
// rows, a recognizer that searches by those scripts, a stand-in database
// index, a scripted single-frame liveness estimator, and an engine whose
// match-found posts are delivered on the test's thread to a trampoline that
// records them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "estimators/liveness_2d_estimator.hpp"
#include "recognition/recognizer.hpp"
#include "recognition/template.hpp"
#include "recognition/templates_index.hpp"
#include "sample/struct_storage.hpp"

namespace lumivex_test {

using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::RawSample;
using zorb::lumivex::StructStorage;
using zorb::lumivex::Template;
using zorb::lumivex::TemplateImpl;
using zorb::lumivex::TemplatesIndex;
using zorb::lumivex::korrinvideoworker::DatabaseElement;
using zorb::lumivex::korrinvideoworker::MatchData;
using zorb::lumivex::korrinvideoworker::MatchingCycle;
using zorb::lumivex::korrinvideoworker::MatchingTask;
using zorb::lumivex::korrinvideoworker::SearchResult;
using zorb::lumivex::korrinvideoworker::TrackedFace;

// The largest uint64_t; the tests expect it as the person and element id of an entry that matched
// nothing.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// One search row: database position and distance.
struct Row {
  // Index into the engine's database. With setScriptedDatabase, position 1 maps to person 101 and
  // element 1001.
  std::int64_t position;
  float distance;
};

// A template whose search gives its rows (nearest first), then -1 rows.
class ScriptedTemplate : public Template {
 public:
  // The rows are moved in and read unchanged by ScriptedRecognizer::searchImpl, which reports them
  // in stored order, so list the nearest first.
  explicit ScriptedTemplate(std::vector<Row> rows) : Template(0x5eedu), rows(std::move(rows)) {}
  std::string methodName() const override { return "scripted"; }
  void saveImpl(zorb::stl_wraps::WrapOStream&) const override {}
  std::vector<Row> rows;
};

class StandInIndex : public TemplatesIndex {
 public:
  // Only size() carries information: it reports n, the database length setScriptedDatabase passes
  // in. at() gives nullptr for any position, so everything a post carries about a row must come
  // from the recognizer's search output.
  explicit StandInIndex(std::int32_t n) : TemplatesIndex(1, n), n(n) {}
  std::string methodName() const override { return "scripted"; }
  std::uint64_t size() const override { return static_cast<std::uint64_t>(n); }
  Template* at(std::uint64_t) const override { return nullptr; }
  void reserveSearchMemory(std::int64_t) override {}
  std::int32_t n;
};

// Searches by the queries' scripts: far = distance / 10, frr = distance / 5,
// score = 1 - distance. Records the k of every call; `on_search` runs first.
class ScriptedRecognizer : public zorb::lumivex::Recognizer {
 public:
  // Apart from methodName and searchImpl, the overrides return nullptr or a default ROC point, or
  // do nothing; the tests reach this recognizer only through searching.
  TemplatesIndex* createResizableIndex(std::uint64_t, std::int32_t) override { return nullptr; }
  std::string methodName() const override { return "scripted"; }
  Template* processingImpl(const RawSample&) override { return nullptr; }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream&) override { return nullptr; }
  zorb::lumivex::ROCCurvePoint verifyMatchImpl(const Template*, const Template*) override { return {}; }
  DistanceFunction getDistanceFunction() const override { return nullptr; }
  TemplatesIndex* createIndexImpl(std::int32_t, std::uint64_t, const Template* const*) override { return nullptr; }
  // Fills k output slots per query in row-major order, slot q * k + r. Slot r takes the query's
  // row r while r is below its row count, and index -1 with distance 0 after that. Example: rows
  // {{1, 0.25}} with k 1 give index 1, distance 0.25, far 0.025, frr 0.05 and score 0.75.
  void searchImpl(bool, std::uint64_t n, const Template* const* queries, TemplatesIndex&, std::int64_t k,
                  const SearchResultPtrs& out) override {
    // k is recorded before on_search runs, so a hook that throws still leaves its call's k in ks.
    ks.push_back(k);
    if (on_search) on_search();
    for (std::uint64_t q = 0; q < n; ++q) {
      // Each query must be a ScriptedTemplate; queueTask is what attaches one to every task.
      const auto* t = static_cast<const ScriptedTemplate*>(queries[q]);
      for (std::int64_t r = 0; r < k; ++r) {
        const bool have = r < static_cast<std::int64_t>(t->rows.size());
        // Filler slots get distance 0, so their far, frr and score come out as 0, 0 and 1.
        const float d = have ? t->rows[r].distance : 0.0f;
        out.indices[q * k + r] = have ? t->rows[r].position : -1;
        out.distances[q * k + r] = d;
        out.far_rates[q * k + r] = d / 10;
        out.frr_rates[q * k + r] = d / 5;
        out.scores[q * k + r] = 1 - d;
      }
    }
  }
  zorb::lumivex::ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double) override { return {}; }
  zorb::lumivex::ROCCurvePoint getROCCurvePointByFARImpl(double) override { return {}; }
  zorb::lumivex::ROCCurvePoint getROCCurvePointByFRRImpl(double) override { return {}; }
  zorb::lumivex::ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double) override { return {}; }
  Template* cloneTemplate(const Template*) override { return nullptr; }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t,
                                            std::int32_t*, std::int32_t) override {}

  std::vector<std::int64_t> ks;
  std::function<void()> on_search;
};

// Verdicts by the sample's frame id (1 real, else fake; 1 when unscripted).
class ScriptedLiveness2D : public zorb::lumivex::Liveness2DEstimator {
 public:
  // Every call appends the sample's frame id to checked_frames before the lookup, so tests can see
  // which frames were estimated and in what order. The second member of the result is 0.5 for
  // every frame.
  std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject* sample) override {
    const auto* s = static_cast<const RawSample*>(sample);
    checked_frames.push_back(s->frameId());
    const auto v = verdicts.find(s->frameId());
    return {v == verdicts.end() ? 1 : v->second, 0.5f};
  }
  std::map<std::int32_t, std::int32_t> verdicts;
  std::vector<std::int32_t> checked_frames;
};

// One delivered match-found event.
struct MatchPost {
  std::int64_t stream_id = 0;
  std::int64_t frame_id = 0;
  double quality = 0;
  // One element per posted entry in each vector, all of the length read from slot 8 of the post.
  std::vector<std::uint64_t> person_ids, element_ids;
  std::vector<float> distances, far_rates, frr_rates, scores;
};

// A bare apiObject; makeTemplateHandle gives a new one per call, so the engine needs no real
// handle type.
class PlainHandle : public apiObject {};

// Declared ahead so args() can take its address. The body needs ObservedEngine complete, so it is
// defined after the class.
inline void recordMatchPost(void*, void* this_vw, void* data, std::uint64_t, void* const*, void* const*,
                            std::uint64_t, void* const*, void* const*, std::int32_t, void* const*, void* const*);

// The engine, its callback thread stopped: posts stay queued until
// `deliver` runs them on the calling thread.
class ObservedEngine : public KorrinVideoWorker {
 public:
  // Starts from engineTestArgs and routes the match-found callback to recordMatchPost. It is
  // static because it runs inside the base-class initializer, before the object exists.
  static VideoWorker::EngineArgs args() {
    VideoWorker::EngineArgs a = engineTestArgs();
    a.match_found_callback = reinterpret_cast<const void*>(&recordMatchPost);
    return a;
  }

  // The order matters. The callback thread is stopped first, so posts stay queued for deliver.
  // setThisVW passes this as the this_vw pointer that recordMatchPost casts back to
  // ObservedEngine. The registration uses the address of a function-local static, which stays
  // valid for the program's life.
  explicit ObservedEngine(const EngineSettings& settings) : KorrinVideoWorker(args(), settings, MembersOnly{}) {
    stopCallbackThread();
    apiException* error = nullptr;
    setThisVW(this, &error);
    static int application_callback = 0;
    addMatchFoundCallback(&application_callback, nullptr, &error);
  }
  // As every engine's: the pulls end first, while all they reach is whole.
  ~ObservedEngine() override { releasePulls(); }

  apiObject* makeTemplateHandle(const std::shared_ptr<TemplateImpl>&) override { return new PlainHandle; }

  // Runs the queued posts; returns what the trampoline saw.
  std::vector<MatchPost> deliver() {
    // The pending calls are swapped out under the mutex and run after it is released, so a call
    // that takes pending_calls_mutex itself does not block. Calls queued while these run wait for
    // the next deliver.
    std::vector<PendingCallback> calls;
    {
      std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
      calls.swap(_loop->pending_calls);
    }
    for (PendingCallback& c : calls) c.call();
    // Swapping leaves posts empty, so the next deliver returns only what its own calls recorded.
    std::vector<MatchPost> out;
    out.swap(posts);
    return out;
  }

  // Counts every pending call, not only match-found posts.
  std::size_t queuedPosts() {
    std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
    return _loop->pending_calls.size();
  }

  // Drains the errors the engine's threads recorded, so a second call returns only newer ones.
  std::deque<nyx::utils::rassert::Error> takeErrors() {
    std::lock_guard<std::mutex> lock(_loop->thread_errors_mutex);
    std::deque<nyx::utils::rassert::Error> out;
    out.swap(_loop->thread_errors);
    return out;
  }

  // Appended to only by recordMatchPost. Because the callback thread is stopped and deliver runs
  // the calls on the caller's thread, it needs no lock.
  std::vector<MatchPost> posts;
};

inline void recordMatchPost(void*, void* this_vw, void* data, std::uint64_t, void* const*, void* const*,
                            std::uint64_t, void* const*, void* const*, std::int32_t, void* const*, void* const*) {
  // data is the post's StructStorage. Slot 8 holds the entry count n, and slots 9 to 13 and 36
  // point to arrays read for n entries each.
  auto& engine = *static_cast<ObservedEngine*>(this_vw);
  auto& s = *static_cast<StructStorage*>(data);
  MatchPost p;
  p.stream_id = s.get_int64(0);
  p.frame_id = s.get_int64(1);
  p.quality = s.get_double(6);
  const std::int64_t n = s.get_int64(8);
  for (std::int64_t i = 0; i < n; ++i) {
    p.person_ids.push_back(static_cast<std::uint64_t*>(s.get_pointer(9))[i]);
    p.element_ids.push_back(static_cast<std::uint64_t*>(s.get_pointer(10))[i]);
    p.distances.push_back(static_cast<float*>(s.get_pointer(11))[i]);
    p.far_rates.push_back(static_cast<float*>(s.get_pointer(12))[i]);
    p.frr_rates.push_back(static_cast<float*>(s.get_pointer(13))[i]);
    p.scores.push_back(static_cast<float*>(s.get_pointer(36))[i]);
  }
  // The receiver deletes the objects at slots 3 and 7; without this every post would leak them.
  delete static_cast<apiObject*>(s.get_pointer(3));
  delete static_cast<apiObject*>(s.get_pointer(7));
  engine.posts.push_back(std::move(p));
}

// A database of elements (person i + 100, element i + 1000, threshold), an
// index of the same size and the scripted recognizer.
inline std::shared_ptr<ScriptedRecognizer> setScriptedDatabase(KorrinVideoWorker& engine,
                                                               const std::vector<float>& thresholds) {
  // Replaces recognizer4matching and the whole database directly, without setDatabase. Element i
  // gets element id 1000 + i and person id 100 + i, so thresholds {0.5, 0.5} yield persons 100,
  // 101 and elements 1000, 1001. An empty list leaves database_index null, so database and index
  // are either both empty or both set, as the 'database.empty() == !database_index' assertion
  // demands.
  auto recognizer = std::make_shared<ScriptedRecognizer>();
  auto& m = engine._matching_block;
  m.recognizer4matching = recognizer;
  m.database.clear();
  for (std::size_t i = 0; i < thresholds.size(); ++i)
    m.database.push_back({1000 + i, 100 + i, thresholds[i]});
  m.database_index = thresholds.empty() ? nullptr
                                        : std::make_shared<StandInIndex>(static_cast<std::int32_t>(thresholds.size()));
  return recognizer;
}

// Sets track_id and marks the face in_tracking; every other field, including
// pending_matching_count, keeps its default.
inline std::shared_ptr<TrackedFace> makeFace(std::int32_t track_id) {
  auto face = std::make_shared<TrackedFace>();
  face->track_id = track_id;
  face->in_tracking = true;
  return face;
}

// A task as a processing thread queues it: the face's pending count goes up.
inline void queueTask(KorrinVideoWorker& engine, const std::shared_ptr<TrackedFace>& face, std::int32_t stream_id,
                      std::int32_t frame_id, std::vector<Row> rows, float quality = 0.5f) {
  // Copies how a producer queues a task. pending_matching_count rises before the locked push, so a
  // matching thread that takes the task always finds a count to give back. sample._id takes the
  // track id, and the sample's frame id is set as well, the key ScriptedLiveness2D looks its
  // verdicts up by. The push holds matching_queue_mutex, so tasks may be queued while a matching
  // thread runs.
  MatchingTask task;
  task.stream_id = stream_id;
  task.frame_id = frame_id;
  task.quality = quality;
  task.sample._id = face->track_id;
  task.sample.setFrameId(frame_id);
  task.face_template = std::make_shared<ScriptedTemplate>(std::move(rows));
  task.tracked_face = face;
  face->pending_matching_count.fetch_add(1);
  std::lock_guard<std::mutex> lock(engine._matching_block.matching_queue_mutex);
  engine._matching_block.matching_queue.push_back(std::move(task));
}

}  // namespace lumivex_test
