#pragma once
// A small distribution for the video worker written from generated models:
// a video-worker ini of the FDA tracker with two fake detections (faces at
// known rectangles, no detector model), an FDA fitter network whose fit of a
// drawn face keeps the face's box and passes the good threshold, a face
// quality model trained on the drawn faces, a recognizer of the project's test
// parts (its templates follow the face crop) and version-one age-gender and
// emotions analysers; plus the synthetic frames showing the two faces.
//
// Layout under the root: conf/facerec/<inis>, share/<models>.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lumivex_test {
namespace vwdist {

// The faces' places: centre as shares of the frame's width and height, side
// as a share of its larger side.
struct FacePlace {
  float center_x, center_y, size;
};
constexpr int kFacesCount = 2;
extern const FacePlace kFacePlaces[kFacesCount];

struct Distribution {
  std::string root;
  std::string video_worker_ini;  // conf/facerec/video_worker_fdatracker.xml
  std::string facetracker_ini;   // conf/facerec/video_worker_facetracker.xml (the FDA fitter, an LBF detector)
  std::string recognizer_ini;    // conf/facerec/recognizer.xml
  std::string age_gender_ini;    // conf/facerec/age_gender.xml (relative to the root: age_gender_estimator_config)
  std::string emotions_ini;      // conf/facerec/emotions.xml
  std::string fda_file;          // share/fda/fda_fitter.bin
  std::string face_quality_file; // share/face_quality/face_quality.bin
  // The identity (mini hash) of the generated FDA fitter network; the fitter
  // accepts it once ScopedFdaFitterIdentity holds it.
  std::uint32_t fda_mini_hash = 0;
};

// Writes the distribution under `dir` (created when missing). The frames the
// quality model is trained on are drawn at width x height.
Distribution writeDistribution(const std::string& dir, int width = 320, int height = 240);

// The video-worker ini's keys for the tracker type ("fdatracker" or
// "facetracker"), one "key: value" line each (YAML), as written.
std::string videoWorkerIniBody(const std::string& tracker_type);

// While alive, the FDA fitter accepts the generated network's identity.
class ScopedFdaFitterIdentity {
 public:
  explicit ScopedFdaFitterIdentity(std::uint32_t mini_hash);
  ~ScopedFdaFitterIdentity();
  ScopedFdaFitterIdentity(const ScopedFdaFitterIdentity&) = delete;
  ScopedFdaFitterIdentity& operator=(const ScopedFdaFitterIdentity&) = delete;
};

// A BGR frame showing the two faces at their places, with noise that differs
// per frame and per stream (the same arguments give the same frame).
// `present[f]` false leaves face f out.
cv::Mat drawFrame(int width, int height, std::int32_t frame_index, std::int32_t stream_seed,
                  const bool present[kFacesCount] = nullptr);

// Face f's rectangle in pixels of a width x height frame.
cv::RotatedRect faceRect(int face, int width, int height);

// The 21 landmarks the generated fitter puts on face f (pixels).
std::vector<cv::Point2f> faceLandmarks(int face, int width, int height);

}  // namespace vwdist
}  // namespace lumivex_test
