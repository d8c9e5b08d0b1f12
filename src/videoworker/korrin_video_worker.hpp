#pragma once
// The video worker engine: several camera streams tracked on per-stream
// conveyors, face samples judged and kept per track, templates made by the
// processing threads, matched against the database by the matching thread,
// age, gender and emotions estimated meanwhile; results go to the base's
// callback thread.
//
// Per-stream lock order, outermost first: stream_input_mutexes,
// stream_entry_mutexes, stream_reset_locks, gate_mutex, database_mutex,
// synch_mutexes, frames_mutexes, tracked_faces_mutex; the processing-queue
// mutex is taken with no engine lock held but a stream's shared reset lock,
// the matching-queue mutex last and briefly.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "data/context.hpp"
#include "estimators/active_liveness_estimator.hpp"
#include "estimators/age_gender_estimator.hpp"
#include "estimators/depth_liveness_estimator.hpp"
#include "estimators/emotions_estimator.hpp"
#include "estimators/face_quality_model.hpp"
#include "estimators/ir_liveness_estimator.hpp"
#include "estimators/liveness_2d_estimator.hpp"
#include "recognition/recognizer.hpp"
#include "recognition/templates_index.hpp"
#include "videoworker/engine_components.hpp"
#include "videoworker/engine_settings.hpp"
#include "videoworker/estimator_block.hpp"
#include "videoworker/fixed_array.hpp"
#include "videoworker/frame_record.hpp"
#include "videoworker/matching_cycle.hpp"
#include "videoworker/matching_records.hpp"
#include "videoworker/processing_task.hpp"
#include "videoworker/tracked_face.hpp"
#include "videoworker/tracker_pack.hpp"
#include "videoworker/tracking_conveyor.hpp"
#include "videoworker/tracking_state.hpp"
#include "videoworker/video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

class KorrinVideoWorker : public VideoWorker {
 public:
  // Selects the constructor that builds the members from settings already
  // read and starts nothing (engine tests build components themselves).
  struct MembersOnly {};

  // The whole engine: settings read and checked, components built through
  // `components`, threads started last.
  KorrinVideoWorker(const EngineArgs& args, EngineComponents& components);
  KorrinVideoWorker(const EngineArgs& args, const EngineSettings& settings, MembersOnly);
  ~KorrinVideoWorker() override;

  // Stores the settings read into the members; components, per-stream
  // tables and the active liveness settings stay as they are.
  void applySettings(const EngineSettings& settings);

  void startMatchingThread();
  void stopMatchingThread();

  using AgeGenderBlock = EstimatorBlock<AgeGenderEstimator::AgeGender, AgeGenderEstimator, true>;
  using EmotionsBlock = EstimatorBlock<EmotionsEstimator::Emotions, EmotionsEstimator, false>;

  struct TrackingBlock {
    TrackingBlock(std::int32_t streams_count, const EngineSettings& settings);

    FaceQualityModel face_quality_model;
    bool depth_data_flag = false;
    std::int64_t timestamp_distance_threshold_in_microsecs = 0;
    std::int32_t max_frames_number_to_synch_depth = 0;
    std::shared_ptr<DepthLivenessEstimator> depth_liveness_estimator;
    bool ir_data_flag = false;
    std::int32_t max_frames_number_to_synch_ir = 0;
    std::shared_ptr<IRLivenessEstimator> ir_liveness_estimator;
    bool downscale_rawsamples_to_preferred_size = false;
    float recognition_yaw_min_threshold = 0;
    float recognition_yaw_max_threshold = 0;
    float recognition_pitch_min_threshold = 0;
    float recognition_pitch_max_threshold = 0;
    float min_template_generation_face_size = 0;
    float min_tracking_face_size = 0;
    float max_tracking_face_size = 0;
    std::int32_t good_light_dark_threshold = 0;
    std::int32_t good_light_range_threshold = 0;
    float good_blur_threshold = 0;
    std::int32_t consequent_detector_rejection_count_remove_limit = 0;
    float max_detector_confirm_wait_time = 0;
    bool tracking_offline_work_i_e_dont_use_time = false;
    std::int32_t max_frame_delay_store = 0;
    bool delayed_samples_in_tracking_callback = false;
    bool weak_tracks_in_tracking_callback = false;
    bool store_original_frame_in_raw_sample = false;
    FixedArray<std::shared_ptr<TrackerPack>> tracker_packs;
    FixedArray<std::atomic<std::uint8_t>> tracker_reset_requests;
    FixedArray<std::list<std::shared_ptr<TrackedFace>>> stream_tracked_faces;
    FixedArray<std::mutex> tracked_faces_mutex;
    FixedArray<std::deque<FrameRecord>> images;
    FixedArray<std::deque<FrameRecord>> subs;
    FixedArray<std::mutex> synch_mutexes;
    std::int32_t max_frames_queue_size = 0;
    FixedArray<std::deque<FrameRecord>> frames_deque;
    FixedArray<std::int32_t> next_frame_ids;
    FixedArray<std::mutex> frames_mutexes;
    FixedArray<std::condition_variable> frames_conditions;
    FixedArray<std::atomic<std::uint8_t>> processing_enabled;
    FixedArray<std::int32_t> max_track_ids;
    bool short_time_identification_enabled = false;
    float short_time_identification_distance_threshold = 0;
    float short_time_identification_outdate_time_seconds = 0;
    bool use_legacy_sti = false;
    FixedArray<std::deque<StiPerson>> sti_persons;
    bool enable_active_liveness = false;
    nyx::data::context::v2::Context active_liveness_settings;
    // Per stream, track id -> the track's estimator; read and changed under
    // the stream's tracked_faces_mutex.
    FixedArray<std::map<std::int32_t, std::shared_ptr<ActiveLivenessEstimator>>> active_liveness_estimators;
  };

  struct MatchingBlock {
    bool single_match_mode = false;
    bool not_found_match_found_callback = false;
    std::atomic<std::int32_t> search_k{0};
    std::shared_ptr<Recognizer> recognizer4matching;
    std::thread matching_thread;
    std::atomic<bool> stop_flag{false};
    std::int32_t acceleration = 0;
    std::vector<DatabaseElement> database;
    std::shared_ptr<TemplatesIndex> database_index;
    std::int32_t consecutive_match_count_for_match_found_callback = 0;
    std::mutex matching_queue_mutex;
    std::vector<MatchingTask> matching_queue;
    std::int32_t matching_queue_size_limit = 0;
    bool squeeze_match_found_callback_groups = false;
    bool report_all_search_results = false;
  };

  struct ProcessingBlock {
    ProcessingBlock(std::int32_t streams_count, std::int32_t processing_threads_count)
        : recognizers4processing(processing_threads_count), threads(processing_threads_count),
          last_served(streams_count, std::int64_t{0}) {}

    FixedArray<std::shared_ptr<Recognizer>> recognizers4processing;
    FixedArray<std::thread> threads;
    std::atomic<bool> stop_flag{false};
    std::mutex queue_mutex;
    std::vector<ProcessingTask> processing_task;
    FixedArray<std::int64_t> last_served;  // monotonic ns of the last task taken per stream
    std::int32_t processing_queue_size_limit = 0;
  };

  // ---- Members, in the order they are built -------------------------------
  std::int32_t _streams_count = 0;
  std::int32_t _processing_threads_count = 0;
  std::int32_t _matching_threads_count = 0;
  std::int32_t _age_gender_threads_count = 0;
  std::int32_t _emotions_threads_count = 0;
  bool enable_liveness_2d = false;
  std::shared_ptr<Liveness2DEstimator> liveness_2d_estimator;
  FixedArray<std::mutex> stream_input_mutexes;
  FixedArray<std::atomic<std::int32_t>> min_frame_ids;  // raised by resetStream; read by every stage
  std::mutex gate_mutex;
  std::mutex database_mutex;
  FixedArray<std::mutex> stream_entry_mutexes;
  FixedArray<boost::shared_mutex> stream_reset_locks;
  bool debug_log_enabled = false;
  std::int32_t conveyor_size = -1;
  std::shared_ptr<Recognizer> _free_recognizer;
  TrackingBlock _tracking_block;
  MatchingBlock _matching_block;
  FixedArray<StreamConveyor> stream_conveyors;
  ProcessingBlock _processing_block;
  EmotionsBlock _emotions_block;
  AgeGenderBlock _age_gender_block;

  // ---- Stream interface -----------------------------------------------------
  std::string getMethodName() override;
  std::int32_t getStreamsCount() override;
  std::int32_t getTrackingConveyorSize(std::int32_t stream_id) override;
  void setDatabase(std::int32_t acceleration, std::int32_t elements_count, const std::uint64_t* element_ids,
                   const std::uint64_t* person_ids, const TemplateImpl* const* templates,
                   const float* distance_thresholds) override;
  void setParameter(const std::string& name, double value) override;
  std::int32_t addVideoFrame(const imaget::ImagePtr& image, std::int32_t stream_id,
                             std::uint64_t timestamp) override;
  void addDepthFrame(const DepthMapRecord& depth, std::int32_t stream_id, std::uint64_t timestamp) override;
  void addIRFrame(const IRFrameRecord& ir, std::int32_t stream_id, std::uint64_t timestamp) override;
  std::int32_t zeroQuery() override;
  std::int32_t resetStream(std::int32_t stream_id) override;
  void resetTrackerOnStream(std::int32_t stream_id) override;
  apiObject* makeTemplateHandle(const std::shared_ptr<TemplateImpl>& tmpl) override;
  void toggleProcessing(std::int32_t stream_id, std::int32_t mode) override;
  // Serialises setDatabase calls; taken before any other engine lock. The
  // destructor takes it to set `releasing`, so no setDatabase restarts the
  // matching thread once the release has begun.
  std::mutex set_database_mutex;
  // Set once the release has begun (under set_database_mutex): operations
  // that would start a thread or change the database are refused.
  std::atomic<bool> releasing{false};

  // ---- Frames queue and depth / infrared pairing -----------------------------
  void pushFrame(std::int32_t stream_id, const FrameRecord& record);
  bool needStableResults() const { return _need_stable_results; }

  // ---- Tracking state --------------------------------------------------------
  // The creator of the engine's tracker type.
  TrackingStateCreator stateCreator();

  // ---- Tracking conveyor -----------------------------------------------------
  // The stage functions of step `step` for the engine's tracker type.
  std::vector<StageFunction> stageList(std::int32_t step);
  // Every stream's conveyor record, Coordinator, slots and step workers
  // (whose threads start at once); "facetracker" packs get feedback stage 1.
  void buildStreamConveyors();
  // The same from given parts (the engine's own: conveyorParts()).
  void buildStreamConveyors(const ConveyorParts& parts);
  ConveyorParts conveyorParts();

  // ---- Tracking stages -------------------------------------------------------
  void trackWithKorrinTracker(TrackingState& state);
  void fitKorrinLandmarks(TrackingState& state);
  void makeKorrinSamples(TrackingState& state);
  void trackWithFDATracker(TrackingState& state);
  void makeFDASamples(TrackingState& state);
  void checkAngles(TrackingState& state);
  void checkFaceSizes(TrackingState& state);
  void checkDepthLiveness(TrackingState& state);
  void checkIRLiveness(TrackingState& state);
  void estimateQualityLightAndBlur(TrackingState& state);
  // Components shared by the streams' conveyors, called one at a time.
  std::mutex landmark_fitting_mutex;
  std::mutex face_quality_mutex;
  std::mutex depth_liveness_mutex;
  std::mutex ir_liveness_mutex;

  // ---- Finishing stage -------------------------------------------------------
  void finishFrame(TrackingState& state, std::int32_t stream_id);

  // ---- Processing queue and threads ------------------------------------------
  // Merges the new tasks of one finished frame of a stream into the queue and
  // drops the queued tasks of the stream's ended tracks that are not ready;
  // raises the library's error on a broken order of a track's tasks.
  void updateProcessingQueue(std::int32_t stream_id, const std::vector<ProcessingTask>& tasks,
                             const std::vector<std::int32_t>& delete_list);
  void processingThreadFunc(std::int32_t thread_index);
  // One cycle of processing thread thread_index; false when it took no task.
  bool processingCycle(std::int32_t thread_index);
  // Under the queue mutex: drops the tasks of frames before their stream's
  // last reset, giving their counts back.
  void purgeStaleProcessingTasks();

  // ---- Matching thread and match decisions -----------------------------------
  void matchingThreadFunc();
  // One matching cycle; false when no task was waiting. Failures leave it as
  // the library's error after the pending counts of its tasks not yet
  // reported are given back.
  bool matchingCycle();
  // The decision step (per stream, under tracked_faces_mutex) and the report
  // step of a searched cycle.
  void decideMatches(MatchingCycle& cycle);
  void reportMatches(MatchingCycle& cycle);

  // ---- Active liveness stage --------------------------------------------------
  void checkActiveLiveness(TrackingState& state);
};

// The first step of every conveyor stage: drops from the state the tracks
// that the finishing stage deleted at the stream's latest finished frame;
// returns that finished state (an empty handle when there is none yet).
cv::Ptr<TrackingState> catchUpRemoval(KorrinVideoWorker& engine, TrackingState& state);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
