#pragma once
// A face tracker over a cascade classifier: whole-frame searches run on a
// detection thread of their own, while every frame is searched only in
// windows around the faces already known.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

namespace cv2 {

// A cascade search: image, found boxes, scale factor, min neighbours, flags,
// min size, max size (the arguments of cv::CascadeClassifier::detectMultiScale).
using CascadeSearch = std::function<void(const cv::Mat&, std::vector<cv::Rect>&, double, int, int, cv::Size,
                                         cv::Size)>;

class SeparateDetectionWork;

class DetectionBasedTracker {
 public:
  struct Parameters {
    int minObjectSize = 96;
    int maxObjectSize = 2147483647;
    double scaleFactor = 1.1;
    int maxTrackLifetime = 5;
    int minNeighbors = 2;
    int minDetectionPeriod = 0;
  };

  struct TrackedObject {
    std::vector<cv::Rect> positions;
    int framesTracked = 0;
    int framesNotDetected = 0;
    int id = 0;
  };

  DetectionBasedTracker(const std::string& cascade_path, const Parameters& params);
  virtual ~DetectionBasedTracker();

  virtual bool run();
  virtual void stop();
  virtual void resetTracking();
  virtual void process(const cv::Mat& imageGray);
  virtual void getObjects(std::vector<cv::Rect>& result) const;
  virtual void getObjects(std::vector<std::pair<cv::Rect, int>>& result) const;

  const Parameters& getParameters() const { return parameters; }
  bool setParameters(const Parameters& params);

  // Replaces the cascade searches: the whole-frame one of the detection
  // thread and the window one of the caller's thread (an empty function keeps
  // the cascade).
  void setSearches(CascadeSearch whole_frame, CascadeSearch window);
  // The per-frame tracking after the exchange with the detection thread:
  // with ready set, regions is the thread's whole-frame result.
  void track(const cv::Mat& imageGray, bool ready, std::vector<cv::Rect> regions);
  const std::vector<TrackedObject>& trackedObjects() const { return trackedObjects_; }

 private:
  friend class SeparateDetectionWork;

  void searchWindow(const cv::Mat& imageGray, const cv::Rect& r, std::vector<cv::Rect>& detected);
  void updateTrackedObjects(const std::vector<cv::Rect>& detected);
  cv::Rect calcTrackedObjectPositionToShow(int i) const;

  Parameters parameters;
  std::unique_ptr<SeparateDetectionWork> separateDetectionWork;
  const int lastPositionsCount = 4;
  const int stepsBeforeFirstShow = 6;
  const int stepsToTrackUnshownWithoutDetection = 3;
  const int stepsToShowWithoutDetection = 3;
  const float trackingWindowScale = 2.0f;
  const float minSizeToTrackRatio = 0.85f;
  const float speedPredictionWeight = 0.8f;
  std::vector<TrackedObject> trackedObjects_;
  std::vector<float> positionWeights;
  std::vector<float> sizeWeights;
  cv::CascadeClassifier cascadeForTracking;
  CascadeSearch windowSearch;
};

class SeparateDetectionWork {
 public:
  enum StateThread : int {
    STATE_THREAD_STOPPED = 0,
    STATE_THREAD_WORKING_SLEEPING = 1,
    STATE_THREAD_WORKING_WITH_IMAGE = 2,
    STATE_THREAD_STOPPING = 4,
  };

  SeparateDetectionWork(DetectionBasedTracker& tracker, const std::string& cascade_path);
  // Stops a running thread.
  ~SeparateDetectionWork();
  SeparateDetectionWork(const SeparateDetectionWork&) = delete;
  SeparateDetectionWork& operator=(const SeparateDetectionWork&) = delete;

  bool run();
  void stop();
  void resetTracking();
  bool communicateWithDetectingThread(const cv::Mat& imageGray, std::vector<cv::Rect>& rectsWhereRegions);
  bool isWorking() const {
    const int state = stateThread.load();
    return state == STATE_THREAD_WORKING_SLEEPING || state == STATE_THREAD_WORKING_WITH_IMAGE;
  }
  void setParameters(const DetectionBasedTracker::Parameters& params);
  void setSearch(CascadeSearch search);

 private:
  void threadEntry();
  void workcycleObjectDetector();

  DetectionBasedTracker& detectionBasedTracker;
  cv::CascadeClassifier cascadeInThread;
  std::thread second_workthread;
  std::mutex mtx;
  std::condition_variable runCondition;
  std::condition_variable startStopCondition;
  std::vector<cv::Rect> detectedRects;
  bool resultReady = false;
  bool forgetResult = false;
  bool threadStarted = false;
  std::atomic<int> stateThread{STATE_THREAD_STOPPED};
  cv::Mat imageToDetect;
  std::int64_t lastLaunchTime = -1;
  // Copies for the thread, guarded by mtx.
  DetectionBasedTracker::Parameters threadParameters;
  CascadeSearch wholeFrameSearch;
};

}  // namespace cv2
