#pragma once
// The FDA tracker's engine: new tracks from detections, the displacement of a
// face between two frames (optical flow or a colour template search), the
// refit on the second frame, the FDA box fit of the mean shapes to the fitted
// points, and the background detector worker with its hand-over.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "detectors/detected_face.hpp"
#include "detectors/face_detector.hpp"
#include "detectors/lbf_detector_params.hpp"
#include "fitters/cnn_fitter_params.hpp"
#include "fitters/i_fitter.hpp"
#include "trackers/cv_optical_flow_tracker.hpp"
#include "trackers/fda_track_state.hpp"
#include "utils/dual_numbers.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace fdatracker {

using utils::Dual4;
using utils::multiplyDual4;

// The similarity transform (M00, M01, M02, M10, M11, M12) rotating by A and
// scaling by size / scaleDivisor about the model point (originX, originY),
// placed at (centreX, centreY); xScale multiplies the first column.
void similarityTransformDual(const Dual4& cosA, const Dual4& sinA, const Dual4& size, const Dual4& centreX,
                             const Dual4& centreY, const float& scaleDivisor, const float& originX,
                             const float& originY, float xScale, Dual4 out[6]);

// Centre x, centre y, width, height, angle in degrees.
struct FdaBox {
  float x = 0, y = 0, width = 0, height = 0, angle = 0;
};

FdaBox fitFdaBox(const cv::Ptr<fitter::IShape>& shape, const fitter::CNNFitterParams& fda_params);
FdaBox trackRectFromBox(const FdaBox& box, const cv::Ptr<fitter::IShape>& shape);
std::vector<cv::Vec2f> angleUnitVectors(const std::vector<TrackState>& tracks);
cv::Mat toBgr8(const cv::Mat& m);

struct FrameWithTracks {
  Frame frame;
  std::vector<TrackState> tracks;
};

// What the tracker hands to its detector worker.
struct DetectionSettings {
  LbfDetectorParams params;
  std::int32_t history_limit = 10;
  std::int32_t move_detection_threshold = 8;
  std::int32_t max_processed_width = 0;
  std::int32_t max_processed_height = 0;
  float min_detection_period = 0.0f;
  std::int32_t max_detection_period = 0;
};

void thinHistory(std::int32_t limit, std::vector<FrameWithTracks>& history);
std::vector<detector::DetectedFace> removeCoveredDetections(const FdaTrackerParams& params,
                                                            const std::vector<detector::DetectedFace>& detections,
                                                            const std::vector<TrackState>& tracks);
std::vector<TrackState> removeDuplicateTracks(const FdaTrackerParams& params, const std::vector<TrackState>& fresh,
                                              const std::vector<TrackState>& existing);

class FDATracker {
 public:
  // The background detector: one thread that detects on the frame handed to
  // it and keeps its errors for the tracker's thread.
  class DetectorWorkstate {
   public:
    DetectorWorkstate();
    ~DetectorWorkstate();
    DetectorWorkstate(const DetectorWorkstate&) = delete;
    DetectorWorkstate& operator=(const DetectorWorkstate&) = delete;

    void threadFunc();

    std::mutex lock;
    std::condition_variable work_available;
    std::condition_variable detection_done;
    bool stop = false;
    bool busy = false;
    DetectionSettings settings;
    Frame working_frame;
    cv::Ptr<detector::FaceDetector> working_detector;
    std::vector<detector::DetectedFace> detections;
    std::deque<utils::rassert::Error> errors;
    std::vector<FrameWithTracks> detection_results_frames_history;
    std::int32_t frames_since_hand_over = 0;
    std::int64_t last_hand_over_time = 0;

   private:
    void runOnce(cv::Mat& motion_state);
    std::thread thread;
  };

  FDATracker(const cv::Ptr<fitter::IFitter>& fitter, bool use_legacy_tracker);

  TrackState newTrack(std::int32_t& next_id, const FdaTrackerParams& params, const detector::DetectedFace& face,
                      const Frame& frame) const;
  TrackState trackToFrame(const FdaTrackerParams& params, const Frame& first_frame, const Frame& second_frame,
                          const TrackState& state_on_first) const;
  cv::Point2f estimateShift(const Frame& first_frame, const Frame& second_frame, const TrackState& state_on_first) const;
  TrackState refitShifted(const FdaTrackerParams& params, const Frame& first_frame, const Frame& second_frame,
                          const TrackState& state_on_first, cv::Point2f shift) const;
  std::vector<TrackState> updateWithDetector(std::int32_t& next_id, const FdaTrackerParams& params,
                                             const DetectionSettings& settings, Frame frame,
                                             const std::vector<TrackState>& tracks,
                                             const cv::Ptr<detector::FaceDetector>& detector,
                                             DetectorWorkstate& work) const;

  const cv::Ptr<fitter::IFitter>& fitter() const { return _fitter; }
  bool useLegacyTracker() const { return use_legacy_tracker; }

 private:
  cv::Ptr<fitter::IShape> fitCnn(const imaget::ImagePtr& image, const cv::RotatedRect& rect,
                                 const fitter::NyxKeyPoints& key_points, const fitter::Pose& pose) const;
  fitter::CNNFitterParams fdaParams() const;
  void fillFromShape(const FdaTrackerParams& params, TrackState& state, const cv::Ptr<fitter::IShape>& shape,
                     const FdaBox& box) const;

  bool use_legacy_tracker;
  cv::Ptr<facetrackerscommon::cvOpticalFlowTracker> optical_flow_tracker;
  cv::Ptr<fitter::IFitter> _fitter;
};

}  // namespace fdatracker
}  // namespace nyx
