/*
 * Tracks faces as heads, each a 3x3 head transform, from frame to frame and feeds them with face
 * detections that run either inline or on a second thread. Each update tracks the heads with the
 * routine chosen at construction, merges heads that overlap, and drops heads that have shrunk,
 * stayed occluded too long or no longer match their learned appearance. The owner and the
 * detection thread hand over work through detectionState: the owner writes detectionFrame and sets
 * kRequested, and reads detectedPositions and detectedFaces only once the thread is back in
 * kWaiting. Faces new in a detection are replayed over a thinned history of the frames since the
 * detection frame, and each replay step is reported through newHeads with its age.
 */
#include "trackers/head_tracker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "trackers/change_mask.hpp"
#include "trackers/feature_points.hpp"
#include "trackers/head_correction.hpp"
#include "trackers/head_geometry.hpp"
#include "trackers/head_transform.hpp"
#include "trackers/histogram_comparator.hpp"
#include "trackers/utility.hpp"
#include "trackers/weighted_optical_flow.hpp"
#include "utils/error.hpp"

namespace korrintracker {

using namespace facetrackerscommon;

namespace {

// Smallest rectangle holding both; the corners of every rectangle count, even a zero-sized one.
cv::Rect uniteByCorners(const cv::Rect& a, const cv::Rect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// A 2x2 rectangle at the integer centre, e.g. {10, 20, 30, 40} gives {25, 40, 2, 2}.
cv::Rect centreOf(const cv::Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2, 2, 2}; }

// Tracking and appearance checks work on BGR for colour frames and on grey otherwise.
cv::Mat colourForm(const imaget::ImagePtr& frame) { return frame->colored ? frame->getBgr() : frame->getGray(); }

// A head with only an id and a position: the other two members start as an empty float matrix and
// no points.
FaceHead freshHead(int id, const cv::Mat& position) {
  return FaceHead(id, position, cv::Mat(0, 0, CV_32F), std::vector<cv::Point2f>());
}

// FaceHead keeps each of the 9 cells as 7 numbers: 6 bins followed by the count at index 6.
void histogramOfHead(const FaceHead& head, HistogramComparator& out) {
  out.empty = head.histogramUnlearned;
  for (std::size_t k = 0; k < 9; ++k) {
    for (std::size_t b = 0; b < 6; ++b) out.cells[k].bins[b] = head.histogramCells[k][b];
    out.cells[k].count = head.histogramCells[k][6];
  }
}

}  // namespace

// With withMotion, the head's last motion is applied once more to its transform and the rectangle
// of that predicted position is united in, so the region also covers where the head is expected
// next. The margin widens every side, so width and height each grow by 2 * margin.
cv::Rect headRect(const FaceHead& head, int margin, bool withMotion, bool centresOnly) {
  cv::Rect a = headBoundingRect(head.transform);
  if (centresOnly) a = centreOf(a);
  if (withMotion && !head.lastMotion.empty()) {
    cv::Mat moved = cloneAsFloat(head.lastMotion) * cloneAsFloat(head.transform);
    cv::Rect b = headBoundingRect(moved);
    if (centresOnly) b = centreOf(b);
    a = uniteByCorners(a, b);
  }
  return {a.x - margin, a.y - margin, a.width + 2 * margin, a.height + 2 * margin};
}

// Stable in-place compaction: kept heads move forward and the tail is erased. Flags shorter than
// heads count as false, e.g. flags {true, false} on three heads with keepFlagged false keeps heads
// 1 and 2.
void eraseFlaggedHeads(std::vector<FaceHead>& heads, const std::vector<bool>& flags, bool keepFlagged) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const bool flag = i < flags.size() && flags[i];
    if (flag != keepFlagged) continue;
    if (out != i) heads[out] = heads[i];
    ++out;
  }
  heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(out), heads.end());
}

// Bands are rounded, so the boundaries fall at y = 8, 24, 40, …: y = 7.9 gives band 0 and y = 8
// gives band 1.
bool bandedPointLess(const cv::Point2f& a, const cv::Point2f& b) {
  const int band_a = static_cast<int>(a.y / 16 + 0.5f);
  const int band_b = static_cast<int>(b.y / 16 + 0.5f);
  if (band_a != band_b) return band_a < band_b;
  return a.x < b.x;
}

// Two more history entries than historyExtraFrames, because the thinning in checkDetectionFaces
// always keeps the first and the last frame.
HeadTracker::HeadTracker(const nyx::FaceTrackerParams& p, int startId)
    : lastHeadId(startId),
      minDetectionPeriod(p.minDetectionPeriod),
      maxDetectionPeriod(p.maxDetectionPeriod),
      minFaceSize(p.minFaceSize),
      lockOnFaces(p.lockOnFaces),
      syncDetection(p.syncDetection),
      drawDetections(p.drawDetections),
      drawLandmarkFit(p.drawLandmarkFit),
      historyFrameStep(p.historyFrameStep),
      detectionHistoryMaxSize(p.historyExtraFrames + 2),
      faceDetector(p.faceDetector),
      lbfDetectorParams(p.lbfDetectorParams),
      requestParams(p.lbfDetectorParams),
      useMoveDetection(p.useMoveDetection),
      moveDetectionThreshold(p.moveDetectionThreshold),
      maxHistogramMismatchTime(p.maxHistogramMismatchTime),
      maxComparatorMismatchCount(p.maxComparatorMismatchCount),
      maxOcclusionTimeWait(p.maxOcclusionTimeWait),
      offlineWork(p.offlineWork),
      maxHistogramMismatchCount(p.maxHistogramMismatchCount),
      maxOcclusionCountWait(p.maxOcclusionCountWait),
      flowRoiMarginRatio(p.flowRoiMarginRatio),
      patternMarginScale(p.patternMarginScale),
      lostCheckMethod(p.lostCheckMethod) {
  // Any trackingMethod other than 1, 2 or 3 selects the optical-flow routine.
  switch (p.trackingMethod) {
    case 1:
      trackRoutine = &HeadTracker::trackHeads_colorPattern;
      break;
    case 2:
      trackRoutine = &HeadTracker::trackHeads_hybrid;
      break;
    case 3:
      trackRoutine = &HeadTracker::trackHeads_hybridKalman;
      break;
    default:
      trackRoutine = &HeadTracker::trackHeads_LK;
  }
  // Only the asynchronous mode starts a thread; in sync mode checkDetectionFaces runs the detector
  // inline.
  if (!syncDetection) {
    detectionState.store(kConstructed, std::memory_order_release);
    stopFlag.store(false, std::memory_order_release);
    detectionThread = std::thread([this] { detectionThreadLoop(); });
  }
}

HeadTracker::~HeadTracker() {
  // The notify is repeated every 10 ms until the thread reports kFinished, so a wake-up sent
  // before the thread reached its wait is not lost.
  if (!syncDetection && detectionThread.joinable()) {
    stopFlag.store(true, std::memory_order_release);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(detectionMutex);
        detectionCondition.notify_all();
      }
      std::unique_lock<std::mutex> lock(finishedMutex);
      if (finishedCondition.wait_for(lock, std::chrono::milliseconds(10), [this] {
            return detectionState.load(std::memory_order_acquire) == kFinished;
          }))
        break;
    }
    // The join can only return because the loop above saw kFinished, which the thread sets after
    // leaving its loop.
    detectionThread.join();
  }
}

void HeadTracker::update(const imaget::ImagePtr& frame, cv::Mat* debug) {
  // New heads are reported per update, so the previous frame's list is dropped before any
  // detection can add to it.
  newHeadAges.clear();
  newHeads.clear();
  try {
    updateImpl(frame, debug);
  } catch (const std::exception& e) {
    rethrowAsTrackerError(e);
  }
}

void HeadTracker::updateImpl(const imaget::ImagePtr& frame, cv::Mat* debug) {
  NYX_ASSERT(frame != nullptr, 0x00000000);
  // The first frame only becomes the previous frame; tracking needs two frames.
  if (!previousFrame) {
    previousFrame = imaget::cloneImage(frame);
    return;
  }
  if (frame->rows != previousFrame->rows || frame->cols != previousFrame->cols) {
    restartFrom(frame);
    return;
  }
  currentFrame = imaget::cloneImage(frame);
  bool requested = false;
  // In async mode the request is made on the current frame before tracking, so the snapshot taken
  // after tracking holds the heads as they stand on the detection frame.
  if (!syncDetection) requested = checkDetectionFaces(currentFrame);
  (this->*trackRoutine)(colourForm(previousFrame), colourForm(currentFrame), heads, debug);
  previousFrame = currentFrame;
  // In sync mode detection runs after tracking, so fresh heads are not tracked again on the frame
  // they were found in.
  if (syncDetection) checkDetectionFaces(currentFrame);
  checkAllHeads();
  // This snapshot is what applyDetectionFaces later matches detections against, since detections
  // describe this frame.
  if (requested) headsAtDetection = heads;
  checkLostFaces(frame);
  if (drawDetections && debug) {
    std::lock_guard<std::mutex> lock(debugDetectionRectsMutex);
    for (cv::Rect& r : debugDetectionRects) {
      if (r.width > 0 && r.height > 0) cv::rectangle(*debug, r, cv::Scalar(128, 128, 128), 3, cv::LINE_8);
      // Each rectangle shrinks by 2 on every side per frame and is drawn only while it keeps a
      // positive size, so a 40x40 box shows for 10 frames (40, 36, …, 4).
      r = cv::Rect(r.x + 2, r.y + 2, r.width - 4, r.height - 4);
    }
  }
}

void HeadTracker::restartFrom(const imaget::ImagePtr& frame) {
  if (!syncDetection) {
    // A detection run on a frame of the old size ends first; its results
    // are dropped with everything else.
    for (;;) {
      const int state = detectionState.load(std::memory_order_acquire);
      // Results written by a run still in progress would otherwise be applied to the new tracker
      // state.
      if (state == kWaiting || state == kFinished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  heads.clear();
  headsAtDetection.clear();
  framesSinceLastDetectionRun.clear();
  framesSinceLastDetectionRunIds.clear();
  framesSinceDetection = 0;
  lastDetectionTick = 0;
  detectionFrame.reset();
  detectedPositions.clear();
  detectedFaces.clear();
  {
    std::lock_guard<std::mutex> lock(debugDetectionRectsMutex);
    debugDetectionRects.clear();
  }
  currentFrame.reset();
  previousFrame = imaget::cloneImage(frame);
}

bool HeadTracker::checkDetectionFaces(const imaget::ImagePtr& frame) {
  if (syncDetection) {
    // Sync mode detects only when no head is tracked, and applies the result at once.
    if (!heads.empty()) return false;
    detectionFrame = frame;
    runDetector(lbfDetectorParams);
    applyDetectionFaces(detectedPositions, detectedFaces);
    detectedPositions.clear();
    detectedFaces.clear();
    return true;
  }
  // Once maxDetectionPeriod frames have passed since the last request, the owner blocks until the
  // running detection ends, so detections are at most that many frames apart.
  if (maxDetectionPeriod > 0 && framesSinceDetection >= maxDetectionPeriod) {
    for (;;) {
      const int state = detectionState.load(std::memory_order_acquire);
      if (state == kWaiting || state == kFinished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool result = false;
  bool record = false;
  // kWaiting means the thread is idle and no longer writes detectedPositions or detectedFaces, so
  // they can be read and cleared here.
  if (detectionState.load(std::memory_order_acquire) == kWaiting) {
    if (!detectedPositions.empty()) {
      applyDetectionFaces(detectedPositions, detectedFaces);
      detectedPositions.clear();
      detectedFaces.clear();
    }
    const std::int64_t now = monotonicNanoseconds();
    // A positive maxDetectionPeriod requests whenever the thread is idle; otherwise at least
    // minDetectionPeriod seconds must pass since the last request.
    const bool request = maxDetectionPeriod > 0 ||
                         static_cast<double>(now - lastDetectionTick) >= static_cast<double>(minDetectionPeriod) * 1e9;
    if (request) {
      detectionFrame = frame;
      requestParams = lbfDetectorParams;
      {
        // The state changes under detectionMutex so the thread cannot check its wait predicate
        // between the store and the notify.
        std::lock_guard<std::mutex> lock(detectionMutex);
        detectionState.store(kRequested, std::memory_order_release);
        detectionCondition.notify_all();
      }
      lastDetectionTick = now;
      // A new request starts a fresh history; this frame then enters it with id 0.
      framesSinceLastDetectionRun.clear();
      framesSinceLastDetectionRunIds.clear();
      framesSinceDetection = 0;
      result = true;
      record = true;
    }
  }
  if (!record) {
    const int s = historyFrameStep;
    // historyFrameStep -1 records every frame, 0 records only frame 0 after a request, and a
    // positive step records every step-th frame.
    const bool enters = s == -1 || (s == 0 && framesSinceDetection == 0) ||
                        (s != 0 && s != -1 && framesSinceDetection % s == 0);
    if (!enters) {
      ++framesSinceDetection;
      return false;
    }
  }
  NYX_ASSERT(detectionHistoryMaxSize >= 2, 0x00000000);
  framesSinceLastDetectionRun.push_back(frame);
  framesSinceLastDetectionRunIds.push_back(framesSinceDetection);
  const int n = static_cast<int>(framesSinceLastDetectionRun.size());
  // When the history is full, one inner entry is dropped: the one whose neighbours are closest in
  // frame id. For example, ids 0, 1, 2, 4 with room for 3: entry 1 has gap 2 and entry 2 has gap
  // 3, so id 1 goes and 0, 2, 4 stay. The first and last entries are never dropped.
  if (n > detectionHistoryMaxSize) {
    NYX_ASSERT(framesSinceLastDetectionRunIds.size() == framesSinceLastDetectionRun.size(), 0x00000000);
    const std::vector<int>& ids = framesSinceLastDetectionRunIds;
    int best_id = -1;
    int best_gap = 0;
    for (int i = 1; i <= n - 2; ++i) {
      const int gap = ids[i + 1] - ids[i - 1];
      if (best_id < 0 || gap < best_gap) {
        best_id = i;
        best_gap = gap;
      }
    }
    // A history size of at least 2 makes n at least 3 here, so the loop checks at least one inner
    // entry.
    NYX_ASSERT(best_id >= 0, 0x00000000);
    framesSinceLastDetectionRun.erase(framesSinceLastDetectionRun.begin() + best_id);
    framesSinceLastDetectionRunIds.erase(framesSinceLastDetectionRunIds.begin() + best_id);
  }
  ++framesSinceDetection;
  return result;
}

void HeadTracker::detectionThreadLoop() {
  // States run kStarted, then kWaiting, kDetecting and back to kWaiting for each request, and
  // kFinished at exit.
  detectionState.store(kStarted, std::memory_order_release);
  while (!stopFlag.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> lock(detectionMutex);
      // kWaiting is set under the same mutex the owner uses to store kRequested, so a request made
      // between the store and the wait is still seen by the predicate.
      detectionState.store(kWaiting, std::memory_order_release);
      detectionCondition.wait(lock, [this] {
        return stopFlag.load(std::memory_order_acquire) ||
               detectionState.load(std::memory_order_acquire) == kRequested;
      });
    }
    if (stopFlag.load(std::memory_order_acquire)) break;
    detectionState.store(kDetecting, std::memory_order_release);
    // A failing run is logged and the loop goes on waiting; detectedPositions and detectedFaces
    // are assigned only at the end of runDetector, so they keep their earlier contents.
    try {
      detectFaces();
    } catch (const std::exception& e) {
      std::clog << std::string(10, '\n');
      for (int i = 0; i < 3; ++i) std::clog << "detection thread exception!: '" << e.what() << "'" << std::endl;
      for (int i = 0; i < 10; ++i) std::clog << std::endl;
    } catch (...) {
      std::clog << std::string(10, '\n');
      std::clog << "detection thread exception!" << std::endl;
      std::cout << "detection thread exception!" << std::endl;
      std::cerr << "detection thread exception!" << std::endl;
      for (int i = 0; i < 10; ++i) std::clog << std::endl;
    }
  }
  {
    // Stored under finishedMutex so the destructor's timed wait cannot miss the change between its
    // predicate check and its sleep.
    std::lock_guard<std::mutex> lock(finishedMutex);
    detectionState.store(kFinished, std::memory_order_release);
  }
  finishedCondition.notify_all();
}

// Reads requestParams, not lbfDetectorParams, because the owner may change its own copy while the
// run is in progress.
void HeadTracker::detectFaces() { runDetector(requestParams); }

void HeadTracker::runDetector(const nyx::LbfDetectorParams& params) {
  NYX_ASSERT(faceDetector, 0x00000000);
  NYX_ASSERT(detectionFrame != nullptr, 0x00000000);
  cv::Mat mask;
  if (useMoveDetection) {
    // The threshold is clamped to the int16 range before the narrowing cast.
    const int threshold = std::max(-32768, std::min(32767, moveDetectionThreshold));
    mask = makeChangeMask(moveDetectionFrame, detectionFrame, params.min_size, static_cast<std::int16_t>(threshold));
  }
  const std::vector<nyx::detector::DetectedFace> faces = faceDetector->detect(detectionFrame, params, mask);
  std::vector<cv::Rect> boxes;
  boxes.reserve(faces.size());
  for (const nyx::detector::DetectedFace& f : faces) boxes.push_back(f.rect);
  if (drawDetections) {
    std::lock_guard<std::mutex> lock(debugDetectionRectsMutex);
    debugDetectionRects = boxes;
  }
  std::vector<cv::Mat> positions;
  positions.reserve(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    cv::Mat position = transformFromRect(boxes[i]);
    float angle = 0.0f;
    // The roll angle is the eye line's direction in radians from the first eye to the second;
    // without eyes it stays 0.
    if (faces[i].eyes_flag)
      angle = std::atan2(faces[i].eyes[1].y - faces[i].eyes[0].y, faces[i].eyes[1].x - faces[i].eyes[0].x);
    shrinkToFace(position, angle);
    positions.push_back(position);
  }
  detectedPositions = std::move(positions);
  detectedFaces = faces;
}

void HeadTracker::applyDetectionFaces(const std::vector<cv::Mat>& positions,
                                      const std::vector<nyx::detector::DetectedFace>& faces) {
  // With lockOnFaces the detections are ignored once any head exists.
  if (lockOnFaces && !heads.empty()) return;
  NYX_ASSERT(framesSinceLastDetectionRunIds.size() == framesSinceLastDetectionRun.size(), 0x00000000);
  std::vector<FaceHead> fresh;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const cv::Mat& D = positions[i];
    float o = 0.0f;
    int m = -1;
    const FaceHead* snapshot = nullptr;
    // The detection is matched to the tracked snapshot head that covers the largest share of it;
    // occluded snapshot heads are skipped, and the first candidate is taken even at overlap 0.
    for (const FaceHead& h : headsAtDetection) {
      if (h.untrackedFrames >= 1) continue;
      const float c = headOverlap(h.transform, D);
      if (snapshot == nullptr || c > o) {
        o = c;
        m = h.id;
        snapshot = &h;
      }
    }
    FaceHead* current = nullptr;
    // The match also needs the head to still exist by id; a head removed since the request falls
    // through to the duplicate test.
    if (snapshot != nullptr && o > 0.6f)
      for (FaceHead& h : heads)
        if (h.id == m) current = &h;
    if (current != nullptr) {
      const cv::Mat C = cloneAsFloat(current->transform);
      // P is built from the snapshot, the current transform and the detection, the detection
      // having been made on the frame the snapshot belongs to.
      cv::Mat P = transferTransform(snapshot->transform, C, D);
      const float angle = headRotatedRect(C).angle;
      // The rotated rectangle's angle is in degrees and headAdjustment takes radians; near-upright
      // heads, under 30 degrees either way, are adjusted.
      if (std::fabs(angle) < 30.0f)
        applyMotion(P, headAdjustment(P, static_cast<float>(angle * CV_PI / 180.0), 0, 0, 1, 1));
      // Close agreement both ways, above 0.7, blends the two positions; otherwise the head
      // restarts at P.
      if (headOverlap(C, P) > 0.7f && headOverlap(P, C) > 0.7f)
        assignCloneAsFloat(current->transform, blendTransforms(C, P, 7, 1));
      else
        current->reset(P);
      continue;
    }
    bool duplicate = false;
    // Unlike the match above, this test also counts occluded snapshot heads, so a detection over
    // an occluded head does not start a new one.
    for (const FaceHead& h : headsAtDetection)
      if (headOverlap(D, h.transform) >= 0.5f && headOverlap(h.transform, D) >= 0.5f) duplicate = true;
    if (duplicate) continue;
    ++lastHeadId;
    FaceHead head = freshHead(lastHeadId, D);
    // A face list shorter than the positions gives a default DetectedFace for the key points.
    const nyx::detector::DetectedFace face = i < faces.size() ? faces[i] : nyx::detector::DetectedFace();
    head.keyPoints = nyx::fitter::keyPointsFromTwoPoints(face.eyes[0], face.eyes[1]);
    fresh.push_back(head);
  }
  const std::vector<int>& ids = framesSinceLastDetectionRunIds;
  for (const FaceHead& h : fresh) {
    // Age is counted in frames since the first history frame, e.g. ids 0, 2, 4 with
    // framesSinceDetection 5 give ages 5, 3 and 1 for the replay steps.
    newHeadAges.push_back(framesSinceDetection - (ids.empty() ? framesSinceDetection : ids[0]));
    newHeads.push_back(h);
  }
  // New heads are tracked through the recorded history up to the present, and each step is
  // reported with that step's age; heads the routine loses drop out of fresh.
  for (std::size_t k = 1; k < framesSinceLastDetectionRun.size(); ++k) {
    (this->*trackRoutine)(colourForm(framesSinceLastDetectionRun[k - 1]), colourForm(framesSinceLastDetectionRun[k]),
                          fresh, nullptr);
    for (const FaceHead& h : fresh) {
      newHeadAges.push_back(framesSinceDetection - ids[k]);
      newHeads.push_back(h);
    }
  }
  heads.insert(heads.end(), fresh.begin(), fresh.end());
  // Merging may rename new heads to older ids; the pairs map larger to smaller id and are applied
  // until no reported id is a merged one, so chains such as 9 to 7 and 7 to 3 end at 3.
  const std::vector<std::pair<int, int>> pairs = checkAllHeads();
  for (bool changed = true; changed;) {
    changed = false;
    for (FaceHead& h : newHeads)
      for (const std::pair<int, int>& p : pairs)
        if (h.id == p.first) {
          h.id = p.second;
          changed = true;
        }
  }
}

std::vector<std::pair<int, int>> HeadTracker::checkAllHeads() {
  std::vector<std::pair<int, int>> pairs;
  // Passes repeat until one finds no merge, because a merged head has a new transform that can
  // overlap others.
  for (bool merged = true; merged;) {
    merged = false;
    std::vector<bool> marked(heads.size(), false);
    for (std::size_t i = 0; i < heads.size(); ++i) {
      if (marked[i] || heads[i].untrackedFrames >= 1) continue;
      for (std::size_t j = i + 1; j < heads.size(); ++j) {
        if (marked[j] || heads[j].untrackedFrames >= 1) continue;
        // g is the share of head i inside head j, h the share of head j inside head i.
        const float g = headOverlap(heads[j].transform, heads[i].transform);
        const float h = headOverlap(heads[i].transform, heads[j].transform);
        // Mutual overlap above 0.4 merges the pair into slot i under the smaller id with a blended
        // transform, e.g. ids 3 and 8 become head 3 and the pair (8, 3).
        if (g > 0.4f && h > 0.4f) {
          const int small = std::min(heads[i].id, heads[j].id), large = std::max(heads[i].id, heads[j].id);
          pairs.emplace_back(large, small);
          heads[i] = freshHead(small, blendTransforms(heads[i].transform, heads[j].transform, 1, 1));
          marked[j] = true;
          merged = true;
          break;
        }
        // Otherwise a head lying mostly, above 0.5, inside the other is dropped.
        if (g > 0.5f) {
          marked[i] = true;
          break;
        }
        if (h > 0.5f) marked[j] = true;
      }
    }
    // Marked heads are removed after each pass, so indexes stay valid while the pass runs.
    eraseFlaggedHeads(heads, marked, false);
  }
  return pairs;
}

void HeadTracker::checkLostFaces(const imaget::ImagePtr& frame) {
  if (heads.empty()) return;
  const std::int64_t now = monotonicNanoseconds();
  const double nowSeconds = static_cast<double>(now) / 1e9;
  std::vector<bool> lost(heads.size(), false);
  for (std::size_t i = 0; i < heads.size(); ++i) {
    FaceHead& head = heads[i];
    const cv::RotatedRect R = headRotatedRect(head.transform);
    // The negated comparisons also flag a NaN size as lost.
    if (!(R.size.width >= static_cast<float>(minFaceSize)) || !(R.size.height >= static_cast<float>(minFaceSize))) {
      lost[i] = true;
      continue;
    }
    if (head.untrackedFrames >= 1) {
      // Occluded heads are dropped after maxOcclusionCountWait frames in offline work, otherwise
      // after maxOcclusionTimeWait seconds since untrackedSince.
      lost[i] = offlineWork ? head.untrackedFrames > maxOcclusionCountWait
                            : nowSeconds - head.untrackedSince > static_cast<double>(maxOcclusionTimeWait);
      continue;
    }
    cv::Mat I;
    cv::Mat Q;
    if (head.kalman) {
      I = head.kalman->patternImage();
      const float larger = std::max(R.size.width, R.size.height);
      // The pattern is compared at 50 pixels on the longer side: a 120x80 rectangle gives 50x33.3,
      // with a 2-pixel margin; Q then maps the head square into the pattern image.
      const cv::Size2f size(R.size.width * 50.0f / larger, R.size.height * 50.0f / larger);
      const cv::Mat T(headNormalizingTransform(head.transform, size, 2.0f));
      Q = T * cloneAsFloat(head.transform);
    } else {
      I = colourForm(frame);
      Q = cloneAsFloat(head.transform);
    }
    switch (lostCheckMethod) {
      // Method 2 checks no appearance, so only size and occlusion can lose a head.
      case 2:
        break;
      case 0: {
        const HistogramComparator fresh(I, Q);
        HistogramComparator stored;
        histogramOfHead(head, stored);
        const float d = HistogramComparator::distance(stored, fresh);
        // A close match, or a head with nothing learned yet, adds the fresh histogram scaled by
        // 100 and resets the miss counter or the last-match time.
        if (d < 0.409f || stored.empty) {
          for (std::size_t k = 0; k < 9; ++k) {
            for (std::size_t b = 0; b < 6; ++b) head.histogramCells[k][b] += fresh.cells[k].bins[b] * 100;
            head.histogramCells[k][6] += fresh.cells[k].count * 100;
          }
          if (head.histogramUnlearned) head.histogramUnlearned = fresh.empty;
          if (offlineWork)
            head.histogramMisses = 0;
          else
            head.histogramCheckTime = now;
        } else if (offlineWork) {
          ++head.histogramMisses;
          lost[i] = head.histogramMisses > maxHistogramMismatchCount;
        } else {
          // Online, a head is lost once no match has been seen for more than
          // maxHistogramMismatchTime seconds.
          lost[i] = static_cast<double>(now - head.histogramCheckTime) / 1e9 >
                    static_cast<double>(maxHistogramMismatchTime);
        }
        break;
      }
      case 1:
        // The first check learns the comparator; later checks count consecutive misses.
        if (head.comparator.isLearned()) {
          if (head.comparator.check(I.clone(), Q)) {
            head.comparatorMisses = 0;
          } else {
            ++head.comparatorMisses;
            lost[i] = head.comparatorMisses > maxComparatorMismatchCount;
          }
        } else {
          head.comparator.learn(I.clone(), Q);
          head.comparatorMisses = 0;
        }
        break;
      default:
        throw std::runtime_error("HeadTracker::checkLostFaces error: bad lostCheckMethod id");
    }
  }
  // With lockOnFaces lost heads are kept.
  if (!lockOnFaces) eraseFlaggedHeads(heads, lost, false);
}

void HeadTracker::trackHeads_LK(const cv::Mat& previous, const cv::Mat& current, std::vector<FaceHead>& list,
                                cv::Mat* debug) {
  if (list.empty()) return;
  std::vector<cv::Mat> T;
  T.reserve(list.size());
  for (const FaceHead& h : list) T.push_back(cloneAsFloat(h.transform));
  // The flow region is widened by a share of the frame's larger side, e.g. 0.1 on a 640x480 frame
  // gives a 64-pixel margin.
  const int margin = static_cast<int>(static_cast<float>(std::max(previous.rows, previous.cols)) * flowRoiMarginRatio);
  cv::Rect U = headRect(list[0], margin, true, false);
  for (std::size_t i = 1; i < list.size(); ++i) U = uniteByCorners(U, headRect(list[i], margin, true, false));
  // Clipping to the frame keeps previous(roi) and current(roi) valid; an empty result skips the
  // flow, and every head is then lost.
  const cv::Rect roi = U & cv::Rect(0, 0, previous.cols, previous.rows);
  const int ox = roi.x, oy = roi.y;
  if (debug) {
    cv::rectangle(*debug, roi, cv::Scalar(255, 0, 255), 1, cv::LINE_8);
    cv::rectangle(*debug, roi, cv::Scalar(64, 255, 64), 2, cv::LINE_8);
  }
  struct Record {
    cv::Point2f p;
    int head;
  };
  std::vector<Record> records;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::vector<cv::Point2f> features;
    getFeatures(list[i], previous, features);
    // A head with too few features contributes no points and is lost below.
    if (features.size() < static_cast<std::size_t>(FaceHead::minTrackPoints)) continue;
    for (const cv::Point2f& f : features) records.push_back({f, static_cast<int>(i)});
  }
  // After sorting, index k of records, prevPts, nextPts and status refers to the same point.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return bandedPointLess(a.p, b.p); });
  std::vector<cv::Point2f> prevPts, nextPts;
  std::vector<unsigned char> status;
  if (!records.empty() && roi.area() > 0) {
    for (const Record& r : records) prevPts.emplace_back(r.p.x - static_cast<float>(ox), r.p.y - static_cast<float>(oy));
    nextPts.assign(prevPts.size(), cv::Point2f(0, 0));
    // The copied transforms get the crop offset taken from their translation so they match the
    // crop coordinates the flow works in; the heads' own transforms stay as they are.
    for (cv::Mat& t : T) {
      t.at<float>(0, 2) -= static_cast<float>(ox);
      t.at<float>(1, 2) -= static_cast<float>(oy);
    }
    calcWeightedOpticalFlowPyrLK(previous(roi), current(roi), T, prevPts, nextPts, status, cv::noArray(),
                                 cv::Size(12, 12), 3, headFlowCriteria(), 0, 1e-4);
    // Points are shifted back to full-frame coordinates before the heads use them.
    for (cv::Point2f& p : prevPts) p += cv::Point2f(static_cast<float>(ox), static_cast<float>(oy));
    for (cv::Point2f& p : nextPts) p += cv::Point2f(static_cast<float>(ox), static_cast<float>(oy));
    if (debug)
      for (std::size_t k = 0; k < prevPts.size(); ++k)
        if (status[k] == 0)
          cv::circle(*debug, cv::Point(cvRound(prevPts[k].x), cvRound(prevPts[k].y)), 1, cv::Scalar(255, 0, 0), 1);
  } else {
    status.clear();
  }
  std::vector<bool> lost(list.size(), false);
  for (std::size_t h = 0; h < list.size(); ++h) {
    std::vector<cv::Point2f> first, second;
    for (std::size_t k = 0; k < status.size(); ++k)
      if (records[k].head == static_cast<int>(h) && status[k] != 0) {
        first.push_back(prevPts[k]);
        second.push_back(nextPts[k]);
      }
    // A head needs at least minTrackPoints points that the flow kept, and trackWithPoints must
    // accept them.
    if (first.size() < static_cast<std::size_t>(FaceHead::minTrackPoints)) {
      lost[h] = true;
      continue;
    }
    if (!list[h].trackWithPoints(first, second, debug, nullptr)) {
      lost[h] = true;
      continue;
    }
    if (debug) {
      const cv::RotatedRect r = headRotatedRect(list[h].transform);
      cv::ellipse(*debug, r, cv::Scalar(255, 0, 0), 2);
    }
  }
  eraseFlaggedHeads(list, lost, false);
}

std::vector<TrackedFaceEntry> HeadTracker::getFaces() const {
  std::vector<TrackedFaceEntry> out;
  out.reserve(heads.size());
  for (const FaceHead& h : heads)
    out.push_back({headRotatedRect(h.transform), h.id, h.untrackedFrames >= 1, 0, h.keyPoints});
  return out;
}

std::vector<TrackedFaceEntry> HeadTracker::getNewFaces() const {
  std::vector<TrackedFaceEntry> out;
  out.reserve(newHeads.size());
  for (std::size_t i = 0; i < newHeads.size(); ++i) {
    const FaceHead& h = newHeads[i];
    // New faces carry no key points; the age comes from applyDetectionFaces.
    out.push_back({headRotatedRect(h.transform), h.id, h.untrackedFrames >= 1,
                   i < newHeadAges.size() ? newHeadAges[i] : 0, nyx::fitter::NyxKeyPoints()});
  }
  return out;
}

void HeadTracker::removeFace(int id) {
  std::vector<bool> flags(heads.size(), false);
  // Every head with this id is removed.
  for (std::size_t i = 0; i < heads.size(); ++i) flags[i] = heads[i].id == id;
  eraseFlaggedHeads(heads, flags, false);
}

int HeadTracker::addFace(const cv::Rect& rect) {
  ++lastHeadId;
  // Manually added heads take the next id and start without histograms or key points.
  heads.push_back(freshHead(lastHeadId, transformFromRect(rect)));
  return lastHeadId;
}

void HeadTracker::setLandmarks(const std::vector<LandmarkSet>& sets, const std::vector<cv::Point2f>& meanShapePoints,
                               const cv::Rect& meanShapeBox, bool motionFlag) {
  try {
    const cv::Mat B = transformFromRect(meanShapeBox);
    // The mean shape is expressed in head coordinates of its box so it can be laid onto each head.
    const std::vector<cv::Point2f> M = imageToHead(B, meanShapePoints);
    cv::Mat scratch;
    if (drawLandmarkFit) scratch = cv::Mat::zeros(480, 640, CV_8UC3);
    for (FaceHead& head : heads) {
      for (const LandmarkSet& set : sets) {
        if (set.id != head.id) continue;
        // Each head uses the first set with its id; heads without a set stay as they are.
        correctByLandmarks(head, set.points, M, motionFlag, drawLandmarkFit ? &scratch : nullptr);
        break;
      }
    }
  } catch (const std::exception& e) {
    rethrowAsTrackerError(e);
  }
}

std::vector<cv::Mat> HeadTracker::headPositions() const {
  std::vector<cv::Mat> out;
  for (const FaceHead& h : heads) out.push_back(cloneAsFloat(h.transform));
  return out;
}

void HeadTracker::drawHeads(cv::Mat& image, const cv::Scalar& colour, int thickness, bool outlines) const {
  for (const FaceHead& h : heads) {
    if (outlines) {
      h.draw(image, colour, thickness);
    } else {
      cv::Point2f corners[4];
      headRotatedRect(h.transform).points(corners);
      for (int k = 0; k < 4; ++k) cv::line(image, corners[k], corners[(k + 1) % 4], colour, thickness);
    }
  }
}

cv::Mat HeadTracker::scratchImage(int index, cv::Size size) {
  // A negative index gives an empty matrix and changes nothing.
  if (index < 0) return cv::Mat();
  if (static_cast<std::size_t>(index) >= scratchImages.size()) scratchImages.resize(static_cast<std::size_t>(index) + 1);
  cv::Mat& entry = scratchImages[static_cast<std::size_t>(index)];
  // An entry is reallocated zeroed whenever the requested size changes; the returned matrix shares
  // the entry's data, so writes to it persist for later calls.
  if (entry.size() != size) entry = cv::Mat::zeros(size, CV_8UC1);
  return entry;
}

}  // namespace korrintracker
