/*
 * Implements a cascade face tracker split over two threads. Each process call hands the gray frame
 * to SeparateDetectionWork. When its thread is asleep and the minimum period has passed, it copies
 * the frame for a whole-frame search and returns the last finished result. The caller's thread
 * then searches windows around either those boxes or the predicted positions of known tracks,
 * matches the finds to tracks by overlap, and ages or drops the tracks. getObjects reports only
 * tracks shown long enough, with smoothed sizes. The atomic state, one mutex and two condition
 * variables order start, stop and the frame handoff.
 */
#include "detectors/detection_based_tracker.hpp"

#include <algorithm>
#include <exception>

namespace cv2 {

namespace {

// Identities of tracked faces, shared by every tracker of the process.
std::atomic<int> nextTrackedObjectId{0};

bool validParameters(const DetectionBasedTracker::Parameters& p) {
  // These are the same limits the tracker constructor asserts. A maxObjectSize of 0 becomes an
  // empty maximum size, which detectMultiScale treats as no upper bound.
  return p.minObjectSize > 0 && p.maxObjectSize >= 0 && p.scaleFactor > 1.0 && p.maxTrackLifetime >= 0;
}

[[noreturn]] void failAssert(const char* text, const char* function, int line) {
  cv::error(cv::Error::StsAssert, text, function, __FILE__, line);
  std::terminate();  // not reached: cv::error throws
}

#define TRACKER_ASSERT(expr, text, function) \
  do {                                       \
    if (!(expr)) failAssert(text, function, __LINE__); \
  } while (0)

CascadeSearch cascadeSearch(cv::CascadeClassifier& cascade) {
  // The lambda holds a reference, so the cascade must outlive the search. Here it is
  // cascadeInThread, a member of the same object that keeps the search.
  return [&cascade](const cv::Mat& image, std::vector<cv::Rect>& found, double scale, int neighbours, int flags,
                    cv::Size min_size, cv::Size max_size) {
    cascade.detectMultiScale(image, found, scale, neighbours, flags, min_size, max_size);
  };
}

cv::Point2f centerRect(const cv::Rect& r) {
  // Uses float halves: box (10, 20, 5, 5) gives center (12.5, 22.5).
  return cv::Point2f(static_cast<float>(r.x) + static_cast<float>(r.width) / 2.0f,
                     static_cast<float>(r.y) + static_cast<float>(r.height) / 2.0f);
}

bool loadCascade(cv::CascadeClassifier& cascade, const std::string& path) {
  try {
    // Both a failed load and a loaded but empty cascade count as failure.
    return cascade.load(path) && !cascade.empty();
  } catch (const cv::Exception&) {
    // A readable file that is not a cascade.
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Detection thread

SeparateDetectionWork::SeparateDetectionWork(DetectionBasedTracker& tracker, const std::string& cascade_path)
    : detectionBasedTracker(tracker), threadParameters(tracker.parameters) {
  if (!loadCascade(cascadeInThread, cascade_path)) {
    // cv::error throws cv::Exception, so construction ends here on an unusable path.
    cv::error(cv::Error::StsBadArg,
              "SeparateDetectionWork::SeparateDetectionWork: Cannot load a cascade from the file '" + cascade_path +
                  "'",
              "SeparateDetectionWork", __FILE__, __LINE__);
  }
}

SeparateDetectionWork::~SeparateDetectionWork() { stop(); }

void SeparateDetectionWork::setParameters(const DetectionBasedTracker::Parameters& params) {
  std::lock_guard<std::mutex> lock(mtx);
  threadParameters = params;
}

void SeparateDetectionWork::setSearch(CascadeSearch search) {
  std::lock_guard<std::mutex> lock(mtx);
  wholeFrameSearch = std::move(search);
}

bool SeparateDetectionWork::run() {
  std::unique_lock<std::mutex> lock(mtx);
  // A second call while the thread works, or while it is stopping, returns false and starts
  // nothing.
  if (stateThread.load() != STATE_THREAD_STOPPED) return false;
  // A thread that ended on its own (after an exception) has signalled its
  // stop and takes the lock no more.
  if (second_workthread.joinable()) second_workthread.join();
  // The state is set to sleeping before the thread starts, so the thread's entry assert holds and
  // isWorking is already true.
  stateThread.store(STATE_THREAD_WORKING_SLEEPING);
  threadStarted = false;
  second_workthread = std::thread(&SeparateDetectionWork::threadEntry, this);
  // The lock is held from the start of the thread until this wait, so its
  // start signal cannot come before the wait.
  startStopCondition.wait(lock, [this] { return threadStarted || stateThread.load() == STATE_THREAD_STOPPED; });
  // The wait above also ends on STOPPED. A thread that throws before reporting its start, for
  // example at the first assert of workcycleObjectDetector, therefore does not hang run, and true
  // is returned either way.
  return true;
}

void SeparateDetectionWork::stop() {
  std::unique_lock<std::mutex> lock(mtx);
  if (isWorking()) {
    // STOPPING makes isWorking false. The notify wakes a thread waiting on runCondition, while a
    // thread in the middle of a search sees the state after the search ends.
    stateThread.store(STATE_THREAD_STOPPING);
    runCondition.notify_one();
    startStopCondition.wait(lock, [this] { return stateThread.load() == STATE_THREAD_STOPPED; });
  }
  // The join happens unlocked, since threadEntry takes mtx to signal STOPPED and must be able to
  // finish.
  lock.unlock();
  if (second_workthread.joinable()) second_workthread.join();
}

void SeparateDetectionWork::resetTracking() {
  std::lock_guard<std::mutex> lock(mtx);
  // A search already running on an older frame will still finish. forgetResult makes
  // workcycleObjectDetector drop that one result instead of publishing boxes from before the
  // reset.
  if (stateThread.load() == STATE_THREAD_WORKING_WITH_IMAGE) forgetResult = true;
  detectedRects.clear();
  resultReady = false;
}

void SeparateDetectionWork::threadEntry() {
  try {
    // Every exception, including assert failures and cascade errors, ends the thread quietly. It
    // then reports STOPPED, and the next process call sees it not working and calls run again.
    workcycleObjectDetector();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(mtx);
  // Cleared so a restarted thread neither hands out nor drops a result left over from the previous
  // run.
  resultReady = false;
  forgetResult = false;
  stateThread.store(STATE_THREAD_STOPPED);
  startStopCondition.notify_all();
}

void SeparateDetectionWork::workcycleObjectDetector() {
  static const char kFunction[] = "workcycleObjectDetector";
  TRACKER_ASSERT(stateThread.load() == STATE_THREAD_WORKING_SLEEPING,
                 "stateThread == STATE_THREAD_WORKING_SLEEPING", kFunction);
  DetectionBasedTracker::Parameters params;
  CascadeSearch search;
  {
    std::unique_lock<std::mutex> lock(mtx);
    // The start signal is sent under the lock that this thread keeps until runCondition.wait
    // releases it. run can only wake once the thread is waiting, so the first notify from
    // communicateWithDetectingThread finds a waiter.
    threadStarted = true;
    startStopCondition.notify_all();
    TRACKER_ASSERT(stateThread.load() == STATE_THREAD_WORKING_SLEEPING,
                   "stateThread == STATE_THREAD_WORKING_SLEEPING", kFunction);
    runCondition.wait(lock);
    // If stop came in, the state stays STOPPING and the loop below exits without searching.
    if (isWorking()) stateThread.store(STATE_THREAD_WORKING_WITH_IMAGE);
    // The parameters and the search are copied under the lock, so the search below runs unlocked
    // on a consistent set while setParameters changes the originals.
    params = threadParameters;
    search = wholeFrameSearch;
    resultReady = false;
  }
  bool first = true;
  std::vector<cv::Rect> objects;
  while (isWorking()) {
    if (!first) {
      TRACKER_ASSERT(stateThread.load() == STATE_THREAD_WORKING_SLEEPING,
                     "stateThread == STATE_THREAD_WORKING_SLEEPING", kFunction);
      std::unique_lock<std::mutex> lock(mtx);
      if (!isWorking()) break;
      TRACKER_ASSERT(stateThread.load() == STATE_THREAD_WORKING_SLEEPING,
                     "stateThread == STATE_THREAD_WORKING_SLEEPING", kFunction);
      runCondition.wait(lock);
      if (isWorking()) stateThread.store(STATE_THREAD_WORKING_WITH_IMAGE);
      params = threadParameters;
      search = wholeFrameSearch;
    }
    first = false;
    if (!isWorking()) break;
    objects.clear();
    // The image is still empty when the thread is woken before any frame was copied; then nothing
    // is searched and nothing is published.
    if (!imageToDetect.empty()) {
      // With no custom search set, the default wraps cascadeInThread.
      if (!search) search = cascadeSearch(cascadeInThread);
      // imageToDetect is read unlocked: communicateWithDetectingThread copies into it only while
      // the state is SLEEPING, and the state stays WITH_IMAGE until this search ends. With
      // minObjectSize 96, the smallest face looked for is 96x96.
      search(imageToDetect, objects, params.scaleFactor, params.minNeighbors, cv::CASCADE_SCALE_IMAGE,
             cv::Size(params.minObjectSize, params.minObjectSize),
             cv::Size(params.maxObjectSize, params.maxObjectSize));
    }
    if (!isWorking()) break;
    std::lock_guard<std::mutex> lock(mtx);
    if (!imageToDetect.empty()) {
      if (!forgetResult) {
        detectedRects = objects;
        resultReady = true;
      } else {
        forgetResult = false;
      }
    }
    // The state returns to SLEEPING only while working, so a STOPPING set during the search
    // survives and ends the loop.
    if (isWorking()) stateThread.store(STATE_THREAD_WORKING_SLEEPING);
  }
}

bool SeparateDetectionWork::communicateWithDetectingThread(const cv::Mat& imageGray,
                                                           std::vector<cv::Rect>& rectsWhereRegions) {
  // This unlocked look lets a frame that arrives during a search return at once without waiting on
  // the lock. false means no new result this frame.
  if (stateThread.load() != STATE_THREAD_WORKING_SLEEPING) return false;
  std::lock_guard<std::mutex> lock(mtx);
  // The thread may have left its sleep since the unlocked look.
  if (stateThread.load() != STATE_THREAD_WORKING_SLEEPING) return false;
  bool taken = false;
  // A result is handed over once: later calls return false until the next search finishes.
  if (resultReady) {
    rectsWhereRegions = detectedRects;
    resultReady = false;
    taken = true;
  }
  const std::int64_t now = cv::getTickCount();
  // lastLaunchTime starts at -1, so the first frame always launches a search. With
  // minDetectionPeriod 100 and 40 ms since the last launch, the call returns without launching,
  // but any ready result is still passed back.
  if (lastLaunchTime > 0) {
    const double elapsed_ms =
        static_cast<double>(now - lastLaunchTime) / cv::getTickFrequency() * 1000.0;
    if (elapsed_ms < static_cast<double>(detectionBasedTracker.parameters.minDetectionPeriod)) return taken;
  }
  // The frame is copied, so the caller may reuse its buffer while the thread searches.
  imageGray.copyTo(imageToDetect);
  lastLaunchTime = now;
  runCondition.notify_one();
  return taken;
}

// ---------------------------------------------------------------------------
// Tracker

DetectionBasedTracker::DetectionBasedTracker(const std::string& cascade_path, const Parameters& params) {
  // Parameters that break these limits end construction with a cv::Exception from cv::error.
  TRACKER_ASSERT(validParameters(params),
                 "( params.minObjectSize > 0 ) && ( params.maxObjectSize >= 0 ) && ( params.scaleFactor > 1.0 ) "
                 "&& ( params.maxTrackLifetime >= 0 )",
                 "DetectionBasedTracker");
  if (!loadCascade(cascadeForTracking, cascade_path)) {
    cv::error(cv::Error::StsBadArg,
              "DetectionBasedTracker::DetectionBasedTracker: Cannot load a cascade from the file '" + cascade_path +
                  "'",
              "DetectionBasedTracker", __FILE__, __LINE__);
  }
  parameters = params;
  // parameters is assigned first because the worker's constructor copies it into threadParameters.
  // The worker loads its own cascade for its thread.
  separateDetectionWork.reset(new SeparateDetectionWork(*this, cascade_path));
  // With one position weight, the shown center is the newest center. The size weights average the
  // last three sizes, newest first.
  positionWeights.assign(1, 1.0f);
  sizeWeights = {0.5f, 0.3f, 0.2f};
}

DetectionBasedTracker::~DetectionBasedTracker() = default;

bool DetectionBasedTracker::run() { return separateDetectionWork->run(); }
void DetectionBasedTracker::stop() { separateDetectionWork->stop(); }

void DetectionBasedTracker::resetTracking() {
  separateDetectionWork->resetTracking();
  trackedObjects_.clear();
}

bool DetectionBasedTracker::setParameters(const Parameters& params) {
  // An invalid set is refused whole, leaving both copies unchanged. A valid one reaches the
  // worker's copy, which the thread reads at its next wake.
  if (!validParameters(params)) return false;
  separateDetectionWork->setParameters(params);
  parameters = params;
  return true;
}

void DetectionBasedTracker::setSearches(CascadeSearch whole_frame, CascadeSearch window) {
  separateDetectionWork->setSearch(std::move(whole_frame));
  windowSearch = std::move(window);
}

void DetectionBasedTracker::process(const cv::Mat& imageGray) {
  TRACKER_ASSERT(imageGray.type() == CV_8UC1, "imageGray.type()==CV_8UC1", "process");
  // Restarts the detection thread whenever it is not working, including after it ended on an
  // exception.
  if (!separateDetectionWork->isWorking()) separateDetectionWork->run();
  std::vector<cv::Rect> regions;
  const bool ready = separateDetectionWork->communicateWithDetectingThread(imageGray, regions);
  track(imageGray, ready, std::move(regions));
}

void DetectionBasedTracker::track(const cv::Mat& imageGray, bool ready, std::vector<cv::Rect> regions) {
  // Without a fresh whole-frame result, the regions are the tracks' last boxes moved along their
  // last step. Centers going from (100, 100) to (110, 100) give a shift of 0.8 * 10 = 8 pixels, so
  // the box is searched 8 pixels further right.
  if (!ready) {
    regions.clear();
    for (const TrackedObject& object : trackedObjects_) {
      const int n = static_cast<int>(object.positions.size());
      TRACKER_ASSERT(n > 0, "n > 0", "process");
      cv::Rect r = object.positions[n - 1];
      if (r.area() == 0) continue;
      if (n >= 2) {
        const cv::Point2f center = centerRect(r);
        const cv::Point2f center_prev = centerRect(object.positions[n - 2]);
        const cv::Point2f shift = (center - center_prev) * speedPredictionWeight;
        r.x += cvRound(shift.x);
        r.y += cvRound(shift.y);
      }
      regions.push_back(r);
    }
  }
  std::vector<cv::Rect> detected;
  // With a fresh result, the regions are the whole-frame boxes, and known tracks continue only
  // where those boxes lead.
  for (const cv::Rect& r : regions) searchWindow(imageGray, r, detected);
  updateTrackedObjects(detected);
}

void DetectionBasedTracker::searchWindow(const cv::Mat& imageGray, const cv::Rect& r,
                                         std::vector<cv::Rect>& detected) {
  const cv::Point2f center(static_cast<float>(r.x) + 0.5f * static_cast<float>(r.width),
                           static_cast<float>(r.y) + 0.5f * static_cast<float>(r.height));
  // The window is twice the box size around the box's center, clipped to the frame. A 100x100 box
  // at (50, 50) gives a 200x200 window at (0, 0), searched for faces of at least cvRound(100 *
  // 0.85) = 85 pixels.
  const float w = trackingWindowScale * static_cast<float>(r.width);
  const float h = trackingWindowScale * static_cast<float>(r.height);
  cv::Rect window(cvRound(center.x - 0.5f * w), cvRound(center.y - 0.5f * h), cvRound(w), cvRound(h));
  window &= cv::Rect(0, 0, imageGray.cols, imageGray.rows);
  // A box lying wholly outside the frame leaves an empty intersection, and nothing is searched.
  if (window.width <= 0 || window.height <= 0) return;
  const int d = cvRound(static_cast<float>(std::min(r.width, r.height)) * minSizeToTrackRatio);
  std::vector<cv::Rect> found;
  const cv::Mat view = imageGray(window);
  const cv::Size min_size(d, d);
  const cv::Size max_size(parameters.maxObjectSize, parameters.maxObjectSize);
  if (windowSearch) {
    windowSearch(view, found, parameters.scaleFactor, parameters.minNeighbors, cv::CASCADE_SCALE_IMAGE, min_size,
                 max_size);
  } else {
    cascadeForTracking.detectMultiScale(view, found, parameters.scaleFactor, parameters.minNeighbors,
                                        cv::CASCADE_SCALE_IMAGE, min_size, max_size);
  }
  // Finds come back in window coordinates and are shifted by the window's top-left corner into
  // frame coordinates.
  for (const cv::Rect& box : found) detected.push_back(box + window.tl());
}

void DetectionBasedTracker::updateTrackedObjects(const std::vector<cv::Rect>& detected) {
  enum { NEW_RECTANGLE = -1, INTERSECTED_RECTANGLE = -2 };
  const int N1 = static_cast<int>(trackedObjects_.size());
  const int N2 = static_cast<int>(detected.size());
  // Every track ages one frame before matching, whether it is matched or not.
  for (TrackedObject& object : trackedObjects_) object.framesTracked++;
  // Each detection gets a track index, NEW_RECTANGLE (it starts a track) or INTERSECTED_RECTANGLE
  // (it overlapped a track without being chosen, and is dropped).
  std::vector<int> correspondence(static_cast<size_t>(N2), NEW_RECTANGLE);

  for (int i = 0; i < N1; i++) {
    TrackedObject& curObject = trackedObjects_[static_cast<size_t>(i)];
    const int numpositions = static_cast<int>(curObject.positions.size());
    TRACKER_ASSERT(numpositions > 0, "numpositions > 0", "updateTrackedObjects");
    const cv::Rect prevRect = curObject.positions[static_cast<size_t>(numpositions - 1)];
    int bestIndex = -1;
    int bestArea = -1;
    for (int j = 0; j < N2; j++) {
      // Together with the next check, only detections still marked NEW are considered. Every
      // overlap with this track's last box marks the detection intersected, and the largest
      // overlap wins. For example, with overlaps of 400 and 900, the second becomes the track's
      // and the first is neither used nor a new track.
      if (correspondence[static_cast<size_t>(j)] >= 0) continue;
      if (correspondence[static_cast<size_t>(j)] != NEW_RECTANGLE) continue;
      const cv::Rect r = prevRect & detected[static_cast<size_t>(j)];
      if (r.width > 0 && r.height > 0) {
        correspondence[static_cast<size_t>(j)] = INTERSECTED_RECTANGLE;
        if (r.area() > bestArea) {
          bestIndex = j;
          bestArea = r.area();
        }
      }
    }
    if (bestIndex >= 0) {
      correspondence[static_cast<size_t>(bestIndex)] = i;
      // Unclaimed detections that overlap the chosen one are also marked intersected, so duplicate
      // finds of the same face start no new tracks.
      for (int j = 0; j < N2; j++) {
        if (correspondence[static_cast<size_t>(j)] >= 0) continue;
        const cv::Rect r = detected[static_cast<size_t>(j)] & detected[static_cast<size_t>(bestIndex)];
        if (r.width > 0 && r.height > 0) correspondence[static_cast<size_t>(j)] = INTERSECTED_RECTANGLE;
      }
    } else {
      curObject.framesNotDetected++;
    }
  }

  for (int j = 0; j < N2; j++) {
    const int i = correspondence[static_cast<size_t>(j)];
    if (i >= 0) {
      TrackedObject& object = trackedObjects_[static_cast<size_t>(i)];
      object.positions.push_back(detected[static_cast<size_t>(j)]);
      // The history is capped at lastPositionsCount boxes, oldest dropped first.
      while (static_cast<int>(object.positions.size()) > lastPositionsCount)
        object.positions.erase(object.positions.begin());
      object.framesNotDetected = 0;
    } else if (i == NEW_RECTANGLE) {
      TrackedObject object;
      object.positions.push_back(detected[static_cast<size_t>(j)]);
      object.framesTracked = 1;
      object.framesNotDetected = 0;
      // Identities come from the process-wide atomic counter, so trackers never share an id, and
      // ids keep growing across resetTracking.
      object.id = nextTrackedObjectId.fetch_add(1);
      trackedObjects_.push_back(std::move(object));
    }
  }

  // A track is dropped after more than maxTrackLifetime misses (default 5). While still unshown,
  // at six frames tracked or fewer, it is dropped after more than three misses.
  auto removed = std::remove_if(trackedObjects_.begin(), trackedObjects_.end(), [this](const TrackedObject& o) {
    TRACKER_ASSERT(!o.positions.empty(), "numpos > 0", "updateTrackedObjects");
    return o.framesNotDetected > parameters.maxTrackLifetime ||
           (o.framesTracked <= stepsBeforeFirstShow && o.framesNotDetected > stepsToTrackUnshownWithoutDetection);
  });
  trackedObjects_.erase(removed, trackedObjects_.end());
}

cv::Rect DetectionBasedTracker::calcTrackedObjectPositionToShow(int i) const {
  // An empty Rect has area 0 and means nothing to show; getObjects skips it.
  if (i < 0 || i >= static_cast<int>(trackedObjects_.size())) return cv::Rect();
  const TrackedObject& object = trackedObjects_[static_cast<size_t>(i)];
  // A track is shown from its seventh tracked frame on, and hidden after more than three misses
  // while it is kept.
  if (object.framesTracked <= stepsBeforeFirstShow) return cv::Rect();
  if (object.framesNotDetected > stepsToShowWithoutDetection) return cv::Rect();
  const std::vector<cv::Rect>& positions = object.positions;
  const int N = static_cast<int>(positions.size());
  if (N <= 0) return cv::Rect();

  // Last widths of 100, 90 and 80, newest first, give (50 + 27 + 16) / 1.0 = 93. A track with a
  // single box divides by the weight sum 0.5, so its own width is kept.
  const int Nsize = std::min(N, static_cast<int>(sizeWeights.size()));
  double w = 0, h = 0, sum = 0;
  for (int j = 0; j < Nsize; j++) {
    const int k = N - j - 1;
    w += static_cast<double>(positions[static_cast<size_t>(k)].width) * sizeWeights[static_cast<size_t>(j)];
    h += static_cast<double>(positions[static_cast<size_t>(k)].height) * sizeWeights[static_cast<size_t>(j)];
    sum += sizeWeights[static_cast<size_t>(j)];
  }
  w /= sum;
  h /= sum;

  const int Ncenter = std::min(N, static_cast<int>(positionWeights.size()));
  cv::Point2f center(0.f, 0.f);
  float sumCenter = 0.f;
  for (int j = 0; j < Ncenter; j++) {
    const int k = N - j - 1;
    center += centerRect(positions[static_cast<size_t>(k)]) * positionWeights[static_cast<size_t>(j)];
    sumCenter += positionWeights[static_cast<size_t>(j)];
  }
  center *= 1.0f / sumCenter;

  const float x = center.x - static_cast<float>(w) / 2.0f;
  const float y = center.y - static_cast<float>(h) / 2.0f;
  // The shown box is centered on the weighted center and carries the averaged size.
  return cv::Rect(cvRound(x), cvRound(y), cvRound(w), cvRound(h));
}

void DetectionBasedTracker::getObjects(std::vector<cv::Rect>& result) const {
  result.clear();
  // Output follows trackedObjects_, where new tracks are appended and removal keeps the order, so
  // older tracks come first.
  for (size_t i = 0; i < trackedObjects_.size(); i++) {
    const cv::Rect r = calcTrackedObjectPositionToShow(static_cast<int>(i));
    if (r.area() == 0) continue;
    result.push_back(r);
  }
}

void DetectionBasedTracker::getObjects(std::vector<std::pair<cv::Rect, int>>& result) const {
  result.clear();
  for (size_t i = 0; i < trackedObjects_.size(); i++) {
    const cv::Rect r = calcTrackedObjectPositionToShow(static_cast<int>(i));
    if (r.area() == 0) continue;
    // Pairing each box with its track identity lets callers follow one face across frames.
    result.emplace_back(r, trackedObjects_[i].id);
  }
}

}  // namespace cv2
