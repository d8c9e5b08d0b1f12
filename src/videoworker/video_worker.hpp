#pragma once
// The video worker of the object interface: the base every processing engine
// derives from. It holds the application's trampolines and registered
// callbacks, the queue of calls for the callback thread and that thread, the
// queue of errors raised on worker threads, and the factory that checks the
// two ini files and builds the engine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumivex/video_worker.h"
#include "sample/raw_sample.hpp"
#include "sample/struct_storage.hpp"
#include "utils/api_object.hpp"
#include "utils/config_overrides.hpp"
#include "utils/error.hpp"
#include "utils/image_t.hpp"
#include "utils/overridable_config.hpp"
#include "utils/wrap_ostream.hpp"
#include "videoworker/video_worker_args.hpp"

namespace zorb {
namespace lumivex {

class Template;
class TemplateImpl;

// A depth map as addDepthFrame hands it to the engine; the data stay the
// application's and are read during the call only.
struct DepthMapRecord {
  std::int32_t depth_map_rows = 0;
  std::int32_t depth_map_cols = 0;
  float depth_map_2_image_offset_x = 0;
  float depth_map_2_image_offset_y = 0;
  float depth_map_2_image_scale_x = 0;
  float depth_map_2_image_scale_y = 0;
  float horizontal_fov = 0;
  float vertical_fov = 0;
  float depth_unit_in_millimeters = 0;
  const std::uint16_t* depth_data = nullptr;
  std::int32_t depth_data_stride_in_bytes = 0;
};

// An infrared frame as addIRFrame hands it to the engine.
struct IRFrameRecord {
  std::int32_t ir_frame_rows = 0;
  std::int32_t ir_frame_cols = 0;
  float ir_frame_params[6] = {};
  const std::uint16_t* ir_frame_data = nullptr;
  std::int32_t ir_data_stride_in_bytes = 0;
};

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

  // One face of a tracking event, filled by the engine.
  struct TrackingCallbackSampleData {
    RawSample sample;
    float quality = 0;
    bool weak = false;
    std::int32_t good_light_and_blur = 0;
    std::int32_t good_angles = 0;
    std::int32_t good_face_size = 0;
    std::int32_t detector_confirmed = 0;
    std::int32_t depth_liveness_confirmed = 3;
    std::int32_t ir_liveness_confirmed = 3;
    std::int32_t active_liveness_verdict = 5;
    std::int32_t active_liveness_check = 0;
    float active_liveness_progress = 0;
    std::int32_t age = 0;
    float age_years = 0;
    std::int32_t gender = 0;
    bool age_gender_set = false;
    std::int32_t emotions_count = 0;
    float emotion_confidences[7] = {};
    std::int32_t emotion_ids[7] = {};
    bool emotions_set = false;
  };

  // One lost track, filled by the engine.
  struct TrackingCallbackLostSampleData {
    std::int32_t first_frame_id = 0;
    std::int32_t last_frame_id = 0;
    float best_quality = 0;
    std::int32_t best_quality_frame_id = 0;
    RawSample best_quality_sample;
    std::shared_ptr<TemplateImpl> best_quality_template;
    std::int32_t track_id = 0;
    bool sti_person_id_set = false;
    std::int32_t sti_person_id = 0;
    // The track's best template and its sample quality, for short-time
    // identification; not handed to the application.
    std::shared_ptr<Template> best_template;
    float best_template_quality = 0;
  };

  // One database match, filled by the engine.
  struct SearchResult {
    std::uint64_t person_id = 0;
    std::uint64_t element_id = 0;
    double distance = 0;
    double far = 0;
    double frr = 0;
    double score = 0;
  };

  // Delivery records: everything the application sees of one event. The
  // storage's pointer fields point into the record's own arrays, whose
  // buffers keep their addresses when the record is moved. `handed_out`:
  // the handles reached the application, which alone may release them.
  struct DeliveryBase {
    StructStorage storage;
    bool filled = false;
    bool handed_out = false;
    std::int32_t stream_id = 0;
    std::int32_t frame_id = 0;
  };
  struct TrackingDelivery : DeliveryBase {
    std::vector<RawSample> samples;
    std::vector<apiObject*> sample_handles;
    std::vector<float> quality, active_liveness_progress, age_years;
    std::vector<std::int32_t> weak, good_light_and_blur, good_angles, good_face_size, detector_confirmed,
        depth_liveness_confirmed, ir_liveness_confirmed, active_liveness_verdict, active_liveness_check, age,
        gender, age_gender_set, emotions_count, emotions_set;
    std::vector<float> emotion_confidences;
    std::vector<std::int32_t> emotion_ids;
  };
  struct TemplateCreatedDelivery : DeliveryBase {
    RawSample sample;
    apiObject* sample_handle = nullptr;
    float quality = 0;
    apiObject* template_handle = nullptr;
    std::shared_ptr<TemplateImpl> source_template;
  };
  struct MatchFoundDelivery : TemplateCreatedDelivery {
    std::vector<std::uint64_t> person_id, element_id;
    std::vector<float> distance, far, frr, score;
  };
  struct StiPersonOutdatedDelivery : DeliveryBase {
    std::int32_t person_id = 0;
  };
  struct TrackingLostDelivery : DeliveryBase {
    std::int32_t track_id = 0;
    std::int32_t first_frame_id = 0;
    std::int32_t last_frame_id = 0;
    float best_quality = 0;
    std::int32_t best_quality_frame_id = 0;
    RawSample best_quality_sample;
    apiObject* sample_handle = nullptr;
    apiObject* template_handle = nullptr;
    std::shared_ptr<TemplateImpl> source_template;
    bool sti_person_id_set = false;
    std::int32_t sti_person_id = 0;
  };

  // Packers: write the record's storage (field numbers of the object
  // interface), set its filled flag and return a copy of the storage.
  static StructStorage packTrackingData(TrackingDelivery& record, std::int32_t stream_id, std::int32_t frame_id);
  static StructStorage packTemplateCreatedData(TemplateCreatedDelivery& record);
  static StructStorage packMatchFoundData(MatchFoundDelivery& record);
  static StructStorage packStiPersonOutdatedData(StiPersonOutdatedDelivery& record);
  static StructStorage packTrackingLostData(TrackingLostDelivery& record);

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

  // Frame input; a timestamp of all bits set means none.
  std::int32_t addVideoFrame(const void* data, std::int32_t image_width, std::int32_t image_height,
                             std::int32_t format, bool with_crop, std::int32_t offset_x, std::int32_t offset_y,
                             std::int32_t data_width, std::int32_t data_height, std::int32_t stream_id,
                             std::uint64_t timestamp_microsec, apiException** out_exception);
  void addDepthFrame(std::int32_t depth_map_rows, std::int32_t depth_map_cols, float depth_map_2_image_offset_x,
                     float depth_map_2_image_offset_y, float depth_map_2_image_scale_x,
                     float depth_map_2_image_scale_y, float horizontal_fov, float vertical_fov,
                     float depth_unit_in_millimeters, const std::uint16_t* depth_data,
                     std::int32_t depth_data_stride_in_bytes, std::int32_t stream_id, std::uint64_t timestamp_microsec,
                     apiException** out_exception);
  void addIRFrame(std::int32_t ir_frame_rows, std::int32_t ir_frame_cols, const float* ir_frame_params,
                  const std::uint16_t* ir_frame_data, std::int32_t ir_data_stride_in_bytes, std::int32_t stream_id,
                  std::uint64_t timestamp_microsec, apiException** out_exception);

  // The newest result of every kind, with fresh handles; the timeout (ms,
  // -1 no limit, other negatives no wait) bounds the wait for the first
  // tracking result; on the callback thread there is no wait. The worker's
  // release ends the wait: the call then returns the result as it stands,
  // copying nothing, as does a call begun after the release began. A call
  // making its copies when the release begins releases the handles it made
  // and returns the same: no call hands anything out once the release has
  // begun. Calls on one worker take turns; each replaces the previous call's
  // copies. Null after a failure, which changes nothing.
  StructStorage* poolTrackResults(std::int32_t timeout_ms, apiException** out_exception);

  // Posts of the engine's threads: copies of the event for the callback thread.
  void postTrackingCallback(std::int32_t stream_id, std::int32_t frame_id,
                            const std::vector<TrackingCallbackSampleData>& samples);
  void postTemplateCreatedCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                                   const std::shared_ptr<TemplateImpl>& templ, float quality);
  void postMatchFoundCallback(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample,
                              const std::shared_ptr<TemplateImpl>& templ,
                              const std::vector<SearchResult>& search_results, float quality);
  void postStiPersonOutdatedCallback(std::int32_t stream_id, std::int32_t frame_id, std::int32_t person_id);
  void postTrackingLostCallback(std::int32_t stream_id, std::int32_t frame_id,
                                const TrackingCallbackLostSampleData& data);

  // Throws the application's error text (code 0) when it is not empty.
  static void raiseCallbackErrorText(const std::string& text);

  // Error queue of the worker threads.
  void pushThreadError(const nyx::utils::rassert::Error& error);
  void storeThreadError(const nyx::utils::rassert::Error& caught, std::uint32_t code, const std::string& context);
  void storeThreadStdException(const std::exception& caught, std::uint32_t code, const std::string& context);
  void storeThreadUnknownException(std::uint32_t code, const std::string& context);

  // The pending-call queue: an engine thread posts, the callback thread runs.
  void postCall(std::int32_t stream_id, std::int32_t frame_id, std::function<void()> call);
  void dropStreamCallbacks(std::int32_t stream_id, std::int32_t frame_id_threshold);

  // The two arrays a trampoline receives for one list.
  static void splitCallbacks(const std::vector<CallbackEntry>& list, std::vector<void*>& callbacks,
                             std::vector<void*>& user_data);

  void* thisVW() const { return _this_vw.load(std::memory_order_acquire); }

 protected:
  // The trampolines in the order tracking, template created, match found,
  // tracking lost, STI person outdated (the last may be null). Starts the
  // callback thread last.
  VideoWorker(const void* tracking_callback, const void* template_created_callback,
              const void* match_found_callback, const void* tracking_lost_callback,
              const void* sti_person_outdated_callback);

  // Ends the pulls' waits for the first tracking result and waits until
  // every pull has left the worker; a pull begun later returns at once, and
  // one still making its copies hands nothing out. Idempotent. Every engine
  // class (each class deriving from this one, those deriving from an engine
  // included) calls it first in its destructor, while everything a pull
  // reaches (its members, its overrides) is whole; the base destructor calls
  // it as well, too late for an engine's members.
  void releasePulls();

  // Stops and joins the callback thread (not from itself); idempotent. The
  // engine's destructor calls it once its own threads are joined and before
  // it releases the members a delivery reaches (template handles).
  void stopCallbackThread();

  // Dispatchers, run by the callback thread: they store their failures.
  void deliverTracking(std::int32_t stream_id, std::int32_t frame_id,
                       const std::vector<TrackingCallbackSampleData>& samples);
  void deliverTemplateCreated(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample, float quality,
                              const std::shared_ptr<TemplateImpl>& templ);
  void deliverMatchFound(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample, float quality,
                         const std::shared_ptr<TemplateImpl>& templ, const std::vector<SearchResult>& search_result);
  void deliverStiPersonOutdated(std::int32_t stream_id, std::int32_t person_id);
  void deliverTrackingLost(std::int32_t stream_id, const TrackingCallbackLostSampleData& data);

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

  lumivex_vw_trampoline _trackingCallback;
  lumivex_vw_trampoline _templateCreatedCallback;
  lumivex_vw_match_found_trampoline _matchFoundCallback;
  lumivex_vw_trampoline _trackingLostCallback;
  lumivex_vw_sti_person_outdated_trampoline _stiPersonOutdatedCallback;

  // What the callback thread's loop and a running delivery use, shared with
  // the thread so that a worker released from inside one of its own
  // callbacks leaves the loop and the delivery something valid to finish
  // with: the callback-thread locks, the pending calls, the callback-list
  // locks and the thread-error queue.
  struct CallbackLoop {
    std::mutex dispatch_gate_mutex;
    std::mutex dispatch_mutex;
    std::vector<PendingCallback> pending_calls;
    std::mutex pending_calls_mutex;
    // Streams reset from inside a call of the running batch, with their
    // frame id thresholds: the batch's later calls of such a stream for
    // earlier frames are left out. Used by the callback thread alone.
    std::vector<std::pair<std::int32_t, std::int32_t>> batch_drops;
    std::atomic<bool> stop_flag{false};
    std::mutex list_mutexes[5];
    std::deque<nyx::utils::rassert::Error> thread_errors;
    std::mutex thread_errors_mutex;
    // The pulls inside poolTrackResults, those of them waiting for the first
    // tracking result, and whether the release has begun, under
    // pull_gate_mutex; pull_gate wakes the waiting pulls at the release, the
    // release when the last pull leaves, and whoever watches the waits (a
    // test) when a pull begins to wait. Here rather than in the worker so
    // that a pull leaving while the release frees the worker still has them.
    std::mutex pull_gate_mutex;
    std::condition_variable pull_gate;
    int pulls_inside = 0;
    int pulls_waiting = 0;
    bool pulls_released = false;
  };
  std::shared_ptr<CallbackLoop> _loop = std::make_shared<CallbackLoop>();

  std::vector<CallbackEntry> _tracking_callbacks, _tracking_callbacks_u;
  std::vector<CallbackEntry> _template_created_callbacks, _template_created_callbacks_u;
  std::vector<CallbackEntry> _match_found_callbacks, _match_found_callbacks_ext, _match_found_callbacks_u;
  std::vector<CallbackEntry> _tracking_lost_callbacks, _tracking_lost_callbacks_u;
  std::vector<CallbackEntry> _sti_person_outdated_callbacks_u;
  std::mutex& _tracking_callbacks_mutex = _loop->list_mutexes[0];
  std::mutex& _template_created_callbacks_mutex = _loop->list_mutexes[1];
  std::mutex& _match_found_callbacks_mutex = _loop->list_mutexes[2];
  std::mutex& _tracking_lost_callbacks_mutex = _loop->list_mutexes[3];
  std::mutex& _sti_person_outdated_callbacks_mutex = _loop->list_mutexes[4];
  std::atomic<std::int32_t> _callback_id_counter{0};

  bool _need_stable_results = false;

  // Kept records: the newest of each kind (null: none yet), under the kind's
  // pool lock. A delivery makes its record aside and puts it in place with a
  // pointer swap, which cannot fail.
  std::unique_ptr<TrackingDelivery> _kept_tracking;
  std::unique_ptr<TemplateCreatedDelivery> _kept_template_created;
  std::unique_ptr<MatchFoundDelivery> _kept_match_found;
  std::unique_ptr<StiPersonOutdatedDelivery> _kept_sti_person_outdated;
  std::unique_ptr<TrackingLostDelivery> _kept_tracking_lost;
  std::mutex _tracking_pool_mutex, _template_created_pool_mutex, _match_found_pool_mutex,
      _sti_person_outdated_pool_mutex, _tracking_lost_pool_mutex;
  std::atomic<bool> _tracking_kept_filled{false};
  std::atomic<bool> _pooling_enabled{false};
  // The pulled copies (null: none of the kind yet) and the result that points
  // to their storages, all under _pull_mutex, which a pull holds from its
  // first copy to its hand-out. A pull takes the pool locks after it, one
  // kind at a time and only while it copies that kind's kept record, the
  // pull gate's lock after it for the hand-out, and never a callback-list
  // lock. The copies are made aside and handed out in one step that cannot
  // fail: pointer swaps and a copy of the result's cells, under the gate's
  // lock and only when the release has not begun. The handles of a replaced
  // copy are the application's.
  std::mutex _pull_mutex;
  std::unique_ptr<TrackingDelivery> _pulled_tracking;
  std::unique_ptr<TemplateCreatedDelivery> _pulled_template_created;
  std::unique_ptr<MatchFoundDelivery> _pulled_match_found;
  std::unique_ptr<StiPersonOutdatedDelivery> _pulled_sti_person_outdated;
  std::unique_ptr<TrackingLostDelivery> _pulled_tracking_lost;
  StructStorage _pull_result;

 private:
  std::int32_t addCallback(const void* callback, void* user_data, std::mutex& lock, std::vector<CallbackEntry>& list);
  void removeCallback(std::int32_t id, std::mutex& lock, std::initializer_list<std::vector<CallbackEntry>*> lists);
  static void callbackThreadFunc(std::shared_ptr<CallbackLoop> loop);
  // Steps of a delivery after the callback-list lock is taken; see the
  // dispatchers.
  template <class Record, class Build, class Pack, class Call>
  void runDelivery(const void* kind, std::mutex& list_mutex, std::size_t n, bool has_trampoline,
                   std::mutex& pool_mutex, std::unique_ptr<Record>& kept, Build&& build, Pack&& pack,
                   Call&& call);
  // Counts a pull in the loop state's pull gate while it lives.
  class PullInside;
  // Whether this is the worker's own callback thread.
  bool onCallbackThread() const;
  // Whether this thread is delivering an event while holding list_mutex.
  static bool isDeliveringWith(const std::mutex& list_mutex);

  std::atomic<void*> _this_vw{nullptr};
  std::mutex _stop_mutex;
  bool _stopped = false;
  std::thread _callback_thread;
};

}  // namespace lumivex
}  // namespace zorb
