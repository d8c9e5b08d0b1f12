// The FDA tracker's background detector: its thread, the hand-over from the
// tracker's thread, the history of frames since the hand-over and the filters
// that match detections against tracks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "trackers/change_mask.hpp"
#include "trackers/fda_tracker.hpp"
#include "trackers/utility.hpp"

namespace nyx {
namespace fdatracker {

namespace {

// Converts the radians from std::atan2 below into degrees, the unit in which each detection's roll
// is stored.
constexpr double kRadiansToDegrees = 57.29577951308232;

}  // namespace

// The worker thread starts at construction and sleeps in threadFunc until a hand-over sets busy.
FDATracker::DetectorWorkstate::DetectorWorkstate() { thread = std::thread([this] { threadFunc(); }); }

// Setting stop under the lock and notifying wakes a worker that is waiting for work. A detection
// already running is not interrupted, so join waits for runOnce to return.
FDATracker::DetectorWorkstate::~DetectorWorkstate() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
    work_available.notify_all();
  }
  if (thread.joinable()) thread.join();
}

// Runs on the worker thread while it holds lock, so the tracker thread's try_lock fails for the
// whole detection. It reads the working_frame, working_detector and settings set at the last
// hand-over, and rewrites detections.
void FDATracker::DetectorWorkstate::runOnce(cv::Mat& motion_state) {
  NYX_ASSERT(working_frame.image, 0x90ba8829);
  NYX_ASSERT(working_detector, 0x045b4254);
  LbfDetectorParams params = settings.params;
  const imaget::ImagePtr& image = working_frame.image;
  // s is a whole-number factor, the larger of the width and height ratios. A 1920x1080 image with
  // limits 640 and 480 gives max(3, 2) = 3; a 1000-pixel width with limit 640 gives 1, which
  // leaves the sizes unchanged.
  int s = 1;
  bool limited = false;
  if (settings.max_processed_width > 0 && settings.max_processed_width < image->cols) {
    s = std::max(s, image->cols / settings.max_processed_width);
    limited = true;
  }
  if (settings.max_processed_height > 0 && settings.max_processed_height < image->rows) {
    s = std::max(s, image->rows / settings.max_processed_height);
    limited = true;
  }
  if (limited) {
    // Multiplies a size by s, saturating at the largest int instead of overflowing.
    auto times = [s](int v) {
      return static_cast<int>(std::min<long long>(static_cast<long long>(v) * s, 0x7fffffff));
    };
    params.min_size = cv::Size(times(params.min_size.width), times(params.min_size.height));
    params.max_size = cv::Size(times(params.max_size.width), times(params.max_size.height));
  }
  // The threshold is clamped to the int16 range so the narrowing cast keeps its sign and order;
  // for example, 40000 becomes 32767.
  const int threshold = std::max(-32768, std::min(32767, settings.move_detection_threshold));
  // motion_state is the worker thread's own Mat, kept between calls, so each change mask depends
  // on the frames handed over before it.
  const cv::Mat mask =
      facetrackerscommon::makeChangeMask(motion_state, image, params.min_size, static_cast<std::int16_t>(threshold));
  const std::vector<detector::DetectedFace> faces = working_detector->detect(image, params, mask);
  // Previous results are replaced entirely; only the listed fields are copied, and the rest keep
  // their default values.
  detections.assign(faces.size(), detector::DetectedFace());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const detector::DetectedFace& f = faces[i];
    detector::DetectedFace& d = detections[i];
    d.rect = f.rect;
    d.eyes_flag = f.eyes_flag;
    d.eyes[0] = f.eyes[0];
    d.eyes[1] = f.eyes[1];
    d.score = f.score;
    d.score_flag = f.score_flag;
    // Roll in degrees, from the first source available. The top direction comes first: pointing
    // up, (0,-1), gives 0 and pointing right, (1,0), gives 90. Next is the eye-to-eye line, where
    // level eyes give 0. Last is base_angle: 1 gives -90, 2 gives 90, 3 gives 180 and anything
    // else 0.
    double angle = 0;
    if (f.top_direction_flag)
      angle = std::atan2(f.top_direction.x, -f.top_direction.y) * kRadiansToDegrees;
    else if (f.eyes_flag)
      angle = std::atan2(f.eyes[1].y - f.eyes[0].y, f.eyes[1].x - f.eyes[0].x) * kRadiansToDegrees;
    else
      angle = params.base_angle == 1 ? -90 : params.base_angle == 2 ? 90 : params.base_angle == 3 ? 180 : 0;
    d.roll = static_cast<float>(angle);
  }
}

// Waits for busy, runs one detection, clears busy and signals detection_done. A failed detection
// queues its error and still clears busy, so the tracker thread, which waits only while busy is
// set and errors is empty, is released. An exception thrown outside a pass ends the thread with a
// fatal entry queued.
void FDATracker::DetectorWorkstate::threadFunc() {
  // Deferred so the outer handler can check owns_lock and take the lock only if the failure
  // happened while it was released.
  std::unique_lock<std::mutex> guard(lock, std::defer_lock);
  cv::Mat motion_state;
  try {
    guard.lock();
    while (!stop) {
      if (!busy) {
        // The wait releases the lock while sleeping; after any wake-up, spurious ones included,
        // the loop checks stop and busy again.
        work_available.wait(guard);
        continue;
      }
      try {
        runOnce(motion_state);
        busy = false;
        detection_done.notify_all();
      } catch (const utils::rassert::Error& e) {
        errors.emplace_back(e.code, std::string("0xdcb966c6: ") + e.what());
        busy = false;
        detection_done.notify_all();
      } catch (const std::exception& e) {
        errors.emplace_back(0x65134d2e, std::string("0x65134d2e: ") + e.what());
        busy = false;
        detection_done.notify_all();
      } catch (...) {
        errors.emplace_back(0xb55f096a, "0xb55f096a: ...");
        busy = false;
        detection_done.notify_all();
      }
    }
    // Wakes any thread still waiting on detection_done before the worker exits.
    detection_done.notify_all();
    guard.unlock();
  } catch (...) {
    if (!guard.owns_lock()) guard.lock();
    try {
      // Rethrown only so the exception can be sorted by type into an error entry.
      throw;
    } catch (const utils::rassert::Error& e) {
      errors.emplace_back(e.code, std::string("fatal 0x25c996de: ") + e.what());
    } catch (const std::exception& e) {
      errors.emplace_back(0x4dea42b7, std::string("fatal 0x4dea42b7: ") + e.what());
    } catch (...) {
      errors.emplace_back(0xac536960, "fatal 0xac536960: ...");
    }
    detection_done.notify_all();
    guard.unlock();
  }
}

// Keeps at most limit + 2 entries (2 for a negative limit). It repeatedly drops the middle entry
// of the three consecutive frames that span the shortest time, so the first and last entries are
// never dropped. Example with room for 3 and timestamps 0, 10, 15, 40: the spans are 15 and 30, so
// 10 goes. Ties drop the earliest candidate.
void thinHistory(std::int32_t limit, std::vector<FrameWithTracks>& history) {
  const std::size_t m = limit < 0 ? 2 : static_cast<std::size_t>(limit) + 2;
  while (history.size() > m) {
    long long min_error_i = -1;
    std::int64_t min_error = 0;
    for (std::size_t k = 0; k + 2 < history.size(); ++k) {
      const std::int64_t gap = history[k + 2].frame.timestamp - history[k].frame.timestamp;
      if (min_error_i < 0 || gap < min_error) {
        min_error = gap;
        min_error_i = static_cast<long long>(k);
      }
    }
    // A history longer than m, which is at least 2, has three or more entries, so a candidate was
    // found.
    NYX_ASSERT(min_error_i >= 0, 0xbd7d3d1b);
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(min_error_i + 1));
  }
}

// Keeps the detections that match no track by the sameFace test. Each detection is measured by its
// rectangle's longer side, its centre and its roll. Example with the default factors: a 100-pixel
// detection and an 80-pixel track give s = 100 and a size gap of 20 < 40; they match if the
// centres are under 40 pixels apart and the angle cosine is at least 0.8.
std::vector<detector::DetectedFace> removeCoveredDetections(const FdaTrackerParams& params,
                                                            const std::vector<detector::DetectedFace>& detections,
                                                            const std::vector<TrackState>& tracks) {
  std::vector<detector::DetectedFace> kept;
  for (const detector::DetectedFace& d : detections) {
    const float ds = static_cast<float>(std::max(d.rect.width, d.rect.height));
    const double da = d.roll * CV_PI / 180.0;
    const float dsin = static_cast<float>(std::sin(da)), dcos = static_cast<float>(std::cos(da));
    const float cx = static_cast<float>(d.rect.x) + static_cast<float>(d.rect.width) / 2.0f;
    const float cy = static_cast<float>(d.rect.y) + static_cast<float>(d.rect.height) / 2.0f;
    bool covered = false;
    for (const TrackState& t : tracks) {
      const float ts = t.box_height;
      const float s = std::max(ds, ts);
      const double ta = t.box_angle * CV_PI / 180.0;
      // sin·sin + cos·cos is the cosine of the angle difference, so a tolerance of 0.2 accepts up
      // to about 37 degrees.
      const float dot = dsin * static_cast<float>(std::sin(ta)) + dcos * static_cast<float>(std::cos(ta));
      const float dx = cx - t.box_x, dy = cy - t.box_y;
      if (std::fabs(ds - ts) < s * params.duplicate_size_factor && dot >= 1.0f - params.duplicate_angle_tolerance &&
          std::sqrt(dx * dx + dy * dy) < s * params.duplicate_distance_factor) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(d);
  }
  return kept;
}

// Drops each fresh track that sameFace matches with any existing track; the survivors keep their
// order.
std::vector<TrackState> removeDuplicateTracks(const FdaTrackerParams& params, const std::vector<TrackState>& fresh,
                                              const std::vector<TrackState>& existing) {
  if (fresh.empty()) return fresh;
  std::vector<TrackState> kept;
  for (const TrackState& t : fresh) {
    bool duplicate = false;
    for (const TrackState& e : existing)
      if (sameFace(params, t, e)) {
        duplicate = true;
        break;
      }
    if (!duplicate) kept.push_back(t);
  }
  return kept;
}

// Called once per frame on the tracker thread. It records the frame and decides whether to hand it
// to the worker. On a hand-over, it turns the worker's previous detections into new tracks and
// carries them through the recorded frames to this one. Without a hand-over, the input tracks come
// back unchanged.
std::vector<TrackState> FDATracker::updateWithDetector(std::int32_t& next_id, const FdaTrackerParams& params,
                                                       const DetectionSettings& settings, Frame frame,
                                                       const std::vector<TrackState>& tracks,
                                                       const cv::Ptr<detector::FaceDetector>& detector,
                                                       DetectorWorkstate& work) const {
  NYX_ASSERT(frame.image, 0x9c5f8d67);
  NYX_ASSERT(detector, 0x86472092);
  // The history stores the image returned by cloneImage rather than the caller's image.
  frame.image = imaget::cloneImage(frame.image);
  work.detection_results_frames_history.push_back({frame, tracks});
  thinHistory(settings.history_limit, work.detection_results_frames_history);
  // The count includes this frame, so the first frame after a hand-over gives 1.
  const std::int32_t n = ++work.frames_since_hand_over;

  std::unique_lock<std::mutex> guard(work.lock, std::defer_lock);
  // Once max_detection_period frames have passed (e.g. 5 with a period of 5), the tracker blocks
  // until the worker is idle or has reported an error, which forces a hand-over.
  if (settings.max_detection_period > 0 && n >= settings.max_detection_period) {
    guard.lock();
    while (work.busy && work.errors.empty()) work.detection_done.wait(guard);
  } else {
    // Otherwise the hand-over is skipped if fewer than min_detection_period seconds have passed
    // since the last one (e.g. 0.15 s against 0.2 s), or if the worker is holding the lock during
    // a detection.
    const std::int64_t now = facetrackerscommon::monotonicNanoseconds();
    if (settings.min_detection_period > 0 &&
        static_cast<double>(std::llabs(now - work.last_hand_over_time)) / 1e9 <
            static_cast<double>(settings.min_detection_period))
      return tracks;
    if (!guard.try_lock()) return tracks;
  }
  // Worker errors are rethrown here on the tracker thread, one per call, in the order they were
  // queued.
  if (!work.errors.empty()) {
    const utils::rassert::Error error = work.errors.front();
    work.errors.pop_front();
    throw error;
  }
  // busy can still be set when the worker has not yet picked up the previous hand-over.
  if (work.busy) return tracks;

  work.frames_since_hand_over = 0;
  work.last_hand_over_time = facetrackerscommon::monotonicNanoseconds();
  std::vector<detector::DetectedFace> detections;
  // The results and history are taken out under the lock; the work that uses them runs after the
  // lock is released.
  detections.swap(work.detections);
  std::vector<FrameWithTracks> history;
  history.swap(work.detection_results_frames_history);
  // Read before working_frame is overwritten: this is the frame on which the taken detections were
  // found.
  const std::int32_t detection_results_frame_id = work.working_frame.frame_id;
  work.settings = settings;
  work.working_frame = frame;
  work.working_detector = detector;
  work.busy = true;
  // The new history starts at the frame being handed over now, so that frame is the front entry
  // when these results come back.
  work.detection_results_frames_history = {{frame, tracks}};
  work.work_available.notify_all();
  guard.unlock();

  // With no detections there is nothing to merge; this also covers the first call, when no
  // detection has run yet.
  if (detections.empty()) return tracks;
  NYX_ASSERT_T(history.front().frame.frame_id == detection_results_frame_id,
               "detection_results_frames_history.front().frame.frame_id == detection_results_frame_id", 0x44dc233f);
  NYX_ASSERT_T(history.back().frame.frame_id == frame.frame_id,
               "detection_results_frames_history.back().frame.frame_id == frame.frame_id", 0x3dbc4cce);
  NYX_ASSERT_T(history.size() >= 2, "detection_results_frames_history.size() >= 2", 0x5e7b53dc);
  // Detections already covered by tracks on the detection frame are dropped; the rest become new
  // tracks on that frame.
  const std::vector<detector::DetectedFace> fresh = removeCoveredDetections(params, detections, history.front().tracks);
  std::vector<TrackState> cur;
  for (const detector::DetectedFace& d : fresh) cur.push_back(newTrack(next_id, params, d, history.front().frame));
  std::vector<TrackState> result;
  // Moves the new tracks forward one recorded frame at a time. At each frame it filters them,
  // drops those matching the tracks recorded there, keeps the survivors, then tracks them to the
  // next frame. Survivors from every frame are appended, so result holds one entry per surviving
  // track per recorded frame, told apart by frame_id, followed by the input tracks.
  for (std::size_t k = 0;; ++k) {
    // Filtering first also removes failed tracks, which trackToFrame rejects by assertion.
    cur = filterTracks(next_id, params, cur);
    cur = removeDuplicateTracks(params, cur, history[k].tracks);
    result.insert(result.end(), cur.begin(), cur.end());
    if (k + 1 == history.size()) break;
    for (TrackState& s : cur) s = trackToFrame(params, history[k].frame, history[k + 1].frame, s);
  }
  result.insert(result.end(), tracks.begin(), tracks.end());
  // The new tracks on the current frame are added to the fresh history's front entry, so the next
  // hand-over's detections are checked against them too.
  std::vector<TrackState>& entry = work.detection_results_frames_history.front().tracks;
  entry.insert(entry.end(), cur.begin(), cur.end());
  return result;
}

}  // namespace fdatracker
}  // namespace nyx
