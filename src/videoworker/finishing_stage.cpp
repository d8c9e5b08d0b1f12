// The last step of a stream's conveyor: the stream's tracked faces are
// updated from one finished frame, ended tracks are handed back to the
// tracker, samples are queued for templates, short-time identification is
// kept, and the frame's callbacks are posted.
#include <algorithm>
#include <cmath>
#include <list>

#include <boost/thread/locks.hpp>

#include "trackers/utility.hpp"
#include "utils/error.hpp"
#include "videoworker/debug_log.hpp"
#include "videoworker/korrin_video_worker.hpp"
#include "videoworker/short_time_identification.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

namespace {

using CallbackSample = VideoWorker::TrackingCallbackSampleData;
using LostRecord = VideoWorker::TrackingCallbackLostSampleData;
using ActiveLivenessResult = ActiveLivenessEstimator::ActiveLivenessResult;

// The values of result j that the stage works with.
struct ResultView {
  std::int32_t track_id = 0;
  bool occluded = false;
  std::int32_t delay = 0;
  std::int32_t frame_id = 0;  // of the result's frame
  std::int64_t tick = 0;      // arrival of the result's frame
  float quality = 0;
  std::int32_t good_angles = 0;
  std::int32_t detector_confirmed = 0;
  std::int32_t good_light_and_blur = 0;
  std::int32_t good_face_size = 0;
  bool remove_by_face_size = false;
  // Keeps this default when depth data is off, and good_all then ignores depth.
  std::int32_t depth = 3;
  // Keeps this default when infrared data is off, and good_all then ignores infrared.
  std::int32_t ir = 3;
  // Read only with active liveness on. It never enters good_all; it only gates template tasks and
  // fills the callback entry.
  ActiveLivenessResult active{5, 0, 0.0f};
  // Whether every check passed. When false, the callback entry is weak and the sample never
  // becomes a latest or best sample.
  bool good_all = false;
};

// Asserts, before any face is touched, that every per-result array is set and holds track_res_size
// entries. Depth and infrared arrays are checked only when their flag is on. After this,
// viewResult and the debug block can index by j without further checks.
void checkState(const TrackingState& state, bool depth_data_flag, bool ir_data_flag) {
  const std::uint64_t n = state.track_res_size;
  NYX_ASSERT_T(state.track_res_set, "state.track_res_set", 0x451270dd);
  NYX_ASSERT_T(state.track_res_track_id.size() == n, "track_res_track_id.size() == track_res_size", 0x84ee42b3);
  NYX_ASSERT_T(state.track_res_frame_delay.size() == n, "track_res_frame_delay.size() == track_res_size",
               0xb593f66b);
  NYX_ASSERT_T(state.track_occluded_set && state.track_occluded.size() == n,
               "state.track_occluded_set && track_occluded.size() == track_res_size", 0x4c1bd1c7);
  NYX_ASSERT_T(state.track_sample_set && state.track_sample.size() == n,
               "state.track_sample_set && track_sample.size() == track_res_size", 0x2dd6bcb4);
  NYX_ASSERT_T(state.track_detector_confirmed_set && state.track_detector_confirmed.size() == n,
               "state.track_detector_confirmed_set && track_detector_confirmed.size() == track_res_size",
               0x679da25f);
  NYX_ASSERT_T(!depth_data_flag ||
                   (state.track_depth_liveness_confirmed_set && state.track_depth_liveness_confirmed.size() == n),
               "!depth_data_flag || (state.track_depth_liveness_confirmed_set && "
               "track_depth_liveness_confirmed.size() == track_res_size)",
               0x19057deb);
  NYX_ASSERT_T(!ir_data_flag ||
                   (state.track_ir_liveness_confirmed_set && state.track_ir_liveness_confirmed.size() == n),
               "!ir_data_flag || (state.track_ir_liveness_confirmed_set && "
               "track_ir_liveness_confirmed.size() == track_res_size)",
               0xe19f350f);
  NYX_ASSERT_T(state.track_good_angles_set && state.track_good_angles.size() == n,
               "state.track_good_angles_set && track_good_angles.size() == track_res_size", 0xb0ca0f6d);
  NYX_ASSERT_T(state.track_quality_set && state.track_quality.size() == n,
               "state.track_quality_set && track_quality.size() == track_res_size", 0xc7eb52fa);
  NYX_ASSERT_T(state.track_good_light_and_blur_set && state.track_good_light_and_blur.size() == n,
               "state.track_good_light_and_blur_set && track_good_light_and_blur.size() == track_res_size",
               0x2bc168f1);
  NYX_ASSERT_T(state.track_sizes_set, "state.track_sizes_set", 0xa8a0ae3c);
  NYX_ASSERT_T(state.track_remove_by_face_size.size() == n, "track_remove_by_face_size.size() == track_res_size",
               0x8c3f8945);
  NYX_ASSERT_T(state.track_good_face_size.size() == n, "track_good_face_size.size() == track_res_size", 0xffade9d8);
  // Every result names one of the state's recent frames.
  const std::size_t frames = state.last_frames.size();
  // Each delay indexes last_frames. For example, with 4 stored frames, delays 0 to 3 pass and 4
  // fails.
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t delay = state.track_res_frame_delay[j];
    NYX_ASSERT_T(delay >= 0 && static_cast<std::size_t>(delay) < frames,
                 "track_res_frame_delay[j] >= 0 && track_res_frame_delay[j] < last_frames.size()", 0x3e5b9a71);
  }
}

// Gathers result j together with the id and arrival tick of the frame that its delay selects in
// last_frames.
ResultView viewResult(const TrackingState& state, std::size_t j, const KorrinVideoWorker::TrackingBlock& tb) {
  ResultView r;
  r.track_id = state.track_res_track_id[j];
  r.occluded = state.track_occluded[j];
  r.delay = state.track_res_frame_delay[j];
  const FrameRecord& frame = state.last_frames[static_cast<std::size_t>(r.delay)];
  r.frame_id = frame.frame_id;
  r.tick = frame.frame_tick;
  r.quality = state.track_quality[j];
  r.good_angles = state.track_good_angles[j];
  r.detector_confirmed = state.track_detector_confirmed[j];
  r.good_light_and_blur = state.track_good_light_and_blur[j];
  r.good_face_size = state.track_good_face_size[j];
  r.remove_by_face_size = state.track_remove_by_face_size[j];
  if (tb.depth_data_flag) r.depth = state.track_depth_liveness_confirmed[j];
  if (tb.ir_data_flag) r.ir = state.track_ir_liveness_confirmed[j];
  if (tb.enable_active_liveness) r.active = state.active_liveness_results.at(j);
  // good_all needs all four checks at 0 and, when enabled, depth and infrared at 1. For example,
  // all checks at 0 with depth on and depth 2 gives false.
  r.good_all = r.good_angles == 0 && r.detector_confirmed == 0 && r.good_light_and_blur == 0 &&
               r.good_face_size == 0 && (!tb.depth_data_flag || r.depth == 1) && (!tb.ir_data_flag || r.ir == 1);
  return r;
}

// Builds the callback entry from the result's checks and the face's current age-gender and
// emotions results. The has_result flags tell whether those were ever set. It is called under the
// faces lock, so the slots are read consistently with the estimator threads' writes.
CallbackSample callbackSample(const RawSample& sample, const ResultView& r, const TrackedFace& face) {
  CallbackSample c;
  c.sample = sample;
  c.quality = r.quality;
  c.weak = !r.good_all;
  c.good_light_and_blur = r.good_light_and_blur;
  c.good_angles = r.good_angles;
  c.good_face_size = r.good_face_size;
  c.detector_confirmed = r.detector_confirmed;
  c.depth_liveness_confirmed = r.depth;
  c.ir_liveness_confirmed = r.ir;
  c.active_liveness_verdict = r.active.verdict;
  c.active_liveness_check = r.active.check_type;
  c.active_liveness_progress = r.active.progress;
  const AgeGenderEstimator::AgeGender& ag = face.age_gender_slot.result;
  c.age = ag.age;
  c.age_years = ag.age_years;
  c.gender = ag.gender;
  c.age_gender_set = face.age_gender_slot.has_result;
  const EmotionsEstimator::Emotions& em = face.emotions_slot.result;
  c.emotions_count = em.count;
  std::copy(em.confidence, em.confidence + EmotionsEstimator::Emotions::max_count, c.emotion_confidences);
  std::copy(em.emotion, em.emotion + EmotionsEstimator::Emotions::max_count, c.emotion_ids);
  c.emotions_set = face.emotions_slot.has_result;
  return c;
}

// Builds the tracking-lost record from the face's best sample and templates. The STI person is
// left unset here, before step E passes the records to identifyLostTracks.
LostRecord lostRecord(const TrackedFace& face) {
  LostRecord r;
  r.first_frame_id = face.first_frame_id;
  r.last_frame_id = face.last_frame_id;
  r.best_quality = face.best_sample_quality;
  r.best_quality_frame_id = face.best_sample_frame_id;
  r.best_quality_sample = face.best_sample;
  r.best_quality_template = face.best_quality_face_template;
  r.track_id = face.track_id;
  r.sti_person_id_set = false;
  r.sti_person_id = -1;
  r.best_template = face.best_template;
  r.best_template_quality = face.best_template_quality;
  return r;
}

}  // namespace

// Handles one finished frame of a stream. Under the faces lock it ends missing tracks, folds each
// result into its face, collects template tasks and callback entries, and sweeps out idle faces.
// STI, the hand-back of ended tracks and the postings follow after the lock is released.
void KorrinVideoWorker::finishFrame(TrackingState& state, std::int32_t stream_id) {
  TrackingBlock& tb = _tracking_block;

  // A. Entry.
  boost::shared_lock<boost::shared_mutex> reset_lock;
  {
    // The entry mutex orders the taking of the shared reset lock. The shared lock stays held to
    // the end of the method, so an exclusive holder of the stream's reset lock waits until this
    // frame is done.
    std::lock_guard<std::mutex> entry(stream_entry_mutexes[stream_id]);
    reset_lock = boost::shared_lock<boost::shared_mutex>(stream_reset_locks[stream_id]);
  }
  // Frames with ids below the stream's minimum are dropped before the state is checked.
  if (state.frame_id < min_frame_ids[stream_id]) return;
  // Read once, so the whole frame sees one processing setting.
  const bool processing_on = tb.processing_enabled[stream_id].load(std::memory_order_acquire) != 0;
  checkState(state, tb.depth_data_flag, tb.ir_data_flag);

  // Declared outside the try so that the catch can give them back and the postings after it can
  // use them.
  std::vector<std::int32_t> delete_list;
  std::vector<ProcessingTask> tasks;
  std::vector<CallbackSample> samples;
  std::vector<LostRecord> lost;
  std::vector<std::int32_t> outdated;

  try {
    std::list<std::shared_ptr<TrackedFace>>& faces = tb.stream_tracked_faces[stream_id];
    {
      std::lock_guard<std::mutex> faces_lock(tb.tracked_faces_mutex[stream_id]);
      // The table of active-liveness estimators is guarded by the faces' lock.
      std::map<std::int32_t, std::shared_ptr<ActiveLivenessEstimator>>& estimators =
          tb.active_liveness_estimators[stream_id];
      // std::map::insert keeps an existing entry for a track id, so an estimator already stored is
      // not replaced.
      for (const auto& entry : state.new_active_liveness_estimators) estimators.insert(entry);

      const std::size_t n = static_cast<std::size_t>(state.track_res_size);

      // B. Tracks missing from the results leave tracking.
      for (const std::shared_ptr<TrackedFace>& face : faces) {
        std::int64_t found_j = -1;
        std::int32_t found_j_frame_delay = 0;
        for (std::size_t j = 0; j < n; ++j) {
          if (state.track_res_track_id[j] != face->track_id) continue;
          const std::int32_t delay = state.track_res_frame_delay[j];
          // A track may have several results. Their delays must not grow with j, and the last
          // matching result is the one kept.
          NYX_ASSERT_T(found_j == -1 || delay <= found_j_frame_delay,
                       "(found_j == -1) || (track_res_frame_delay[j] <= found_j_frame_delay)", 0xaa6e5d86);
          found_j = static_cast<std::int64_t>(j);
          found_j_frame_delay = delay;
        }
        // A result for a face already out of tracking is an error. A tracked face with no result
        // leaves tracking here and goes on the delete list.
        NYX_ASSERT_T(found_j < 0 || face->in_tracking, "(found_j < 0) || in_tracking", 0x86510e97);
        if (found_j < 0 && face->in_tracking) {
          delete_list.push_back(face->track_id);
          face->in_tracking = false;
        }
      }

      // C. The results in order.
      const bool template_users =
          (tb.short_time_identification_enabled && !tb.use_legacy_sti) || _matching_threads_count >= 1;
      // Tasks are made only with processing threads, processing on for the stream, and a user of
      // templates: non-legacy STI or matching threads.
      const bool tasks_allowed = _processing_threads_count >= 1 && processing_on && template_users;
      const std::int32_t consecutive = _matching_block.consecutive_match_count_for_match_found_callback;
      for (std::size_t j = 0; j < n; ++j) {
        const ResultView r = viewResult(state, j, tb);
        // Occluded results from earlier frames are skipped before any face is looked up or made.
        if (r.delay > 0 && r.occluded) continue;

        std::shared_ptr<TrackedFace> face;
        for (const std::shared_ptr<TrackedFace>& f : faces) {
          if (f->track_id != r.track_id) continue;
          NYX_ASSERT_T(!face, "found_i == -1", 0xc8286a31);
          face = f;
        }
        // An unknown track id gets a new face that starts at the result's frame.
        if (!face) {
          face = std::make_shared<TrackedFace>();
          face->track_id = r.track_id;
          face->first_frame_id = r.frame_id;
          face->in_tracking = true;
          faces.push_back(face);
        } else {
          NYX_ASSERT_T(face->in_tracking, "face.in_tracking", 0x7721f65c);
        }
        // An occluded current result only keeps the face. It adds no sample, task or callback
        // entry.
        if (r.occluded) continue;

        const RawSample& sample = state.track_sample[j];
        // Removal by face size applies only to current-frame results.
        bool remove = r.remove_by_face_size && r.delay == 0;
        if (!remove) {
          // A value of 0 counts as confirmed. It resets the rejection count and moves the
          // confirmed time and last frame.
          if (r.detector_confirmed == 0) {
            face->confirmed_time = r.tick;
            face->last_frame_id = r.frame_id;
            face->consequent_detector_rejection_count = 0;
          } else if (r.delay == 0) {
            face->consequent_detector_rejection_count += 1;
            // Rejections are counted only on current results. Removal needs more rejections than
            // the limit and, unless offline mode ignores time, more seconds since the last
            // confirmation than the wait. For example, limit 3, count 4, ticks 2.5e9 ns apart and
            // wait 2 leads to removal.
            if (face->consequent_detector_rejection_count > tb.consequent_detector_rejection_count_remove_limit &&
                (tb.tracking_offline_work_i_e_dont_use_time ||
                 static_cast<double>(r.tick - face->confirmed_time) / 1e9 >
                     static_cast<double>(tb.max_detector_confirm_wait_time)))
              remove = true;
          }
        }

        if (remove) {
          // The assertion requires a removed result to be weak. A removed face stays in the list
          // until the sweep.
          NYX_ASSERT_T(!r.good_all, "!good_all", 0xdb23a82b);
          face->in_tracking = false;
          delete_list.push_back(r.track_id);
        } else if (r.good_all) {
          face->latest_sample_present = true;
          face->latest_sample = sample;
          // Each good sample moves the counter, which makes the emotions block due again for this
          // face.
          face->latest_sample_counter += 1;
          if (!face->match_finalized) {
            bool this_is_best_quality = false;
            // The best sample changes only on a strictly higher quality. Its template is dropped
            // and may be remade only while processing is on.
            if (!face->best_quality_init || face->best_sample_quality < r.quality) {
              face->best_quality_init = true;
              face->best_sample_frame_id = r.frame_id;
              face->best_sample_quality = r.quality;
              face->best_sample = sample;
              face->best_quality_face_template.reset();
              face->best_quality_face_template_enabled = processing_on;
              this_is_best_quality = true;
            }
            const float best = face->best_sample_quality;
            // Besides a new best, a face that still needs match results gets tasks for samples
            // within 20% of the best's magnitude. For example, best 0.9 and quality 0.75 give 0.15
            // < 0.18.
            const bool near_best = face->need_more_match_results && (best - r.quality) < 0.2f * std::fabs(best);
            const bool active_passed = !tb.enable_active_liveness || r.active.verdict == 0;
            if (tasks_allowed && (this_is_best_quality || near_best) && active_passed) {
              // Counted when the task is made, so the sweep keeps the face while the task is out.
              // The catch gives the count back if the task is never queued.
              const std::int32_t in_processing = face->in_template_processing.fetch_add(1) + 1;
              ProcessingTask task;
              task.stream_id = stream_id;
              task.frame_id = r.frame_id;
              task.quality = r.quality;
              task.sample = sample;
              task.need_more_match_results = face->need_more_match_results;
              task.this_is_best_quality = this_is_best_quality;
              task.priority = this_is_best_quality;
              // Becomes true once tasks in flight, pending matches, past matches and unmatches
              // reach the count. For example, a count of 3 with 1 in processing, 1 pending and 1
              // match gives 3 >= 3.
              task.enough_for_consecutive_match =
                  static_cast<std::int64_t>(in_processing) + face->pending_matching_count.load() +
                      face->database_match_count + face->database_unmatch_count >=
                  consecutive;
              task.tracked_face = face;
              tasks.push_back(std::move(task));
            }
          }
        }

        // The tracking callback's entry.
        if (tb.weak_tracks_in_tracking_callback || face->best_quality_init) {
          // Weak tracks reach the callback only when configured to. Otherwise the face needs a
          // best sample. Removed faces still get their entry.
          CallbackSample entry = callbackSample(sample, r, *face);
          // With delayed samples, every result is kept. Otherwise an entry with the same sample id
          // is replaced, leaving one entry per track from its last result.
          if (tb.delayed_samples_in_tracking_callback) {
            samples.push_back(std::move(entry));
          } else {
            CallbackSample* found_k = nullptr;
            for (CallbackSample& s : samples) {
              if (s.sample.id() != r.track_id) continue;
              NYX_ASSERT_T(!found_k, "found_k == -1", 0xab014f79);
              found_k = &s;
            }
            if (found_k)
              *found_k = std::move(entry);
            else
              samples.push_back(std::move(entry));
          }
        }
      }

      // D. The sweep: idle faces out of tracking end.
      const bool legacy = tb.use_legacy_sti && _matching_threads_count <= 0 && _processing_threads_count >= 1;
      // In legacy STI without matching threads, a face that left tracking with a best sample, no
      // template, templates enabled and nothing skipped gets one last best-sample task.
      std::list<std::shared_ptr<TrackedFace>> kept;
      for (const std::shared_ptr<TrackedFace>& face : faces) {
        if (legacy && !face->in_tracking && face->best_quality_init && face->in_template_processing.load() == 0 &&
            !face->best_quality_face_template && face->best_quality_face_template_enabled &&
            !face->processing_skipped.load()) {
          // Counted before the keep test below, so the face stays until its task is done.
          face->in_template_processing.fetch_add(1);
          ProcessingTask task;
          task.stream_id = stream_id;
          task.frame_id = face->best_sample_frame_id;
          task.quality = face->best_sample_quality;
          task.sample = face->best_sample;
          task.need_more_match_results = face->need_more_match_results;
          task.this_is_best_quality = true;
          task.priority = true;
          task.enough_for_consecutive_match = false;
          task.tracked_face = face;
          tasks.push_back(std::move(task));
        }
        // A face ends only when it is out of tracking, has no template task and has no pending
        // match.
        if (face->in_tracking || face->in_template_processing.load() > 0 || face->pending_matching_count.load() > 0) {
          kept.push_back(face);
          continue;
        }
        // A face with a best sample may end without a template (none was due,
        // or its task failed); a template is never there without processing.
        if (face->best_quality_init && _processing_block.processing_queue_size_limit <= 0)
          NYX_ASSERT_T(!face->best_quality_face_template || face->best_quality_face_template_enabled,
                       "!face.best_quality_face_template || face.best_quality_face_template_enabled", 0x1c584b18);
        // An ended face loses its active-liveness estimator. It gets a lost record if it had a
        // best sample or weak tracks are reported.
        estimators.erase(face->track_id);
        if (face->best_quality_init || tb.weak_tracks_in_tracking_callback) lost.push_back(lostRecord(*face));
      }
      // Ended faces are dropped from the stream here.
      faces.swap(kept);
    }

    // E. Short-time identification.
    if (tb.short_time_identification_enabled) {
      // STI runs after the faces lock is released. It retakes the lock only to outdate persons
      // against the current faces, and the lost records are identified outside the lock.
      const std::int64_t now = facetrackerscommon::monotonicNanoseconds();
      NYX_ASSERT_ANON(static_cast<bool>(_free_recognizer), 0x1f9baed2);
      const Recognizer::DistanceFunction dist = _free_recognizer->getDistanceFunction();
      const float threshold = tb.short_time_identification_distance_threshold;
      {
        std::lock_guard<std::mutex> faces_lock(tb.tracked_faces_mutex[stream_id]);
        outdated = outdateStiPersons(tb.sti_persons[stream_id], faces, now,
                                     stiOutdateNanoseconds(tb.short_time_identification_outdate_time_seconds),
                                     threshold, tb.use_legacy_sti, dist);
      }
      identifyLostTracks(tb.sti_persons[stream_id], lost, now, threshold, dist);
    }

    // F. Hand-off of the ended tracks.
    NYX_ASSERT_T(state.delete_track_ids.empty(), "state.delete_track_ids.empty()", 0x12c02953);
    // The state must arrive with no pending deletions. This frame's ended tracks are handed back
    // through it.
    state.delete_track_ids = delete_list;
  } catch (...) {
    // The tracks that left tracking are still handed back, so that the
    // tracker drops them, and the tasks made but never queued give back
    // their counts, so that their faces can end.
    for (const std::int32_t id : delete_list) {
      // Ids already in delete_track_ids are not added twice.
      if (std::find(state.delete_track_ids.begin(), state.delete_track_ids.end(), id) == state.delete_track_ids.end())
        state.delete_track_ids.push_back(id);
    }
    for (const ProcessingTask& task : tasks) task.tracked_face->in_template_processing.fetch_sub(1);
    throw;
  }

  const std::int32_t frame_id = state.frame_id;
  // Runs outside the faces lock. The processing queue also receives the delete list. The tracking
  // callback goes first, then outdated persons, then lost tracks.
  updateProcessingQueue(stream_id, tasks, delete_list);
  postTrackingCallback(stream_id, frame_id, samples);
  for (const std::int32_t person_id : outdated) postStiPersonOutdatedCallback(stream_id, frame_id, person_id);
  for (const LostRecord& record : lost) postTrackingLostCallback(stream_id, frame_id, record);

  // G. Debug block.
  if (debug_log_enabled) {
    DebugBlock block("\n VideoWorker frame tracked  --[[\n  - - - time: ");
    block.line(" stream_id                     : ", stream_id)
        .line(" frame_id                      : ", frame_id)
        .line(" processing_currently_enabled  : ", processing_on)
        .line(" depth_data_flag               : ", tb.depth_data_flag)
        .line(" ir_data_flag                  : ", tb.ir_data_flag)
        .line(" tracks:", "");
    // Each result is listed with its frame's id. Depth and infrared show -1 when their flag is
    // off.
    for (std::size_t j = 0; j < static_cast<std::size_t>(state.track_res_size); ++j) {
      const FrameRecord& frame = state.last_frames[static_cast<std::size_t>(state.track_res_frame_delay[j])];
      block.line("   j: ", j)
          .line("     track_id                  : ", state.track_res_track_id[j])
          .line("     frame_id                  : ", frame.frame_id)
          .line("     occluded                  : ", static_cast<bool>(state.track_occluded[j]))
          .line("     quality                   : ", state.track_quality[j])
          .line("     detector_confirmed        : ", state.track_detector_confirmed[j])
          .line("     good_light_and_blur       : ", state.track_good_light_and_blur[j])
          .line("     good_angles               : ", state.track_good_angles[j])
          .line("     good_face_size            : ", state.track_good_face_size[j])
          .line("     remove_by_face_size       : ", static_cast<bool>(state.track_remove_by_face_size[j]))
          .line("     depth_liveness_confirmed  : ",
                tb.depth_data_flag ? state.track_depth_liveness_confirmed[j] : std::int32_t{-1})
          .line("     ir_liveness_confirmed     : ",
                tb.ir_data_flag ? state.track_ir_liveness_confirmed[j] : std::int32_t{-1});
    }
    block.line(" delete_track_ids:", "");
    for (std::size_t k = 0; k < delete_list.size(); ++k)
      block.line("   j: ", NYX_STR(k << " track_id : " << delete_list[k]));
    block.line(" tracking callbacks:", "");
    for (std::size_t k = 0; k < samples.size(); ++k) {
      block.line("   j: ", k)
          .line("     track_id  : ", samples[k].sample.id())
          .line("     frame_id  : ", samples[k].sample.frameId())
          .line("     quality   : ", samples[k].quality)
          .line("     weak      : ", samples[k].weak);
    }
    block.line(" STI person outdated callbacks:", "");
    for (std::size_t k = 0; k < outdated.size(); ++k)
      block.line("   j: ", k).line("     person_id  : ", outdated[k]);
    block.line(" tracking lost callbacks:", "");
    for (std::size_t k = 0; k < lost.size(); ++k) {
      block.line("   j: ", k)
          .line("     first_frame_id    : ", lost[k].first_frame_id)
          .line("     last_frame_id     : ", lost[k].last_frame_id)
          .line("     track_id          : ", lost[k].track_id)
          .line("     sti_person_id_set : ", lost[k].sti_person_id_set)
          .line("     sti_person_id     : ", lost[k].sti_person_id);
    }
    block.write();
  }
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
