#pragma once
// The video worker of the object interface: the base every processing engine
// derives from. It holds the application's trampolines and registered
// callbacks, the queue of calls for the callback thread and that thread, the
// queue of errors raised on worker threads, and the factory that checks the
// two ini files and builds the engine.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/lumivex_service.hpp"
#include "utils/api_object.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "utils/overridable_config.hpp"
#include "utils/wrap_ostream.hpp"

namespace zorb {
namespace lumivex {

class TemplateImpl;
struct DepthMapRecord;
struct IRFrameRecord;

// The video worker's interface class of the object interface.
class VideoWorkerImpl : public apiObject {};

class VideoWorker : public VideoWorkerImpl {
 public:
  // One registered application callback: handed back unchanged.
  struct CallbackEntry {
    const void* callback = nullptr;
    void* user_data = nullptr;
    std::int32_t id = 0;
  };

  // One queued call of the callback thread.
  struct PendingCallback {
    std::int32_t stream_id = 0;
    std::int32_t frame_id = 0;
    std::function<void()> call;
  };

  // What the factory hands to the engine, in order of meaning.
  struct EngineArgs {
    const void* tracking_callback;
    const void* template_created_callback;
    const void* match_found_callback;
    const void* tracking_lost_callback;
    const void* sti_person_outdated_callback;
    const nyx::utils::OverridableConfig* config;
    float short_time_identification_distance_threshold;
    float short_time_identification_outdate_time_seconds;
    std::string recognizer_ini_file;
    ConfigOverrides recognizer_overrides;
    std::string sdk_path;
    std::int32_t streams_count;
    std::int32_t processing_threads_count;
    std::int32_t matching_threads_count;
    bool short_time_identification_enabled;
    std::int32_t age_gender_threads_count;
    std::int32_t emotions_threads_count;
  };
  using EngineFactory = std::function<VideoWorker*(const EngineArgs&)>;

  // Checks both ini paths, opens the video-worker ini and builds the engine.
  static VideoWorker* create(const VideoWorkerArgs& args);
  // The engine builder `create` calls; returns the previous one. With none
  // set, building fails with "… is not available in this build" (0x6b1e0c57).
  static EngineFactory setEngineFactory(EngineFactory factory);

  ~VideoWorker() override;

  // Object-interface operations, in table order. None throws: failures are
  // stored through out_exception and the value on failure is returned (a
  // null out_exception: nothing is done).
  void setThisVW(void* this_vw, apiException** out_exception);
  void getMethodName(stl_wraps::WrapOStream* stream, apiException** out_exception);
  std::int32_t getStreamsCount(apiException** out_exception);
  std::int32_t getTrackingConveyorSize(std::int32_t stream_id, apiException** out_exception);
  void resetTrackerOnStream(std::int32_t stream_id, apiException** out_exception);
  void checkExceptions(apiException** out_exception);
  std::int32_t addTrackingCallback(const void* callback, void* user_data, apiException** out_exception);
  std::int32_t addTrackingCallbackU(const void* callback, void* user_data, apiException** out_exception);
  void removeTrackingCallback(std::int32_t callback_id, apiException** out_exception);
  std::int32_t addMatchFoundCallback(const void* callback, void* user_data, apiException** out_exception);
  void removeMatchFoundCallback(std::int32_t callback_id, apiException** out_exception);
  std::int32_t addStiPersonOutdatedCallbackU(const void* callback, void* user_data, apiException** out_exception);
  void removeStiPersonOutdatedCallback(std::int32_t callback_id, apiException** out_exception);
  std::int32_t addTrackingLostCallback(const void* callback, void* user_data, apiException** out_exception);
  std::int32_t addTrackingLostCallbackU(const void* callback, void* user_data, apiException** out_exception);
  void removeTrackingLostCallback(std::int32_t callback_id, apiException** out_exception);
  void toggleProcessing(std::int32_t stream_id, std::int32_t mode, apiException** out_exception);
  void setDatabase(std::int32_t acceleration, std::int32_t elements_count, const std::uint64_t* element_ids,
                   const std::uint64_t* person_ids, const TemplateImpl* const* templates,
                   const float* distance_thresholds, apiException** out_exception);
  void setParameter(const char* param_name, double value, apiException** out_exception);
  std::int32_t addMatchFoundCallbackExt(const void* callback, void* user_data, apiException** out_exception);
  std::int32_t addMatchFoundCallbackU(const void* callback, void* user_data, apiException** out_exception);
  std::int32_t addTemplateCreatedCallback(const void* callback, void* user_data, apiException** out_exception);
  std::int32_t addTemplateCreatedCallbackU(const void* callback, void* user_data, apiException** out_exception);
  void removeTemplateCreatedCallback(std::int32_t callback_id, apiException** out_exception);
  std::int32_t resetStream(std::int32_t stream_id, apiException** out_exception);

  // Error queue of the worker threads.
  void pushThreadError(const nyx::utils::rassert::Error& error);
  void storeThreadError(const nyx::utils::rassert::Error& caught, std::uint32_t code, const std::string& context);
  void storeThreadStdException(const std::exception& caught, std::uint32_t code, const std::string& context);
  void storeThreadUnknownException(std::uint32_t code, const std::string& context);

  // The pending-call queue: an engine thread posts, the callback thread runs.
  void postCall(std::int32_t stream_id, std::int32_t frame_id, std::function<void()> call);
  void dropStreamCallbacks(std::int32_t stream_id, std::int32_t frame_id_threshold);

  // The two arrays a trampoline receives for one list.
  static void splitCallbacks(const std::vector<CallbackEntry>& list, std::vector<const void*>& callbacks,
                             std::vector<void*>& user_data);

  void* thisVW() const { return _this_vw.load(std::memory_order_acquire); }

 protected:
  // The trampolines in the order tracking, template created, match found,
  // tracking lost, STI person outdated (the last may be null). Starts the
  // callback thread last.
  VideoWorker(const void* tracking_callback, const void* template_created_callback,
              const void* match_found_callback, const void* tracking_lost_callback,
              const void* sti_person_outdated_callback);

  // Stops and joins the callback thread (not from itself); idempotent. The
  // engine's destructor calls it first, so no queued call reaches a half
  // destroyed engine.
  void stopCallbackThread();

  // The engine's operations, in table order.
  virtual std::string getMethodName() = 0;
  virtual std::int32_t getStreamsCount() = 0;
  virtual std::int32_t getTrackingConveyorSize(std::int32_t stream_id) = 0;
  virtual void setDatabase(std::int32_t acceleration, std::int32_t elements_count, const std::uint64_t* element_ids,
                           const std::uint64_t* person_ids, const TemplateImpl* const* templates,
                           const float* distance_thresholds) = 0;
  virtual void setParameter(const std::string& name, double value) = 0;
  virtual std::int32_t addVideoFrame(const imaget::ImagePtr& image, std::int32_t stream_id,
                                     std::uint64_t timestamp) = 0;
  virtual void addDepthFrame(const DepthMapRecord& depth, std::int32_t stream_id, std::uint64_t timestamp) = 0;
  virtual void addIRFrame(const IRFrameRecord& ir, std::int32_t stream_id, std::uint64_t timestamp) = 0;
  virtual std::int32_t zeroQuery() = 0;
  virtual std::int32_t resetStream(std::int32_t stream_id) = 0;
  virtual void resetTrackerOnStream(std::int32_t stream_id) = 0;
  virtual apiObject* makeTemplateHandle(const std::shared_ptr<TemplateImpl>& tmpl) = 0;
  virtual void toggleProcessing(std::int32_t stream_id, std::int32_t mode) = 0;

  const void* _trackingCallback;
  const void* _templateCreatedCallback;
  const void* _matchFoundCallback;
  const void* _trackingLostCallback;
  const void* _stiPersonOutdatedCallback;

  std::vector<CallbackEntry> _tracking_callbacks, _tracking_callbacks_u;
  std::vector<CallbackEntry> _template_created_callbacks, _template_created_callbacks_u;
  std::vector<CallbackEntry> _match_found_callbacks, _match_found_callbacks_ext, _match_found_callbacks_u;
  std::vector<CallbackEntry> _tracking_lost_callbacks, _tracking_lost_callbacks_u;
  std::vector<CallbackEntry> _sti_person_outdated_callbacks_u;
  std::mutex _tracking_callbacks_mutex, _template_created_callbacks_mutex, _match_found_callbacks_mutex,
      _tracking_lost_callbacks_mutex, _sti_person_outdated_callbacks_mutex;
  std::atomic<std::int32_t> _callback_id_counter{0};

  std::deque<nyx::utils::rassert::Error> _thread_errors;
  std::mutex _thread_errors_mutex;

  // What the callback thread's loop uses, shared with the thread so that a
  // worker released from inside one of its own callbacks leaves the loop
  // something valid to finish with.
  struct CallbackLoop {
    std::mutex dispatch_gate_mutex;
    std::mutex dispatch_mutex;
    std::vector<PendingCallback> pending_calls;
    std::mutex pending_calls_mutex;
    std::atomic<bool> stop_flag{false};
  };
  std::shared_ptr<CallbackLoop> _loop = std::make_shared<CallbackLoop>();

  bool _need_stable_results = false;

 private:
  std::int32_t addCallback(const void* callback, void* user_data, std::mutex& lock, std::vector<CallbackEntry>& list);
  void removeCallback(std::int32_t id, std::mutex& lock, std::initializer_list<std::vector<CallbackEntry>*> lists);
  static void callbackThreadFunc(std::shared_ptr<CallbackLoop> loop);

  std::atomic<void*> _this_vw{nullptr};
  std::mutex _stop_mutex;
  bool _stopped = false;
  std::thread _callback_thread;
};

}  // namespace lumivex
}  // namespace zorb
