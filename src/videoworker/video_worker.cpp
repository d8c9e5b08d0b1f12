/*
 * Base of every video-worker engine: it builds the engine through a swappable factory, wraps each
 * object-interface operation so that failures go to out_exception instead of being thrown, and
 * runs a callback thread that executes calls queued by engine threads. Engine threads post calls
 * with postCall into the loop's pending queue. callbackThreadFunc swaps the whole queue out in
 * batches and runs each call, storing any failure in the loop's error queue. checkExceptions later
 * rethrows those errors one at a time to the application. Every mutable piece the thread touches
 * lives in the shared CallbackLoop, so a detached thread can still finish with it after the worker
 * is gone.
 */
#include "videoworker/video_worker.hpp"
#include "videoworker/video_worker_wrap_codes.hpp"

#include "estimators/config_data_root.hpp"

#include <chrono>
#include <climits>

#include <opencv2/core.hpp>

#include "utils/config_file.hpp"
#include "utils/image_transforms.hpp"

namespace zorb {
namespace lumivex {

namespace {

using namespace video_worker_wrap;  // the operations' wrap codes

// A queued call that failed outside its dispatcher's own handling.
constexpr std::uint32_t kCallbackThread = 0x3c1d9e47;
// Prefix put before the caught exception's text when a queued call fails.
constexpr const char* kCallbackThreadContext = "Error in VideoWorker::callbackThreadFunc: ";

// The wrapping rule; a null out_exception does nothing and returns the value
// on failure.
template <class R, class Work>
R vwCall(apiException** out_exception, std::uint32_t wrap_code, R on_failure, Work&& work) {
  // Without an exception slot nothing can be reported, so the work is not run at all.
  if (out_exception == nullptr) return on_failure;
  // The flag, not wrapApiCall's return value, decides the result: if work throws before clearing
  // it, on_failure is returned.
  bool failed = true;
  R result = wrapApiCall<R>(out_exception, wrap_code, [&]() -> R {
    R r = work();
    failed = false;
    return r;
  });
  return failed ? on_failure : result;
}

// Void form of vwCall: the int lambda only satisfies wrapApiCall's return type.
template <class Work>
void vwCallVoid(apiException** out_exception, std::uint32_t wrap_code, Work&& work) {
  // As in vwCall, a null slot means the work is skipped.
  if (out_exception == nullptr) return;
  wrapApiCall<int>(out_exception, wrap_code, [&]() -> int {
    work();
    return 0;
  });
}

// Function-local static, so the mutex exists on first use from setEngineFactory or create.
std::mutex& engineFactoryMutex() {
  static std::mutex m;
  return m;
}

// Process-wide factory; in this file it is read and written only under engineFactoryMutex.
VideoWorker::EngineFactory& engineFactory() {
  static VideoWorker::EngineFactory factory;
  return factory;
}

}  // namespace

// Replaces the factory under the lock and returns the old one, so a caller can restore it. An
// empty factory is accepted; create then fails with 0x6b1e0c57.
VideoWorker::EngineFactory VideoWorker::setEngineFactory(EngineFactory factory) {
  std::lock_guard<std::mutex> lock(engineFactoryMutex());
  EngineFactory previous = std::move(engineFactory());
  engineFactory() = std::move(factory);
  return previous;
}

VideoWorker* VideoWorker::create(const VideoWorkerArgs& args) {
  const char* video_worker_ini_file = args.video_worker_ini_file;
  const char* recognizer_ini_file = args.recognizer_ini_file;
  NYX_ASSERT_TD(video_worker_ini_file != nullptr, "video_worker_ini_file != __null", 0x55a46f96,
                "error creating VideoWorker: got NULL instead of video_worker file path ");
  NYX_ASSERT_TD(recognizer_ini_file != nullptr, "recognizer_ini_file != __null", 0x6c894785,
                "error creating VideoWorker: got NULL instead of recognizer file path ");
  // Both ini files must resolve to the same data root; this root becomes the engine's sdk_path.
  const std::string sdk_path = configDataRoot(video_worker_ini_file);
  const std::string sdk_path2 = configDataRoot(recognizer_ini_file);
  NYX_ASSERT_D(sdk_path == sdk_path2, 0x9684a171,
               "error creating VideoWorker: config files are from different sdk directories ");
  // A file that does not parse is a file that did not open; the message
  // says why.
  cv::FileStorage vw_file_storage;
  // The returned text explains a failed open and is used only in the assertion message.
  const std::string why_not = nyx::utils::openConfigFile(vw_file_storage, video_worker_ini_file);
  NYX_ASSERT_D(vw_file_storage.isOpened(), 0xfdce632b,
               "error creating VideoWorker: ini file '" << video_worker_ini_file
                                                         << "' not opened. System error description: " << why_not
                                                         << " ");
  std::string impl_name;
  const cv::FileNode name_node = vw_file_storage.root()["video_worker_impl_name"];
  // A missing or non-string key leaves impl_name empty, which the check below rejects.
  if (name_node.isString()) impl_name = static_cast<std::string>(name_node);
  // The overrides wrap vw_file_storage, and the engine receives &config, the address of this
  // local. The engine may use it only during the factory call, because both the config and the
  // storage end when create returns.
  const nyx::utils::OverridableConfig config(&vw_file_storage, args.video_worker_overrides.count,
                                             args.video_worker_overrides.keys, args.video_worker_overrides.values);
  if (impl_name != "korrin_video_worker")
    throw nyx::utils::rassert::Error(
        0x628918ef, "Error 'error creating VideoWorker: wrong video_worker_impl_name', error code: 0x628918ef.");
  EngineFactory factory;
  {
    // The factory is copied under the lock and called outside it, so the lock is not held while
    // the engine is built.
    std::lock_guard<std::mutex> lock(engineFactoryMutex());
    factory = engineFactory();
  }
  if (!factory)
    throw nyx::utils::rassert::Error(
        0x6b1e0c57, "Error 'the video worker engine is not available in this build', error code: 0x6b1e0c57.");
  const EngineArgs engine_args{args.tracking_callback,
                               args.template_created_callback,
                               args.match_found_callback,
                               args.tracking_lost_callback,
                               args.sti_person_outdated_callback,
                               &config,
                               args.short_time_identification_distance_threshold,
                               args.short_time_identification_outdate_time_seconds,
                               recognizer_ini_file,
                               args.recognizer_overrides,
                               sdk_path,
                               args.streams_count,
                               args.processing_threads_count,
                               args.matching_threads_count,
                               args.short_time_identification_enabled,
                               args.age_gender_threads_count,
                               args.emotions_threads_count};
  // Any exception from the factory propagates out of create unchanged.
  VideoWorker* worker = factory(engine_args);
  // The storage is released only after the factory has returned, because config reads through it.
  vw_file_storage.release();
  return worker;
}

// The application passes the trampolines as untyped pointers; here they are cast to their typed
// forms.
VideoWorker::VideoWorker(const void* tracking_callback, const void* template_created_callback,
                         const void* match_found_callback, const void* tracking_lost_callback,
                         const void* sti_person_outdated_callback)
    : _trackingCallback(reinterpret_cast<lumivex_vw_trampoline>(const_cast<void*>(tracking_callback))),
      _templateCreatedCallback(reinterpret_cast<lumivex_vw_trampoline>(const_cast<void*>(template_created_callback))),
      _matchFoundCallback(reinterpret_cast<lumivex_vw_match_found_trampoline>(const_cast<void*>(match_found_callback))),
      _trackingLostCallback(reinterpret_cast<lumivex_vw_trampoline>(const_cast<void*>(tracking_lost_callback))),
      _stiPersonOutdatedCallback(reinterpret_cast<lumivex_vw_sti_person_outdated_trampoline>(
          const_cast<void*>(sti_person_outdated_callback))) {
  // Four trampolines are required. The STI one may be null, and only addStiPersonOutdatedCallbackU
  // checks it.
  NYX_ASSERT(_trackingCallback, 0x9a50692a);
  NYX_ASSERT(_templateCreatedCallback, 0xa32b4bef);
  NYX_ASSERT(_matchFoundCallback, 0x2a314fd1);
  NYX_ASSERT(_trackingLostCallback, 0xa54cb09f);
  // The thread receives its own copy of the _loop shared_ptr. This keeps the loop state alive even
  // if the thread is detached and outlives the worker.
  _loop->stop_flag.store(false);
  _callback_thread = std::thread(&VideoWorker::callbackThreadFunc, _loop);
}

VideoWorker::~VideoWorker() {
  // The order matters: pulls leave first, then the callback thread stops, and only then are kept
  // handles deleted, so that no delivery or pull can still reach them.
  releasePulls();
  stopCallbackThread();
  // Handles of kept records that never reached the application.
  auto release = [](apiObject*& h) {
    delete h;
    h = nullptr;
  };
  // A handle that was handed out belongs to the application. Only handles that never left are
  // deleted here.
  if (_kept_tracking && !_kept_tracking->handed_out)
    for (apiObject*& h : _kept_tracking->sample_handles) release(h);
  // MatchFoundDelivery derives from TemplateCreatedDelivery, so both kept records share one
  // release path through the base.
  for (TemplateCreatedDelivery* r : {static_cast<TemplateCreatedDelivery*>(_kept_template_created.get()),
                                     static_cast<TemplateCreatedDelivery*>(_kept_match_found.get())}) {
    if (r == nullptr || r->handed_out) continue;
    release(r->sample_handle);
    release(r->template_handle);
  }
  if (_kept_tracking_lost && !_kept_tracking_lost->handed_out) {
    release(_kept_tracking_lost->sample_handle);
    release(_kept_tracking_lost->template_handle);
  }
}

// _stopped under _stop_mutex makes repeated or concurrent calls return after the first.
void VideoWorker::stopCallbackThread() {
  std::lock_guard<std::mutex> lock(_stop_mutex);
  if (_stopped) return;
  _stopped = true;
  // The flag is set before the join. The thread checks it at each loop turn and before each call
  // of a batch, so the rest of a running batch is skipped.
  _loop->stop_flag.store(true);
  if (!_callback_thread.joinable()) return;
  // A worker released from inside a callback would otherwise be joining its own thread.
  if (_callback_thread.get_id() == std::this_thread::get_id()) {
    // Released from inside one of its own callbacks: the thread cannot be
    // joined from itself. It ends on its own after the running call, keeping
    // the loop state alive through its shared reference.
    _callback_thread.detach();
  } else {
    _callback_thread.join();
  }
}

namespace {
// The loop whose callback thread this is, if any.
thread_local const void* t_callback_loop = nullptr;

// A call is dropped when it belongs to a reset stream and its frame came before the threshold.
// Example: with drops {(2,10)}, stream 2 frame 9 is dropped, while stream 2 frame 10 and stream 3
// frame 5 are kept.
bool droppedByReset(const std::vector<std::pair<std::int32_t, std::int32_t>>& drops,
                    const VideoWorker::PendingCallback& call) {
  for (const auto& d : drops)
    if (call.stream_id == d.first && call.frame_id < d.second) return true;
  return false;
}
}  // namespace

// The thread-local pointer is set only by callbackThreadFunc, so this is true only on this
// worker's own callback thread.
bool VideoWorker::onCallbackThread() const { return t_callback_loop == _loop.get(); }

void VideoWorker::callbackThreadFunc(std::shared_ptr<CallbackLoop> loop) {
  // Marks the thread so that dropStreamCallbacks, called from inside a callback, can tell that it
  // must not wait for the dispatch lock.
  t_callback_loop = loop.get();
  for (;;) {
    if (loop->stop_flag.load()) return;
    std::vector<PendingCallback> batch;
    bool ran = false;
    try {
      // The gate is taken before dispatch and released right after. A dropStreamCallbacks waiting
      // for dispatch while holding the gate therefore stops this thread from re-taking dispatch
      // for its next batch first.
      std::unique_lock<std::mutex> gate(loop->dispatch_gate_mutex);
      std::unique_lock<std::mutex> dispatch(loop->dispatch_mutex);
      gate.unlock();
      {
        std::lock_guard<std::mutex> pending(loop->pending_calls_mutex);
        // The whole queue is swapped out under the short pending lock, so posters are not blocked
        // while the calls run.
        batch.swap(loop->pending_calls);
      }
      if (!batch.empty()) {
        ran = true;
        // Drops apply to one batch only; those of an earlier batch were already applied to the
        // queue.
        loop->batch_drops.clear();
        for (PendingCallback& call : batch) {
          // A worker released from inside a call: the rest stays unrun.
          if (loop->stop_flag.load()) break;
          // A stream reset by an earlier call of this batch: its calls of
          // frames added before the reset are left out, as in the queue.
          if (droppedByReset(loop->batch_drops, call)) continue;
          // Each call on its own: one that fails does not cost the others.
          try {
            // The call runs with dispatch held and without the pending lock, so it may post new
            // calls, which join the next batch.
            call.call();
          } catch (...) {
            // Rethrowing the current exception sorts it by type. A rassert error keeps its own
            // nonzero code; any other failure gets kCallbackThread.
            nyx::utils::rassert::Error stored(0, "");
            try {
              throw;
            } catch (const nyx::utils::rassert::Error& e) {
              stored = nyx::utils::rassert::Error(e.code != 0 ? e.code : kCallbackThread,
                                                  std::string(kCallbackThreadContext) + e.what());
            } catch (const std::exception& e) {
              stored = nyx::utils::rassert::Error(kCallbackThread, std::string(kCallbackThreadContext) + e.what());
            } catch (...) {
              stored = nyx::utils::rassert::Error(kCallbackThread, "Error ... in VideoWorker::callbackThreadFunc");
            }
            // Errors queue in order of failure; checkExceptions hands them out oldest first.
            std::lock_guard<std::mutex> errors(loop->thread_errors_mutex);
            loop->thread_errors.push_back(std::move(stored));
          }
        }
      }
      batch.clear();
      // Cleared again so that drops recorded by this batch's last calls do not leak into the next
      // batch.
      loop->batch_drops.clear();
    } catch (...) {
      // A failed lock: the rest of the batch is dropped.
      batch.clear();
    }
    // The 10 ms pause happens only when no batch ran. A queue that keeps filling is drained back
    // to back.
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The stream and frame ids are kept only so that dropStreamCallbacks and batch_drops can filter
// the call later.
void VideoWorker::postCall(std::int32_t stream_id, std::int32_t frame_id, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
  _loop->pending_calls.push_back({stream_id, frame_id, std::move(call)});
}

void VideoWorker::dropStreamCallbacks(std::int32_t stream_id, std::int32_t frame_id_threshold) {
  // On the callback thread (a reset from inside a callback) the running
  // batch is this thread's own: waiting for it would never end. The queue is
  // filtered here and the rest of the running batch as its calls come up.
  const bool on_callback_thread = onCallbackThread();
  // The locks are deferred because they are taken only off the callback thread.
  std::unique_lock<std::mutex> gate(_loop->dispatch_gate_mutex, std::defer_lock);
  std::unique_lock<std::mutex> dispatch(_loop->dispatch_mutex, std::defer_lock);
  if (on_callback_thread) {
    // On the callback thread, the calls left in the running batch are filtered by
    // callbackThreadFunc through batch_drops.
    _loop->batch_drops.emplace_back(stream_id, frame_id_threshold);
  } else {
    // Same order as the callback thread, gate then dispatch. This waits for any running batch to
    // finish, so none of its calls for the reset stream run after this returns.
    gate.lock();
    dispatch.lock();
  }
  std::lock_guard<std::mutex> pending(_loop->pending_calls_mutex);
  // Keeps every call except the stream's calls with frame_id below the threshold. Example: stream
  // 2 with threshold 10 and queued frames 8, 9, 10, 11 keeps 10 and 11.
  std::vector<PendingCallback> kept;
  for (PendingCallback& c : _loop->pending_calls)
    if (!(c.stream_id == stream_id && c.frame_id < frame_id_threshold)) kept.push_back(std::move(c));
  _loop->pending_calls.swap(kept);
}

// Appends under the error lock; checkExceptions pops from the front, so errors come out first in,
// first out.
void VideoWorker::pushThreadError(const nyx::utils::rassert::Error& error) {
  std::lock_guard<std::mutex> lock(_loop->thread_errors_mutex);
  _loop->thread_errors.push_back(error);
}

// A nonzero code from the caught error wins, and code is used only when it is zero. The context is
// put in front of the caught text.
void VideoWorker::storeThreadError(const nyx::utils::rassert::Error& caught, std::uint32_t code,
                                   const std::string& context) {
  pushThreadError(nyx::utils::rassert::Error(caught.code != 0 ? caught.code : code, context + caught.what()));
}

// A standard exception carries no code, so the given one is always used.
void VideoWorker::storeThreadStdException(const std::exception& caught, std::uint32_t code,
                                          const std::string& context) {
  pushThreadError(nyx::utils::rassert::Error(code, context + caught.what()));
}

void VideoWorker::storeThreadUnknownException(std::uint32_t code, const std::string& context) {
  pushThreadError(nyx::utils::rassert::Error(code, context));
}

// Each call reports at most one error, the oldest. The lock is released before the throw, and
// vwCallVoid then stores the error in out_exception. With an empty queue nothing is stored.
void VideoWorker::checkExceptions(apiException** out_exception) {
  vwCallVoid(out_exception, kCheckExceptions, [&] {
    std::unique_lock<std::mutex> lock(_loop->thread_errors_mutex);
    if (_loop->thread_errors.empty()) return;
    const nyx::utils::rassert::Error oldest = _loop->thread_errors.front();
    _loop->thread_errors.pop_front();
    lock.unlock();
    throw oldest;
  });
}

std::int32_t VideoWorker::addCallback(const void* callback, void* user_data, std::mutex& lock,
                                      std::vector<CallbackEntry>& list) {
  // A delivery holds this same list lock, and the lock_guard below would take it again on the same
  // thread.
  NYX_ASSERT_D(!isDeliveringWith(lock), 0x5d1c7e02, "a callback cannot add or remove callbacks of its own kind ");
  std::lock_guard<std::mutex> guard(lock);
  // Atomic increment by compare-and-swap. On failure, compare_exchange_weak reloads current and
  // the loop retries. Ids are shared by all callback kinds and start at 1: a counter of 0 gives id
  // 1.
  std::int32_t current = _callback_id_counter.load(std::memory_order_acquire);
  for (;;) {
    // This check stops the counter before it passes INT32_MAX, so ids never wrap.
    NYX_ASSERT_D(current < INT32_MAX, 0x3118a89b, "no callback id left ");
    if (_callback_id_counter.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) break;
  }
  const std::int32_t id = current + 1;
  list.push_back({callback, user_data, id});
  return id;
}

// An id may sit in any list of one kind, for example the plain or the U tracking list, so all
// given lists are searched.
void VideoWorker::removeCallback(std::int32_t id, std::mutex& lock,
                                 std::initializer_list<std::vector<CallbackEntry>*> lists) {
  NYX_ASSERT_D(!isDeliveringWith(lock), 0x5d1c7e02, "a callback cannot add or remove callbacks of its own kind ");
  std::lock_guard<std::mutex> guard(lock);
  int found_n = -1;
  long long found_j = -1;
  int n = 0;
  for (std::vector<CallbackEntry>* list : lists) {
    for (std::size_t j = 0; j < list->size(); ++j) {
      if ((*list)[j].id != id) continue;
      // Ids must be unique across the searched lists; a second match is an assertion failure.
      NYX_ASSERT(found_n == -1, 0x8bc193d7);
      found_n = n;
      found_j = static_cast<long long>(j);
    }
    ++n;
  }
  // An unknown id fails here without changing any list.
  NYX_ASSERT_D(found_n >= 0 && found_j >= 0, 0x94674f71, "VideoWorker::removeCallback got wrong callback_id ");
  // found_n is the position of the matching list in the initializer list.
  std::vector<CallbackEntry>* list = *(lists.begin() + found_n);
  list->erase(list->begin() + found_j);
}

// Produces two parallel arrays in registration order; index i in both describes the same entry.
void VideoWorker::splitCallbacks(const std::vector<CallbackEntry>& list, std::vector<void*>& callbacks,
                                 std::vector<void*>& user_data) {
  callbacks.resize(list.size());
  user_data.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    callbacks[i] = const_cast<void*>(list[i].callback);
    user_data[i] = list[i].user_data;
  }
}

void VideoWorker::setThisVW(void* this_vw, apiException** out_exception) {
  vwCallVoid(out_exception, kSetThisVW, [&] {
    // The worker's pointer can be set once only; a second call fails here. A null pointer is
    // rejected next.
    NYX_ASSERT_T(!_this_vw.load(std::memory_order_acquire), "!_this_vw", 0x1a6c4fb1);
    NYX_ASSERT(this_vw, 0x6a3d4b59);
    void* expected = nullptr;
    // Set once: a racing second call sees the first one's pointer.
    if (!_this_vw.compare_exchange_strong(expected, this_vw, std::memory_order_acq_rel))
      NYX_ASSERT_T(!_this_vw.load(std::memory_order_acquire), "!_this_vw", 0x1a6c4fb1);
  });
}

void VideoWorker::getMethodName(stl_wraps::WrapOStream* stream, apiException** out_exception) {
  vwCallVoid(out_exception, kGetMethodName, [&] {
    // The name is written as raw bytes with its length; no terminator is added.
    NYX_ASSERT(stream, 0xd3d44e52);
    const std::string name = getMethodName();
    stream->write(name.data(), name.size());
  });
}

std::int32_t VideoWorker::getStreamsCount(apiException** out_exception) {
  // -1 is returned on failure.
  return vwCall<std::int32_t>(out_exception, kGetStreamsCount, -1, [&] { return getStreamsCount(); });
}

std::int32_t VideoWorker::getTrackingConveyorSize(std::int32_t stream_id, apiException** out_exception) {
  // -1 is returned on failure, for example for a bad stream id rejected by the engine.
  return vwCall<std::int32_t>(out_exception, kGetTrackingConveyorSize, -1,
                              [&] { return getTrackingConveyorSize(stream_id); });
}

void VideoWorker::resetTrackerOnStream(std::int32_t stream_id, apiException** out_exception) {
  vwCallVoid(out_exception, kResetTrackerOnStream, [&] { resetTrackerOnStream(stream_id); });
}

void VideoWorker::toggleProcessing(std::int32_t stream_id, std::int32_t mode, apiException** out_exception) {
  vwCallVoid(out_exception, kToggleProcessing, [&] { toggleProcessing(stream_id, mode); });
}

void VideoWorker::setDatabase(std::int32_t acceleration, std::int32_t elements_count,
                              const std::uint64_t* element_ids, const std::uint64_t* person_ids,
                              const TemplateImpl* const* templates, const float* distance_thresholds,
                              apiException** out_exception) {
  vwCallVoid(out_exception, kSetDatabase, [&] {
    setDatabase(acceleration, elements_count, element_ids, person_ids, templates, distance_thresholds);
  });
}

void VideoWorker::setParameter(const char* param_name, double value, apiException** out_exception) {
  vwCallVoid(out_exception, kSetParameter, [&] {
    NYX_ASSERT_D(param_name, 0x812e44db, "parameter name cannot be empty ");
    setParameter(std::string(param_name), value);
  });
}

std::int32_t VideoWorker::addVideoFrame(const void* data, std::int32_t image_width, std::int32_t image_height,
                                        std::int32_t format, bool with_crop, std::int32_t offset_x,
                                        std::int32_t offset_y, std::int32_t data_width, std::int32_t data_height,
                                        std::int32_t stream_id, std::uint64_t timestamp_microsec,
                                        apiException** out_exception) {
  // On any failure -1 is returned, and nothing reaches the engine.
  return vwCall<std::int32_t>(out_exception, kAddVideoFrame, -1, [&] {
    imaget::ImagePtr image;
    {
      // The view lives only in this block. Only the image made from it by cloneImage is handed to
      // the engine.
      const imaget::ImagePtr view =
          imaget::makeImageFromRawData(data, image_width, image_height, format, with_crop, offset_x, offset_y,
                                       data_width, data_height, _need_stable_results, "VideoWorker::addVideoFrame");
      image = imaget::cloneImage(view);
    }
    const int fmt = image->original_format;
    // The format is checked after construction, on the image's original_format. Only RGB, BGR,
    // NV21 and NV12 are accepted.
    NYX_ASSERT_TD(fmt == irawimage::FORMAT_RGB || fmt == irawimage::FORMAT_BGR || fmt == irawimage::FORMAT_YUV_NV21 ||
                      fmt == irawimage::FORMAT_YUV_NV12,
                  "format == irawimage::FORMAT_RGB || format == irawimage::FORMAT_BGR || format == "
                  "irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12",
                  0xa0556b37,
                  "VideoWorker::addVideoFrame: got wrong format from given IRawImage (only RGB, BGR, YUV nv21 and "
                  "YUV nv12 supported) ");
    return addVideoFrame(image, stream_id, timestamp_microsec);
  });
}

void VideoWorker::addDepthFrame(std::int32_t depth_map_rows, std::int32_t depth_map_cols,
                                float depth_map_2_image_offset_x, float depth_map_2_image_offset_y,
                                float depth_map_2_image_scale_x, float depth_map_2_image_scale_y, float horizontal_fov,
                                float vertical_fov, float depth_unit_in_millimeters, const std::uint16_t* depth_data,
                                std::int32_t depth_data_stride_in_bytes, std::int32_t stream_id,
                                std::uint64_t timestamp_microsec, apiException** out_exception) {
  vwCallVoid(out_exception, kAddDepthFrame, [&] {
    // The fields are copied as given into the record; depth_data stays a pointer to the caller's
    // buffer.
    DepthMapRecord r;
    r.depth_map_rows = depth_map_rows;
    r.depth_map_cols = depth_map_cols;
    r.depth_map_2_image_offset_x = depth_map_2_image_offset_x;
    r.depth_map_2_image_offset_y = depth_map_2_image_offset_y;
    r.depth_map_2_image_scale_x = depth_map_2_image_scale_x;
    r.depth_map_2_image_scale_y = depth_map_2_image_scale_y;
    r.horizontal_fov = horizontal_fov;
    r.vertical_fov = vertical_fov;
    r.depth_unit_in_millimeters = depth_unit_in_millimeters;
    r.depth_data = depth_data;
    r.depth_data_stride_in_bytes = depth_data_stride_in_bytes;
    addDepthFrame(r, stream_id, timestamp_microsec);
  });
}

void VideoWorker::addIRFrame(std::int32_t ir_frame_rows, std::int32_t ir_frame_cols, const float* ir_frame_params,
                             const std::uint16_t* ir_frame_data, std::int32_t ir_data_stride_in_bytes,
                             std::int32_t stream_id, std::uint64_t timestamp_microsec, apiException** out_exception) {
  vwCallVoid(out_exception, kAddIRFrame, [&] {
    IRFrameRecord r;
    r.ir_frame_rows = ir_frame_rows;
    r.ir_frame_cols = ir_frame_cols;
    // A null params pointer leaves all six parameters at their zero defaults. Otherwise exactly
    // six floats are read.
    if (ir_frame_params != nullptr)
      for (int i = 0; i < 6; ++i) r.ir_frame_params[i] = ir_frame_params[i];
    r.ir_frame_data = ir_frame_data;
    r.ir_data_stride_in_bytes = ir_data_stride_in_bytes;
    addIRFrame(r, stream_id, timestamp_microsec);
  });
}

std::int32_t VideoWorker::resetStream(std::int32_t stream_id, apiException** out_exception) {
  // Unlike the other counted operations, this one returns 0 on failure, not -1.
  return vwCall<std::int32_t>(out_exception, kResetStream, 0, [&] { return resetStream(stream_id); });
}

// Each registration first checks the entry point of its kind given at creation.
#define LUMIVEX_VW_ADD(name, code, list, lock, entry, entry_code)                                        \
  std::int32_t VideoWorker::name(const void* callback, void* user_data, apiException** out_exception) { \
    return vwCall<std::int32_t>(out_exception, code, -1, [&] {                                          \
      NYX_ASSERT(entry, entry_code);                                                                    \
      return addCallback(callback, user_data, lock, list);                                              \
    });                                                                                                 \
  }

// Each expansion defines one add operation. Plain and U variants of a kind share that kind's list
// lock. Each operation returns the new id, or -1 when its trampoline is missing or registration
// fails.
LUMIVEX_VW_ADD(addTrackingCallback, kAddTrackingCallback, _tracking_callbacks, _tracking_callbacks_mutex,
               _trackingCallback, 0x86de2b94)
LUMIVEX_VW_ADD(addTrackingCallbackU, kAddTrackingCallbackU, _tracking_callbacks_u, _tracking_callbacks_mutex,
               _trackingCallback, 0xfcbd876e)
LUMIVEX_VW_ADD(addMatchFoundCallback, kAddMatchFoundCallback, _match_found_callbacks, _match_found_callbacks_mutex,
               _matchFoundCallback, 0x92be779b)
LUMIVEX_VW_ADD(addMatchFoundCallbackExt, kAddMatchFoundCallbackExt, _match_found_callbacks_ext,
               _match_found_callbacks_mutex, _matchFoundCallback, 0xb1d74537)
LUMIVEX_VW_ADD(addMatchFoundCallbackU, kAddMatchFoundCallbackU, _match_found_callbacks_u,
               _match_found_callbacks_mutex, _matchFoundCallback, 0xb1d74537)
LUMIVEX_VW_ADD(addTrackingLostCallback, kAddTrackingLostCallback, _tracking_lost_callbacks,
               _tracking_lost_callbacks_mutex, _trackingLostCallback, 0x9fa084a9)
LUMIVEX_VW_ADD(addTrackingLostCallbackU, kAddTrackingLostCallbackU, _tracking_lost_callbacks_u,
               _tracking_lost_callbacks_mutex, _trackingLostCallback, 0x8e37551c)
LUMIVEX_VW_ADD(addTemplateCreatedCallback, kAddTemplateCreatedCallback, _template_created_callbacks,
               _template_created_callbacks_mutex, _templateCreatedCallback, 0x24c4d1b5)
LUMIVEX_VW_ADD(addTemplateCreatedCallbackU, kAddTemplateCreatedCallbackU, _template_created_callbacks_u,
               _template_created_callbacks_mutex, _templateCreatedCallback, 0x648ea2be)
#undef LUMIVEX_VW_ADD

std::int32_t VideoWorker::addStiPersonOutdatedCallbackU(const void* callback, void* user_data,
                                                        apiException** out_exception) {
  // The STI trampoline may be null at construction, so registration checks it here. This kind has
  // only a U list.
  return vwCall<std::int32_t>(out_exception, kAddStiPersonOutdatedCallbackU, -1, [&] {
    NYX_ASSERT(_stiPersonOutdatedCallback, 0x3118a89a);
    return addCallback(callback, user_data, _sti_person_outdated_callbacks_mutex, _sti_person_outdated_callbacks_u);
  });
}

void VideoWorker::removeTrackingCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveTrackingCallback, [&] {
    // Removes the id from either tracking list under the one shared lock.
    removeCallback(callback_id, _tracking_callbacks_mutex, {&_tracking_callbacks, &_tracking_callbacks_u});
  });
}

void VideoWorker::removeMatchFoundCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveMatchFoundCallback, [&] {
    // The three match-found lists share one lock, so an id registered through any of the three
    // variants can be removed here.
    removeCallback(callback_id, _match_found_callbacks_mutex,
                   {&_match_found_callbacks, &_match_found_callbacks_ext, &_match_found_callbacks_u});
  });
}

void VideoWorker::removeStiPersonOutdatedCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveStiPersonOutdatedCallback, [&] {
    // Only the U list exists for this kind.
    removeCallback(callback_id, _sti_person_outdated_callbacks_mutex, {&_sti_person_outdated_callbacks_u});
  });
}

void VideoWorker::removeTrackingLostCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveTrackingLostCallback, [&] {
    // Searches both tracking-lost lists.
    removeCallback(callback_id, _tracking_lost_callbacks_mutex, {&_tracking_lost_callbacks, &_tracking_lost_callbacks_u});
  });
}

void VideoWorker::removeTemplateCreatedCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveTemplateCreatedCallback, [&] {
    // Unlike the other removals, this one also requires the template-created trampoline before
    // searching.
    NYX_ASSERT(_templateCreatedCallback, 0x4e4b4692);
    removeCallback(callback_id, _template_created_callbacks_mutex,
                   {&_template_created_callbacks, &_template_created_callbacks_u});
  });
}

}  // namespace lumivex
}  // namespace zorb
