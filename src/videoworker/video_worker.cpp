#include "videoworker/video_worker.hpp"

#include "estimators/config_data_root.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <opencv2/core.hpp>

namespace zorb {
namespace lumivex {

namespace {

// Wrap codes of the operations.
constexpr std::uint32_t kSetThisVW = 0xbacc7d2b;
constexpr std::uint32_t kGetMethodName = 0x0b4bd807;
constexpr std::uint32_t kGetStreamsCount = 0x523c49dc;
constexpr std::uint32_t kGetTrackingConveyorSize = 0x8ccfe2b5;
constexpr std::uint32_t kResetTrackerOnStream = 0xabdd1d27;
constexpr std::uint32_t kCheckExceptions = 0x2433fe99;
constexpr std::uint32_t kAddTrackingCallback = 0x9817fc90;
constexpr std::uint32_t kAddTrackingCallbackU = 0x606c6ea2;
constexpr std::uint32_t kRemoveTrackingCallback = 0xdb0807db;
constexpr std::uint32_t kAddMatchFoundCallback = 0x397b11cb;
constexpr std::uint32_t kRemoveMatchFoundCallback = 0x5d834b48;
constexpr std::uint32_t kAddStiPersonOutdatedCallbackU = 0x473d4766;
constexpr std::uint32_t kRemoveStiPersonOutdatedCallback = 0xb12186a9;
constexpr std::uint32_t kAddTrackingLostCallback = 0xbd144f1e;
constexpr std::uint32_t kAddTrackingLostCallbackU = 0x1485a005;
constexpr std::uint32_t kRemoveTrackingLostCallback = 0xaffcadc1;
constexpr std::uint32_t kToggleProcessing = 0x1fb1bc9e;
constexpr std::uint32_t kSetDatabase = 0xbf634cad;
constexpr std::uint32_t kSetParameter = 0xb7f41ac2;
constexpr std::uint32_t kAddMatchFoundCallbackExt = 0x015a5cf2;
constexpr std::uint32_t kAddMatchFoundCallbackU = 0x739e1959;
constexpr std::uint32_t kAddTemplateCreatedCallback = 0x0947c93b;
constexpr std::uint32_t kAddTemplateCreatedCallbackU = 0x71724ea6;
constexpr std::uint32_t kRemoveTemplateCreatedCallback = 0xa4c5153e;
constexpr std::uint32_t kResetStream = 0xadf363f9;

// The wrapping rule; a null out_exception does nothing and returns the value
// on failure.
template <class R, class Work>
R vwCall(apiException** out_exception, std::uint32_t wrap_code, R on_failure, Work&& work) {
  if (out_exception == nullptr) return on_failure;
  bool failed = true;
  R result = wrapApiCall<R>(out_exception, wrap_code, [&]() -> R {
    R r = work();
    failed = false;
    return r;
  });
  return failed ? on_failure : result;
}

template <class Work>
void vwCallVoid(apiException** out_exception, std::uint32_t wrap_code, Work&& work) {
  if (out_exception == nullptr) return;
  wrapApiCall<int>(out_exception, wrap_code, [&]() -> int {
    work();
    return 0;
  });
}

std::mutex& engineFactoryMutex() {
  static std::mutex m;
  return m;
}

VideoWorker::EngineFactory& engineFactory() {
  static VideoWorker::EngineFactory factory;
  return factory;
}

}  // namespace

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
  const std::string sdk_path = configDataRoot(video_worker_ini_file);
  const std::string sdk_path2 = configDataRoot(recognizer_ini_file);
  NYX_ASSERT_D(sdk_path == sdk_path2, 0x9684a171,
               "error creating VideoWorker: config files are from different sdk directories ");
  cv::FileStorage vw_file_storage;
  try {
    vw_file_storage.open(video_worker_ini_file, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    // An unreadable or malformed file is reported as not opened below.
  }
  const int error_number = errno;
  NYX_ASSERT_D(vw_file_storage.isOpened(), 0xfdce632b,
               "error creating VideoWorker: ini file '" << video_worker_ini_file
                                                         << "' not opened. System error description: "
                                                         << std::strerror(error_number) << " ");
  std::string impl_name;
  const cv::FileNode name_node = vw_file_storage.root()["video_worker_impl_name"];
  if (name_node.isString()) impl_name = static_cast<std::string>(name_node);
  const nyx::utils::OverridableConfig config(&vw_file_storage, args.video_worker_overrides.count,
                                             args.video_worker_overrides.keys, args.video_worker_overrides.values);
  if (impl_name != "korrin_video_worker")
    throw nyx::utils::rassert::Error(
        0x628918ef, "Error 'error creating VideoWorker: wrong video_worker_impl_name', error code: 0x628918ef.");
  EngineFactory factory;
  {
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
  VideoWorker* worker = factory(engine_args);
  vw_file_storage.release();
  return worker;
}

VideoWorker::VideoWorker(const void* tracking_callback, const void* template_created_callback,
                         const void* match_found_callback, const void* tracking_lost_callback,
                         const void* sti_person_outdated_callback)
    : _trackingCallback(tracking_callback),
      _templateCreatedCallback(template_created_callback),
      _matchFoundCallback(match_found_callback),
      _trackingLostCallback(tracking_lost_callback),
      _stiPersonOutdatedCallback(sti_person_outdated_callback) {
  NYX_ASSERT(_trackingCallback, 0x9a50692a);
  NYX_ASSERT(_templateCreatedCallback, 0xa32b4bef);
  NYX_ASSERT(_matchFoundCallback, 0x2a314fd1);
  NYX_ASSERT(_trackingLostCallback, 0xa54cb09f);
  _loop->stop_flag.store(false);
  _callback_thread = std::thread(&VideoWorker::callbackThreadFunc, _loop);
}

VideoWorker::~VideoWorker() { stopCallbackThread(); }

void VideoWorker::stopCallbackThread() {
  std::lock_guard<std::mutex> lock(_stop_mutex);
  if (_stopped) return;
  _stopped = true;
  _loop->stop_flag.store(true);
  if (!_callback_thread.joinable()) return;
  if (_callback_thread.get_id() == std::this_thread::get_id()) {
    // Released from inside one of its own callbacks: the thread cannot be
    // joined from itself. It ends on its own after the running call, keeping
    // the loop state alive through its shared reference.
    _callback_thread.detach();
  } else {
    _callback_thread.join();
  }
}

void VideoWorker::callbackThreadFunc(std::shared_ptr<CallbackLoop> loop) {
  for (;;) {
    if (loop->stop_flag.load()) return;
    std::vector<PendingCallback> batch;
    bool ran = false;
    try {
      std::unique_lock<std::mutex> gate(loop->dispatch_gate_mutex);
      std::unique_lock<std::mutex> dispatch(loop->dispatch_mutex);
      gate.unlock();
      {
        std::lock_guard<std::mutex> pending(loop->pending_calls_mutex);
        batch.swap(loop->pending_calls);
      }
      if (!batch.empty()) {
        ran = true;
        for (PendingCallback& call : batch) {
          // A worker released from inside a call: the rest stays unrun.
          if (loop->stop_flag.load()) break;
          call.call();
        }
      }
      batch.clear();
    } catch (...) {
      // What the dispatchers let through ends the batch; the rest is dropped.
      batch.clear();
    }
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VideoWorker::postCall(std::int32_t stream_id, std::int32_t frame_id, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
  _loop->pending_calls.push_back({stream_id, frame_id, std::move(call)});
}

void VideoWorker::dropStreamCallbacks(std::int32_t stream_id, std::int32_t frame_id_threshold) {
  std::lock_guard<std::mutex> gate(_loop->dispatch_gate_mutex);
  std::lock_guard<std::mutex> dispatch(_loop->dispatch_mutex);
  std::lock_guard<std::mutex> pending(_loop->pending_calls_mutex);
  std::vector<PendingCallback> kept;
  for (PendingCallback& c : _loop->pending_calls)
    if (!(c.stream_id == stream_id && c.frame_id < frame_id_threshold)) kept.push_back(std::move(c));
  _loop->pending_calls.swap(kept);
}

void VideoWorker::pushThreadError(const nyx::utils::rassert::Error& error) {
  std::lock_guard<std::mutex> lock(_thread_errors_mutex);
  _thread_errors.push_back(error);
}

void VideoWorker::storeThreadError(const nyx::utils::rassert::Error& caught, std::uint32_t code,
                                   const std::string& context) {
  pushThreadError(nyx::utils::rassert::Error(caught.code != 0 ? caught.code : code, context + caught.what()));
}

void VideoWorker::storeThreadStdException(const std::exception& caught, std::uint32_t code,
                                          const std::string& context) {
  pushThreadError(nyx::utils::rassert::Error(code, context + caught.what()));
}

void VideoWorker::storeThreadUnknownException(std::uint32_t code, const std::string& context) {
  pushThreadError(nyx::utils::rassert::Error(code, context));
}

void VideoWorker::checkExceptions(apiException** out_exception) {
  vwCallVoid(out_exception, kCheckExceptions, [&] {
    std::unique_lock<std::mutex> lock(_thread_errors_mutex);
    if (_thread_errors.empty()) return;
    const nyx::utils::rassert::Error oldest = _thread_errors.front();
    _thread_errors.pop_front();
    lock.unlock();
    throw oldest;
  });
}

std::int32_t VideoWorker::addCallback(const void* callback, void* user_data, std::mutex& lock,
                                      std::vector<CallbackEntry>& list) {
  std::lock_guard<std::mutex> guard(lock);
  std::int32_t current = _callback_id_counter.load(std::memory_order_acquire);
  for (;;) {
    NYX_ASSERT_D(current < INT32_MAX, 0x3118a89b, "no callback id left ");
    if (_callback_id_counter.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) break;
  }
  const std::int32_t id = current + 1;
  list.push_back({callback, user_data, id});
  return id;
}

void VideoWorker::removeCallback(std::int32_t id, std::mutex& lock,
                                 std::initializer_list<std::vector<CallbackEntry>*> lists) {
  std::lock_guard<std::mutex> guard(lock);
  int found_n = -1;
  long long found_j = -1;
  int n = 0;
  for (std::vector<CallbackEntry>* list : lists) {
    for (std::size_t j = 0; j < list->size(); ++j) {
      if ((*list)[j].id != id) continue;
      NYX_ASSERT(found_n == -1, 0x8bc193d7);
      found_n = n;
      found_j = static_cast<long long>(j);
    }
    ++n;
  }
  NYX_ASSERT_D(found_n >= 0 && found_j >= 0, 0x94674f71, "VideoWorker::removeCallback got wrong callback_id ");
  std::vector<CallbackEntry>* list = *(lists.begin() + found_n);
  list->erase(list->begin() + found_j);
}

void VideoWorker::splitCallbacks(const std::vector<CallbackEntry>& list, std::vector<const void*>& callbacks,
                                 std::vector<void*>& user_data) {
  callbacks.resize(list.size());
  user_data.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    callbacks[i] = list[i].callback;
    user_data[i] = list[i].user_data;
  }
}

void VideoWorker::setThisVW(void* this_vw, apiException** out_exception) {
  vwCallVoid(out_exception, kSetThisVW, [&] {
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
    NYX_ASSERT(stream, 0xd3d44e52);
    const std::string name = getMethodName();
    stream->write(name.data(), name.size());
  });
}

std::int32_t VideoWorker::getStreamsCount(apiException** out_exception) {
  return vwCall<std::int32_t>(out_exception, kGetStreamsCount, -1, [&] { return getStreamsCount(); });
}

std::int32_t VideoWorker::getTrackingConveyorSize(std::int32_t stream_id, apiException** out_exception) {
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

std::int32_t VideoWorker::resetStream(std::int32_t stream_id, apiException** out_exception) {
  return vwCall<std::int32_t>(out_exception, kResetStream, 0, [&] { return resetStream(stream_id); });
}

#define LUMIVEX_VW_ADD(name, code, list, lock)                                                          \
  std::int32_t VideoWorker::name(const void* callback, void* user_data, apiException** out_exception) { \
    return vwCall<std::int32_t>(out_exception, code, -1,                                                \
                                [&] { return addCallback(callback, user_data, lock, list); });          \
  }

LUMIVEX_VW_ADD(addTrackingCallback, kAddTrackingCallback, _tracking_callbacks, _tracking_callbacks_mutex)
LUMIVEX_VW_ADD(addTrackingCallbackU, kAddTrackingCallbackU, _tracking_callbacks_u, _tracking_callbacks_mutex)
LUMIVEX_VW_ADD(addMatchFoundCallback, kAddMatchFoundCallback, _match_found_callbacks, _match_found_callbacks_mutex)
LUMIVEX_VW_ADD(addMatchFoundCallbackExt, kAddMatchFoundCallbackExt, _match_found_callbacks_ext,
               _match_found_callbacks_mutex)
LUMIVEX_VW_ADD(addMatchFoundCallbackU, kAddMatchFoundCallbackU, _match_found_callbacks_u,
               _match_found_callbacks_mutex)
LUMIVEX_VW_ADD(addTrackingLostCallback, kAddTrackingLostCallback, _tracking_lost_callbacks,
               _tracking_lost_callbacks_mutex)
LUMIVEX_VW_ADD(addTrackingLostCallbackU, kAddTrackingLostCallbackU, _tracking_lost_callbacks_u,
               _tracking_lost_callbacks_mutex)
LUMIVEX_VW_ADD(addTemplateCreatedCallback, kAddTemplateCreatedCallback, _template_created_callbacks,
               _template_created_callbacks_mutex)
LUMIVEX_VW_ADD(addTemplateCreatedCallbackU, kAddTemplateCreatedCallbackU, _template_created_callbacks_u,
               _template_created_callbacks_mutex)
#undef LUMIVEX_VW_ADD

std::int32_t VideoWorker::addStiPersonOutdatedCallbackU(const void* callback, void* user_data,
                                                        apiException** out_exception) {
  return vwCall<std::int32_t>(out_exception, kAddStiPersonOutdatedCallbackU, -1, [&] {
    NYX_ASSERT(_stiPersonOutdatedCallback, 0x3118a89a);
    return addCallback(callback, user_data, _sti_person_outdated_callbacks_mutex, _sti_person_outdated_callbacks_u);
  });
}

void VideoWorker::removeTrackingCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveTrackingCallback, [&] {
    removeCallback(callback_id, _tracking_callbacks_mutex, {&_tracking_callbacks, &_tracking_callbacks_u});
  });
}

void VideoWorker::removeMatchFoundCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveMatchFoundCallback, [&] {
    removeCallback(callback_id, _match_found_callbacks_mutex,
                   {&_match_found_callbacks, &_match_found_callbacks_ext, &_match_found_callbacks_u});
  });
}

void VideoWorker::removeStiPersonOutdatedCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveStiPersonOutdatedCallback, [&] {
    removeCallback(callback_id, _sti_person_outdated_callbacks_mutex, {&_sti_person_outdated_callbacks_u});
  });
}

void VideoWorker::removeTrackingLostCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveTrackingLostCallback, [&] {
    removeCallback(callback_id, _tracking_lost_callbacks_mutex, {&_tracking_lost_callbacks, &_tracking_lost_callbacks_u});
  });
}

void VideoWorker::removeTemplateCreatedCallback(std::int32_t callback_id, apiException** out_exception) {
  vwCallVoid(out_exception, kRemoveTemplateCreatedCallback, [&] {
    removeCallback(callback_id, _template_created_callbacks_mutex,
                   {&_template_created_callbacks, &_template_created_callbacks_u});
  });
}

}  // namespace lumivex
}  // namespace zorb
