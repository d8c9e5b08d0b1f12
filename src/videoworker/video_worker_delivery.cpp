// The video worker's event path: the posts of the engine's threads, the five
// dispatchers the callback thread runs, the packing of delivery records into
// struct storage records, and pulling the newest results.
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>
#include <type_traits>

#include "utils/functional_wrap_stream.hpp"
#include "videoworker/video_worker.hpp"
#include "videoworker/video_worker_wrap_codes.hpp"

namespace zorb {
namespace lumivex {

namespace {

using video_worker_wrap::kPoolTrackResults;

// Codes and texts of one event kind.
struct Kind {
  std::uint32_t this_vw_code;
  std::uint32_t trampoline_code;
  const char* trampoline_text;
  std::uint32_t error_code;
  const char* error_prefix;
  std::uint32_t std_code;
  const char* std_prefix;
  std::uint32_t other_code;
  const char* other_text;
};

const Kind kTrackingKind{0x6917f499,
                         0x9857a405,
                         "_trackingCallback",
                         0xfcbd4026,
                         "Error in TrackingCallback: ",
                         0xa2c89cf1,
                         "std::exception in TrackingCallback: ",
                         0x34707b5f,
                         "Error ... in TrackingCallback"};
const Kind kTemplateCreatedKind{0x0e879442,
                                0x928f3afb,
                                "_templateCreatedCallback",
                                0x1e7044f5,
                                "Error in TemplateCreatedCallback: ",
                                0x813b95ac,
                                "std::exception in TemplateCreatedCallback: ",
                                0x1a4b5254,
                                "Error ... in TemplateCreatedCallback"};
const Kind kMatchFoundKind{0x36b63f5e,
                           0x1f0b8e63,
                           "_matchFoundCallback",
                           0x7d5242c8,
                           "Error in MatchFoundCallback: ",
                           0x842b1c46,
                           "std::exception in MatchFoundCallback: ",
                           0xd5e8f9d0,
                           "Error ... in MatchFoundCallback"};
const Kind kStiPersonOutdatedKind{0x5bb53221,
                                  0x8c2945ec,
                                  "_stiPersonOutdatedCallback",
                                  0x8f9e326e,
                                  "Error in StiPersonOutdatedCallback: ",
                                  0xc99cc31d,
                                  "std::exception in StiPersonOutdatedCallback: ",
                                  0x601b331f,
                                  "Error ... in StiPersonOutdatedCallback"};
const Kind kTrackingLostKind{0x800ebc5d,
                             0x08ed302d,
                             "_trackingLostCallback",
                             0x7a8f44a7,
                             "Error in TrackingLostCallback: ",
                             0xbd54f1a6,
                             "std::exception in TrackingLostCallback: ",
                             0x536bff31,
                             "Error ... in TrackingLostCallback"};

[[noreturn]] void failAssertion(const char* expr, std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", code);
  throw nyx::utils::rassert::Error(code, std::string("Assertion '") + expr + "' failed, error code: 0x" + hex + ".");
}

// The error to store for what is being handled, in the kind's terms.
nyx::utils::rassert::Error caughtError(const Kind& kind) {
  try {
    throw;
  } catch (const nyx::utils::rassert::Error& e) {
    return nyx::utils::rassert::Error(e.code != 0 ? e.code : kind.error_code, kind.error_prefix + e.message);
  } catch (const std::exception& e) {
    return nyx::utils::rassert::Error(kind.std_code, std::string(kind.std_prefix) + e.what());
  } catch (...) {
    return nyx::utils::rassert::Error(kind.other_code, kind.other_text);
  }
}

void releaseHandle(apiObject*& handle) {
  delete handle;
  handle = nullptr;
}

// Frees the handles of a record the application never saw.
void releaseUnsent(VideoWorker::TrackingDelivery& r) {
  if (r.handed_out) return;
  for (apiObject*& h : r.sample_handles) releaseHandle(h);
}
void releaseUnsent(VideoWorker::TemplateCreatedDelivery& r) {
  if (r.handed_out) return;
  releaseHandle(r.sample_handle);
  releaseHandle(r.template_handle);
}
void releaseUnsent(VideoWorker::StiPersonOutdatedDelivery&) {}
void releaseUnsent(VideoWorker::TrackingLostDelivery& r) {
  if (r.handed_out) return;
  releaseHandle(r.sample_handle);
  releaseHandle(r.template_handle);
}

// Frees the handles of a pulled copy the application never saw.
template <class Record>
void releaseUnsent(std::unique_ptr<Record>& copy) {
  if (copy) releaseUnsent(*copy);
}

apiObject* newSampleHandle(const RawSample& sample) { return new RawSample(sample); }

// A record's handle cells emptied.
void clearHandles(VideoWorker::TrackingDelivery& r) {
  for (apiObject*& h : r.sample_handles) h = nullptr;
}
void clearHandles(VideoWorker::TemplateCreatedDelivery& r) {
  r.sample_handle = nullptr;
  r.template_handle = nullptr;
}
void clearHandles(VideoWorker::StiPersonOutdatedDelivery&) {}
void clearHandles(VideoWorker::TrackingLostDelivery& r) {
  r.sample_handle = nullptr;
  r.template_handle = nullptr;
}

// A copy of a kept record on the heap, without the kept record's handles: it
// owns nothing until the pull makes handles of its own, so a copy that fails
// part-way releases nothing of the kept record.
template <class Record>
std::unique_ptr<Record> copyWithoutHandles(const Record& kept) {
  auto copy = std::make_unique<Record>(kept);
  clearHandles(*copy);
  copy->handed_out = false;
  return copy;
}

// Set on the callback thread while a delivery holds a callback-list lock:
// a callback that adds or removes callbacks of that kind would wait for
// itself.
thread_local const std::mutex* t_delivering_list = nullptr;

struct DeliveringList {
  explicit DeliveringList(const std::mutex* m) { t_delivering_list = m; }
  ~DeliveringList() { t_delivering_list = nullptr; }
};

template <class T>
const T* dataOrNull(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

bool VideoWorker::isDeliveringWith(const std::mutex& list_mutex) { return t_delivering_list == &list_mutex; }

// ---------------------------------------------------------------------------
// Packers

StructStorage VideoWorker::packTrackingData(TrackingDelivery& r, std::int32_t stream_id, std::int32_t frame_id) {
  NYX_ASSERT_ANON(stream_id >= 0, 0xfbd88c6b);
  NYX_ASSERT_ANON(frame_id >= 0, 0xfbd88c6c);
  StructStorage& s = r.storage;
  s = StructStorage();
  s.set_int64(0, stream_id);
  s.set_int64(1, frame_id);
  r.stream_id = stream_id;
  r.frame_id = frame_id;
  s.set_int64(2, static_cast<std::int64_t>(r.samples.size()));
  if (!r.samples.empty()) {
    s.set_pointer(3, r.sample_handles.data());
    s.set_pointer(4, r.weak.data());
    s.set_pointer(5, r.quality.data());
    s.set_pointer(21, r.good_light_and_blur.data());
    s.set_pointer(22, r.good_angles.data());
    s.set_pointer(23, r.detector_confirmed.data());
    s.set_pointer(24, r.depth_liveness_confirmed.data());
    s.set_pointer(25, r.good_face_size.data());
    s.set_pointer(28, r.age_gender_set.data());
    s.set_pointer(29, r.gender.data());
    s.set_pointer(30, r.age.data());
    s.set_pointer(31, r.age_years.data());
    s.set_pointer(32, r.emotions_set.data());
    s.set_pointer(33, r.emotions_count.data());
    s.set_pointer(34, dataOrNull(r.emotion_confidences));
    s.set_pointer(35, dataOrNull(r.emotion_ids));
    s.set_pointer(37, r.ir_liveness_confirmed.data());
    s.set_pointer(38, r.active_liveness_check.data());
    s.set_pointer(39, r.active_liveness_verdict.data());
    s.set_pointer(40, r.active_liveness_progress.data());
  }
  r.filled = true;
  return s;
}

namespace {
void packSampleAndTemplate(VideoWorker::TemplateCreatedDelivery& r) {
  StructStorage& s = r.storage;
  s = StructStorage();
  s.set_int64(0, static_cast<std::int64_t>(static_cast<std::uint32_t>(r.stream_id)));
  s.set_int64(1, static_cast<std::int64_t>(static_cast<std::uint32_t>(r.frame_id)));
  s.set_pointer(3, r.sample_handle);
  s.set_double(6, r.quality);
  s.set_pointer(7, r.template_handle);
}
}  // namespace

StructStorage VideoWorker::packTemplateCreatedData(TemplateCreatedDelivery& r) {
  packSampleAndTemplate(r);
  r.filled = true;
  return r.storage;
}

StructStorage VideoWorker::packMatchFoundData(MatchFoundDelivery& r) {
  packSampleAndTemplate(r);
  StructStorage& s = r.storage;
  s.set_int64(8, static_cast<std::int64_t>(r.person_id.size()));
  s.set_pointer(9, dataOrNull(r.person_id));
  s.set_pointer(10, dataOrNull(r.element_id));
  s.set_pointer(11, dataOrNull(r.distance));
  s.set_pointer(12, dataOrNull(r.far));
  s.set_pointer(13, dataOrNull(r.frr));
  s.set_pointer(36, dataOrNull(r.score));
  r.filled = true;
  return s;
}

StructStorage VideoWorker::packStiPersonOutdatedData(StiPersonOutdatedDelivery& r) {
  StructStorage& s = r.storage;
  s = StructStorage();
  s.set_int64(0, r.stream_id);
  s.set_int64(26, r.person_id);
  r.filled = true;
  return s;
}

StructStorage VideoWorker::packTrackingLostData(TrackingLostDelivery& r) {
  StructStorage& s = r.storage;
  s = StructStorage();
  s.set_int64(0, r.stream_id);
  s.set_pointer(3, r.sample_handle);
  s.set_pointer(7, r.template_handle);
  s.set_int64(14, r.first_frame_id);
  s.set_int64(15, r.last_frame_id);
  s.set_double(16, r.best_quality);
  s.set_int64(17, r.best_quality_frame_id);
  s.set_int64(20, r.track_id);
  s.set_int64(26, r.sti_person_id);
  s.set_int64(27, r.sti_person_id_set ? 1 : 0);
  r.filled = true;
  return s;
}

void VideoWorker::raiseCallbackErrorText(const std::string& text) {
  if (!text.empty()) throw nyx::utils::rassert::Error(0, text);
}

// ---------------------------------------------------------------------------
// Posts

void VideoWorker::postTrackingCallback(std::int32_t stream_id, std::int32_t frame_id,
                                       const std::vector<TrackingCallbackSampleData>& samples) {
  std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
  _loop->pending_calls.push_back(
      {stream_id, frame_id, [this, stream_id, frame_id, samples] { deliverTracking(stream_id, frame_id, samples); }});
}

void VideoWorker::postTemplateCreatedCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                              const std::shared_ptr<TemplateImpl>& templ, float quality) {
  std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
  _loop->pending_calls.push_back({stream_id, frame_id, [this, stream_id, frame_id, sample, quality, templ] {
                                    deliverTemplateCreated(stream_id, frame_id, sample, quality, templ);
                                  }});
}

void VideoWorker::postMatchFoundCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                         const std::shared_ptr<TemplateImpl>& templ,
                                         const std::vector<SearchResult>& search_results, float quality) {
  std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
  _loop->pending_calls.push_back(
      {stream_id, frame_id, [this, stream_id, frame_id, sample, quality, templ, search_results] {
         deliverMatchFound(stream_id, frame_id, sample, quality, templ, search_results);
       }});
}

void VideoWorker::postStiPersonOutdatedCallback(std::int32_t stream_id, std::int32_t frame_id,
                                                std::int32_t person_id) {
  std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
  _loop->pending_calls.push_back(
      {stream_id, frame_id, [this, stream_id, person_id] { deliverStiPersonOutdated(stream_id, person_id); }});
}

void VideoWorker::postTrackingLostCallback(std::int32_t stream_id, std::int32_t frame_id,
                                           const TrackingCallbackLostSampleData& data) {
  std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
  _loop->pending_calls.push_back(
      {stream_id, frame_id, [this, stream_id, data] { deliverTrackingLost(stream_id, data); }});
}

// ---------------------------------------------------------------------------
// Dispatchers
//
// Steps shared by the five kinds: check, lock the kind's list, count the
// callbacks, build and pack the record (only when someone will see it),
// keep it under the pool lock, call the trampoline, then raise what the
// application wrote into the error stream. Whatever fails is stored in the
// thread-error queue, which, like the list locks, lives in the loop state:
// after the trampoline returns nothing of the worker itself is touched, so a
// worker released from inside its callback is safe.

template <class Record, class Build, class Pack, class Call>
void VideoWorker::runDelivery(const void* kind_ptr, std::mutex& list_mutex, std::size_t n, bool has_trampoline,
                              std::mutex& pool_mutex, std::unique_ptr<Record>& kept, Build&& build, Pack&& pack,
                              Call&& call) {
  const Kind& kind = *static_cast<const Kind*>(kind_ptr);
  std::shared_ptr<CallbackLoop> loop = _loop;
  try {
    std::ostringstream error_text;
    {
      stl_wraps::WrapOStreamImpl error_stream(error_text);
      if (n > 0 || _pooling_enabled.load()) {
        if (!has_trampoline) failAssertion(kind.trampoline_text, kind.trampoline_code);
        // The record is made aside, on the heap, and owns the handles it
        // makes until it is kept: a build or pack that fails releases them.
        // It is kept in a step that cannot fail (a pointer swap), so the kept
        // place holds the previous record or this one, each whole, and a
        // record's handles are released by whoever holds it, once.
        std::unique_ptr<Record> record = std::make_unique<Record>();
        StructStorage data;
        try {
          build(*record);
          data = pack(*record);
          record->handed_out = n > 0;
          std::lock_guard<std::mutex> pool(pool_mutex);
          if (kept) releaseUnsent(*kept);
          kept.swap(record);
          if (std::is_same<Record, TrackingDelivery>::value) _tracking_kept_filled.store(true);
        } catch (...) {
          // Still this delivery's record: nothing of it reached anyone.
          record->handed_out = false;
          releaseUnsent(*record);
          throw;
        }
        // The replaced record: its handles were released above or are the
        // application's; its arrays are freed here, outside the pool lock.
        record.reset();
        if (n > 0) {
          DeliveringList delivering(&list_mutex);
          call(static_cast<void*>(static_cast<stl_wraps::WrapOStream*>(&error_stream)), &data);
        }
      }
    }
    raiseCallbackErrorText(error_text.str());
  } catch (...) {
    nyx::utils::rassert::Error e = caughtError(kind);
    std::lock_guard<std::mutex> lock(loop->thread_errors_mutex);
    loop->thread_errors.push_back(std::move(e));
  }
}

namespace {
// One callback list as its trampoline receives it. A dispatcher fills its
// lists inside its own handling: a copy that fails is stored in the kind's
// terms.
struct Lists {
  std::vector<void*> f, u;
  void fill(const std::vector<VideoWorker::CallbackEntry>& list) { VideoWorker::splitCallbacks(list, f, u); }
  std::uint64_t count() const { return f.size(); }
  std::int32_t count32() const { return static_cast<std::int32_t>(f.size()); }
  void* const* fp() const { return f.empty() ? nullptr : f.data(); }
  void* const* up() const { return u.empty() ? nullptr : u.data(); }
};
}  // namespace

#define LUMIVEX_VW_STORE_CAUGHT(kind)                                 \
  catch (...) {                                                       \
    nyx::utils::rassert::Error e = caughtError(kind);                 \
    std::lock_guard<std::mutex> lock(_loop->thread_errors_mutex);     \
    _loop->thread_errors.push_back(std::move(e));                     \
  }

void VideoWorker::deliverTracking(std::int32_t stream_id, std::int32_t frame_id,
                                  const std::vector<TrackingCallbackSampleData>& samples) {
  std::shared_ptr<CallbackLoop> loop = _loop;
  std::unique_lock<std::mutex> list_lock;
  Lists plain, u;
  bool ready = false;  // the list lock taken and the lists copied
  try {
    if (!thisVW()) failAssertion("_this_vw", kTrackingKind.this_vw_code);
    for (const TrackingCallbackSampleData& s : samples)
      if (s.sample.empty()) failAssertion("!samples[j].sample.empty()", 0x856ae3ea);
    list_lock = std::unique_lock<std::mutex>(_tracking_callbacks_mutex);
    plain.fill(_tracking_callbacks);
    u.fill(_tracking_callbacks_u);
    ready = true;
  }
  LUMIVEX_VW_STORE_CAUGHT(kTrackingKind)
  if (!ready) return;
  runDelivery(
      &kTrackingKind, _tracking_callbacks_mutex, plain.f.size() + u.f.size(), _trackingCallback != nullptr,
      _tracking_pool_mutex, _kept_tracking,
      [&](TrackingDelivery& r) {
        const std::size_t n = samples.size();
        r.samples.reserve(n);
        r.sample_handles.reserve(n);
        for (const TrackingCallbackSampleData& s : samples) {
          r.samples.push_back(s.sample);
          r.sample_handles.push_back(newSampleHandle(s.sample));
          r.quality.push_back(s.quality);
          r.weak.push_back(s.weak ? 1 : 0);
          r.good_light_and_blur.push_back(s.good_light_and_blur);
          r.good_angles.push_back(s.good_angles);
          r.good_face_size.push_back(s.good_face_size);
          r.detector_confirmed.push_back(s.detector_confirmed);
          r.depth_liveness_confirmed.push_back(s.depth_liveness_confirmed);
          r.ir_liveness_confirmed.push_back(s.ir_liveness_confirmed);
          r.active_liveness_verdict.push_back(s.active_liveness_verdict);
          r.active_liveness_check.push_back(s.active_liveness_check);
          r.active_liveness_progress.push_back(s.active_liveness_progress);
          r.age.push_back(s.age);
          r.age_years.push_back(s.age_years);
          r.gender.push_back(s.gender);
          r.age_gender_set.push_back(s.age_gender_set ? 1 : 0);
          r.emotions_set.push_back(s.emotions_set ? 1 : 0);
          // The engine's count is outside input to the arrays: at most 7.
          const std::int32_t count = s.emotions_count < 0 ? 0 : (s.emotions_count > 7 ? 7 : s.emotions_count);
          r.emotions_count.push_back(count);
          r.emotion_confidences.insert(r.emotion_confidences.end(), s.emotion_confidences,
                                       s.emotion_confidences + count);
          r.emotion_ids.insert(r.emotion_ids.end(), s.emotion_ids, s.emotion_ids + count);
        }
      },
      [&](TrackingDelivery& r) { return packTrackingData(r, stream_id, frame_id); },
      [&](void* err, StructStorage* data) {
        _trackingCallback(err, thisVW(), data, plain.count(), plain.fp(), plain.up(), u.count32(), u.fp(), u.up());
      });
}

void VideoWorker::deliverTemplateCreated(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                         float quality, const std::shared_ptr<TemplateImpl>& templ) {
  std::shared_ptr<CallbackLoop> loop = _loop;
  std::unique_lock<std::mutex> list_lock;
  Lists plain, u;
  bool ready = false;  // the list lock taken and the lists copied
  try {
    if (!thisVW()) failAssertion("_this_vw", kTemplateCreatedKind.this_vw_code);
    list_lock = std::unique_lock<std::mutex>(_template_created_callbacks_mutex);
    plain.fill(_template_created_callbacks);
    u.fill(_template_created_callbacks_u);
    ready = true;
  }
  LUMIVEX_VW_STORE_CAUGHT(kTemplateCreatedKind)
  if (!ready) return;
  runDelivery(
      &kTemplateCreatedKind, _template_created_callbacks_mutex, plain.f.size() + u.f.size(),
      _templateCreatedCallback != nullptr, _template_created_pool_mutex, _kept_template_created,
      [&](TemplateCreatedDelivery& r) {
        r.stream_id = stream_id;
        r.frame_id = frame_id;
        r.sample = sample;
        r.quality = quality;
        std::unique_ptr<apiObject> handle(newSampleHandle(sample));
        r.source_template = templ;
        r.template_handle = makeTemplateHandle(templ);
        r.sample_handle = handle.release();
      },
      [&](TemplateCreatedDelivery& r) { return packTemplateCreatedData(r); },
      [&](void* err, StructStorage* data) {
        _templateCreatedCallback(err, thisVW(), data, plain.count(), plain.fp(), plain.up(), u.count32(), u.fp(),
                                 u.up());
      });
}

void VideoWorker::deliverMatchFound(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                    float quality, const std::shared_ptr<TemplateImpl>& templ,
                                    const std::vector<SearchResult>& search_result) {
  std::shared_ptr<CallbackLoop> loop = _loop;
  std::unique_lock<std::mutex> list_lock;
  Lists plain, ext, u;
  bool ready = false;  // the list lock taken and the lists copied
  try {
    if (!thisVW()) failAssertion("_this_vw", kMatchFoundKind.this_vw_code);
    if (search_result.empty()) failAssertion("search_result.size() > 0", 0xaa0a3800);
    list_lock = std::unique_lock<std::mutex>(_match_found_callbacks_mutex);
    plain.fill(_match_found_callbacks);
    ext.fill(_match_found_callbacks_ext);
    u.fill(_match_found_callbacks_u);
    ready = true;
  }
  LUMIVEX_VW_STORE_CAUGHT(kMatchFoundKind)
  if (!ready) return;
  runDelivery(
      &kMatchFoundKind, _match_found_callbacks_mutex, plain.f.size() + ext.f.size() + u.f.size(),
      _matchFoundCallback != nullptr, _match_found_pool_mutex, _kept_match_found,
      [&](MatchFoundDelivery& r) {
        r.stream_id = stream_id;
        r.frame_id = frame_id;
        r.sample = sample;
        r.quality = quality;
        for (const SearchResult& s : search_result) {
          r.person_id.push_back(s.person_id);
          r.element_id.push_back(s.element_id);
          r.distance.push_back(static_cast<float>(s.distance));
          r.far.push_back(static_cast<float>(s.far));
          r.frr.push_back(static_cast<float>(s.frr));
          r.score.push_back(static_cast<float>(s.score));
        }
        std::unique_ptr<apiObject> handle(newSampleHandle(sample));
        r.source_template = templ;
        r.template_handle = makeTemplateHandle(templ);
        r.sample_handle = handle.release();
      },
      [&](MatchFoundDelivery& r) { return packMatchFoundData(r); },
      [&](void* err, StructStorage* data) {
        _matchFoundCallback(err, thisVW(), data, plain.count(), plain.fp(), plain.up(), ext.count(), ext.fp(),
                            ext.up(), u.count32(), u.fp(), u.up());
      });
}

void VideoWorker::deliverStiPersonOutdated(std::int32_t stream_id, std::int32_t person_id) {
  std::shared_ptr<CallbackLoop> loop = _loop;
  std::unique_lock<std::mutex> list_lock;
  Lists u;
  bool ready = false;  // the list lock taken and the lists copied
  try {
    if (!thisVW()) failAssertion("_this_vw", kStiPersonOutdatedKind.this_vw_code);
    list_lock = std::unique_lock<std::mutex>(_sti_person_outdated_callbacks_mutex);
    u.fill(_sti_person_outdated_callbacks_u);
    ready = true;
  }
  LUMIVEX_VW_STORE_CAUGHT(kStiPersonOutdatedKind)
  if (!ready) return;
  runDelivery(
      &kStiPersonOutdatedKind, _sti_person_outdated_callbacks_mutex, u.f.size(),
      _stiPersonOutdatedCallback != nullptr, _sti_person_outdated_pool_mutex, _kept_sti_person_outdated,
      [&](StiPersonOutdatedDelivery& r) {
        r.stream_id = stream_id;
        r.person_id = person_id;
      },
      [&](StiPersonOutdatedDelivery& r) { return packStiPersonOutdatedData(r); },
      [&](void* err, StructStorage* data) {
        _stiPersonOutdatedCallback(err, thisVW(), data, u.count32(), u.fp(), u.up());
      });
}

void VideoWorker::deliverTrackingLost(std::int32_t stream_id, const TrackingCallbackLostSampleData& data_in) {
  std::shared_ptr<CallbackLoop> loop = _loop;
  std::unique_lock<std::mutex> list_lock;
  Lists plain, u;
  bool ready = false;  // the list lock taken and the lists copied
  try {
    if (!thisVW()) failAssertion("_this_vw", kTrackingLostKind.this_vw_code);
    list_lock = std::unique_lock<std::mutex>(_tracking_lost_callbacks_mutex);
    plain.fill(_tracking_lost_callbacks);
    u.fill(_tracking_lost_callbacks_u);
    ready = true;
  }
  LUMIVEX_VW_STORE_CAUGHT(kTrackingLostKind)
  if (!ready) return;
  runDelivery(
      &kTrackingLostKind, _tracking_lost_callbacks_mutex, plain.f.size() + u.f.size(),
      _trackingLostCallback != nullptr, _tracking_lost_pool_mutex, _kept_tracking_lost,
      [&](TrackingLostDelivery& r) {
        r.stream_id = stream_id;
        r.track_id = data_in.track_id;
        r.first_frame_id = data_in.first_frame_id;
        r.last_frame_id = data_in.last_frame_id;
        r.best_quality = data_in.best_quality;
        r.best_quality_frame_id = data_in.best_quality_frame_id;
        r.best_quality_sample = data_in.best_quality_sample;
        r.sti_person_id_set = data_in.sti_person_id_set;
        r.sti_person_id = data_in.sti_person_id;
        std::unique_ptr<apiObject> handle;
        if (!data_in.best_quality_sample.empty()) handle.reset(newSampleHandle(data_in.best_quality_sample));
        r.source_template = data_in.best_quality_template;
        if (data_in.best_quality_template) r.template_handle = makeTemplateHandle(data_in.best_quality_template);
        r.sample_handle = handle.release();
      },
      [&](TrackingLostDelivery& r) { return packTrackingLostData(r); },
      [&](void* err, StructStorage* data) {
        _trackingLostCallback(err, thisVW(), data, plain.count(), plain.fp(), plain.up(), u.count32(), u.fp(),
                              u.up());
      });
}

#undef LUMIVEX_VW_STORE_CAUGHT

// ---------------------------------------------------------------------------
// Pulling

// A pull inside poolTrackResults, counted from its first to its last touch
// of the worker; the release waits until none is left. The gate is held
// through the loop state, which outlives the worker: the last pull wakes the
// release under the gate's lock and touches nothing of the worker after it.
class VideoWorker::PullInside {
 public:
  explicit PullInside(std::shared_ptr<CallbackLoop> loop) : loop_(std::move(loop)) {
    std::lock_guard<std::mutex> gate(loop_->pull_gate_mutex);
    ++loop_->pulls_inside;
  }
  ~PullInside() {
    std::lock_guard<std::mutex> gate(loop_->pull_gate_mutex);
    if (--loop_->pulls_inside == 0 && loop_->pulls_released) loop_->pull_gate.notify_all();
  }
  PullInside(const PullInside&) = delete;
  PullInside& operator=(const PullInside&) = delete;

 private:
  std::shared_ptr<CallbackLoop> loop_;
};

void VideoWorker::releasePulls() {
  CallbackLoop& loop = *_loop;
  std::unique_lock<std::mutex> gate(loop.pull_gate_mutex);
  loop.pulls_released = true;
  loop.pull_gate.notify_all();
  loop.pull_gate.wait(gate, [&] { return loop.pulls_inside == 0; });
}

StructStorage* VideoWorker::poolTrackResults(std::int32_t timeout_ms, apiException** out_exception) {
  const PullInside inside(_loop);
  _pooling_enabled.store(true);
  if (out_exception == nullptr) return nullptr;
  StructStorage* result = nullptr;
  wrapApiCall<int>(out_exception, kPoolTrackResults, [&]() -> int {
    CallbackLoop& loop = *_loop;
    {
      // Only the callback thread delivers the tracking result waited for: a
      // pull on it (from inside a callback) would wait for itself, so it
      // waits as if its time had run out, not at all. The wait sleeps on the
      // gate, which the release wakes.
      std::unique_lock<std::mutex> gate(loop.pull_gate_mutex);
      if (!loop.pulls_released && !_tracking_kept_filled.load() && (timeout_ms >= 0 || timeout_ms == -1) &&
          !onCallbackThread()) {
        // Counted while it waits, and told to whoever watches the gate (a
        // test that must know a pull waits).
        ++loop.pulls_waiting;
        loop.pull_gate.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!_tracking_kept_filled.load() && !loop.pulls_released) {
          const auto now = std::chrono::steady_clock::now();
          if (timeout_ms != -1 && now >= deadline) break;
          auto step = std::chrono::steady_clock::duration(std::chrono::milliseconds(50));
          if (timeout_ms != -1 && deadline - now < step) step = deadline - now;
          loop.pull_gate.wait_for(gate, step);
        }
        --loop.pulls_waiting;
      }
      // The worker is being released: what the pull would copy is going, and
      // the result cannot be read once the release returns, so nothing is
      // copied and no handle is made; the result is returned as it stands.
      if (loop.pulls_released) {
        result = &_pull_result;
        return 0;
      }
    }
    // Pulls take turns: the copies and the result are the worker's, one set
    // for all callers. Taken after the wait, which holds the gate alone.
    std::lock_guard<std::mutex> pull(_pull_mutex);
    // Every record of the pull is made first, aside, on the heap, owning the
    // handles it makes; a part that fails releases what the pull made, and
    // the records the application reads change only when every part has
    // succeeded, in a hand-out that cannot fail.
    std::unique_ptr<TrackingDelivery> tracking;
    std::unique_ptr<MatchFoundDelivery> match_found;
    std::unique_ptr<StiPersonOutdatedDelivery> sti_person_outdated;
    std::unique_ptr<TemplateCreatedDelivery> template_created;
    std::unique_ptr<TrackingLostDelivery> tracking_lost;
    // One kind's copy, under the kind's pool lock: without the kept record's
    // handles, then with handles of its own, then packed. A copy on the heap
    // keeps its address, so its storage's pointers stay valid when handed out.
    auto pullKind = [](std::mutex& pool_mutex, const auto& kept, auto& copy, auto&& make_handles) {
      std::lock_guard<std::mutex> pool(pool_mutex);
      if (!kept || !kept->filled) return;
      copy = copyWithoutHandles(*kept);
      make_handles(*kept, *copy);
    };
    auto sampleAndTemplate = [this](const auto& kept, const RawSample& kept_sample, auto& copy) {
      if (kept.template_handle != nullptr) copy.template_handle = makeTemplateHandle(kept.source_template);
      if (kept.sample_handle != nullptr) copy.sample_handle = newSampleHandle(kept_sample);
    };
    // The handles this pull made, released when they are not handed out.
    auto releaseMade = [&]() noexcept {
      releaseUnsent(tracking);
      releaseUnsent(match_found);
      releaseUnsent(template_created);
      releaseUnsent(tracking_lost);
    };
    StructStorage next_result;
    try {
      pullKind(_tracking_pool_mutex, _kept_tracking, tracking, [](const TrackingDelivery&, TrackingDelivery& r) {
        for (std::size_t i = 0; i < r.samples.size(); ++i) r.sample_handles[i] = newSampleHandle(r.samples[i]);
        packTrackingData(r, r.stream_id, r.frame_id);
      });
      pullKind(_match_found_pool_mutex, _kept_match_found, match_found,
               [&](const MatchFoundDelivery& kept, MatchFoundDelivery& r) {
                 sampleAndTemplate(kept, kept.sample, r);
                 packMatchFoundData(r);
               });
      pullKind(_sti_person_outdated_pool_mutex, _kept_sti_person_outdated, sti_person_outdated,
               [](const StiPersonOutdatedDelivery&, StiPersonOutdatedDelivery& r) { packStiPersonOutdatedData(r); });
      pullKind(_template_created_pool_mutex, _kept_template_created, template_created,
               [&](const TemplateCreatedDelivery& kept, TemplateCreatedDelivery& r) {
                 sampleAndTemplate(kept, kept.sample, r);
                 packTemplateCreatedData(r);
               });
      pullKind(_tracking_lost_pool_mutex, _kept_tracking_lost, tracking_lost,
               [&](const TrackingLostDelivery& kept, TrackingLostDelivery& r) {
                 sampleAndTemplate(kept, kept.best_quality_sample, r);
                 packTrackingLostData(r);
               });
      // The result as it will read: the new copies where there are any, the
      // earlier copies elsewhere.
      next_result = _pull_result;
      auto point = [&](const auto& copy, std::int32_t field) {
        if (copy) next_result.set_pointer(field, &copy->storage);
      };
      point(tracking, LUMIVEX_VW_PULLED_TRACKING);
      point(template_created, LUMIVEX_VW_PULLED_TEMPLATE_CREATED);
      point(match_found, LUMIVEX_VW_PULLED_MATCH_FOUND);
      point(tracking_lost, LUMIVEX_VW_PULLED_TRACKING_LOST);
      point(sti_person_outdated, LUMIVEX_VW_PULLED_STI_PERSON_OUTDATED);
    } catch (...) {
      releaseMade();
      throw;
    }
    // The hand-out: the handles go to the application with the result. The
    // replaced copies end with this call; their handles are the
    // application's, their arrays are freed.
    static_assert(std::is_nothrow_copy_assignable<StructStorage>::value, "the hand-out cannot fail");
    auto handOut = [](auto& copy, auto& pulled) noexcept {
      if (!copy) return;
      copy->handed_out = true;
      pulled.swap(copy);
    };
    // The release may have begun while the copies were made: this pull was
    // inside before it (it did not wait, or a tracking result woke it), and
    // the release waits for it to leave. Its result could not be read once
    // the release returns, so it hands nothing out: it releases the handles
    // it made and returns as a pull the release ended does. The release is
    // looked at under the gate, held through the hand-out, so a release that
    // begins later finds the hand-out done.
    bool released;
    {
      std::lock_guard<std::mutex> gate(loop.pull_gate_mutex);
      released = loop.pulls_released;
      if (!released) {
        handOut(tracking, _pulled_tracking);
        handOut(match_found, _pulled_match_found);
        handOut(sti_person_outdated, _pulled_sti_person_outdated);
        handOut(template_created, _pulled_template_created);
        handOut(tracking_lost, _pulled_tracking_lost);
        _pull_result = next_result;
      }
    }
    if (released) releaseMade();
    result = &_pull_result;
    return 0;
  });
  return result;
}

}  // namespace lumivex
}  // namespace zorb
