/*
 * Builds a small video-worker distribution in a folder and draws the synthetic frames that go with
 * it. writeDistribution writes the generated FDA fitter network (enciphered), a face quality model
 * trained on drawn frames, the recognizer parts, the analyser networks, a detector that rejects
 * every window, and YAML inis that name these files by paths relative to the root. kFacePlaces
 * drives the ini's fake detections, faceRect and drawFrame, and faceLandmarks maps the fitter's
 * frontal mean points into the same boxes, so detections, drawn faces and fitted landmarks line
 * up. fda_mini_hash is the value a test passes to ScopedFdaFitterIdentity.
 */
#include "support/video_worker_distribution.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "data/method_table.hpp"
#include "estimators/face_quality_model.hpp"
#include "fitters/cnn_fitter.hpp"
#include "fitters/cnn_fitter_params.hpp"
#include "inference/model_keys.hpp"
#include "recognition/method_parts.hpp"
#include "support/detector_model_writer.hpp"
#include "support/face_analyser_writer.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/network_file_writer.hpp"
#include "support/recognizer_test_parts.hpp"
#include "utils/inference_settings.hpp"
#include "utils/nyx_key_points.hpp"

namespace lumivex_test {
namespace vwdist {

// Face 0 sits left of centre and face 1 right of it; in a 320 x 240 frame their centres are (96,
// 120) and (224, 120), each 96 px wide.
const FacePlace kFacePlaces[kFacesCount] = {{0.3f, 0.5f, 0.3f}, {0.7f, 0.5f, 0.3f}};

namespace {

namespace nf = netfile;

// The FDA network's input side, the centre of its pixels and the length the
// face box's side maps onto.
constexpr float kNetCentre = 47.5f;
// faceLandmarks scales network pixels by side / 70; a 96 px face gives about 1.37 frame pixels per
// network pixel.
constexpr float kNetBox = 70.f;

// The fitter's frontal mean landmarks in network pixels.
std::vector<cv::Point2f> frontalMeans() {
  // Default-constructed parameters; at() throws if "mean_points" is absent.
  const nyx::fitter::FDAParams params;
  const auto& means = params.params.at("mean_points");
  std::vector<cv::Point2f> points;
  // Takes the first column of each of points_count rows as the point.
  for (int j = 0; j < params.points_count; ++j) points.push_back(means[j][0].get<cv::Point2f>());
  return points;
}

// Every point where the frontal mean has it, confident points, an upright
// frontal head; the face's visibility follows the crop's mean brightness m
// (0 to 1): sigmoid(60 (m - 0.23)), so a drawn face passes the good
// threshold and the dark background alone falls below the bad visibility
// threshold.
std::string fdaNetwork() {
  const std::vector<cv::Point2f> means = frontalMeans();
  // Only w[69] is ever set, so outputs 0 to 68 are constant biases whatever the crop holds, and
  // output 69 is 60 m - 13.8.
  std::vector<float> o(70, 0.f), w(70, 0.f);
  // The i < 21 bound keeps 48 + i within the 70 outputs even if the parameters hold more points.
  for (std::size_t i = 0; i < means.size() && i < 21; ++i) {
    o[2 * i] = means[i].x;
    o[2 * i + 1] = means[i].y;
    o[48 + i] = 4.f;
  }
  o[44] = 1.f;   // front direction (0, 0, 1)
  o[46] = -1.f;  // top direction (0, -1, 0)
  w[69] = 60.f;
  o[69] = -60.f * 0.23f;
  // A pooling window and stride as large as the 96 x 96 input average the whole crop into one
  // value, the brightness m the visibility reads.
  const nf::Shape input{1, 96, 96}, pooled{1, 1, 1}, output{70, 1, 1};
  nf::Pooling pooling;
  pooling.kernel_rows = pooling.d_row = input.rows;
  pooling.kernel_cols = pooling.d_col = input.cols;
  return nf::network(input, output,
                     {nf::averagePooling(input, pooled, pooling), nf::linear(pooled, output, 1, 70, w, o)});
}

// Loads the network from its own text with default inference settings and keeps the low 32 bits of
// its mini hash, computed before the file is enciphered.
std::uint32_t miniHash(const std::string& network) {
  std::istringstream in(network);
  return static_cast<std::uint32_t>(nyx::cnn::loadNetwork(in, nyx::utils::InferenceSettings())->mini_hash());
}

void writeText(const std::string& path, const std::string& text) {
  // The OpenCV YAML header goes first; every ini written here is YAML whatever its extension.
  std::ofstream file(path);
  file << "%YAML:1.0\n" << text;
}

cv::Point pt(cv::Point2f p) { return cv::Point(cvRound(p.x), cvRound(p.y)); }

// Draws face f: distinct skin, hair, eyes, brows and mouth per person.
void drawFace(cv::Mat& frame, int f) {
  // Every size below is a share of the side s; for s = 96 the skin ellipse has axes 35 x 48 px.
  const cv::RotatedRect r = faceRect(f, frame.cols, frame.rows);
  const float s = r.size.height;
  const std::vector<cv::Point2f> lm = faceLandmarks(f, frame.cols, frame.rows);
  const cv::Scalar skin = f == 0 ? cv::Scalar(190, 215, 240) : cv::Scalar(120, 150, 185);
  const cv::Scalar hair = f == 0 ? cv::Scalar(40, 60, 90) : cv::Scalar(20, 20, 25);
  const cv::Scalar feature = f == 0 ? cv::Scalar(60, 40, 30) : cv::Scalar(200, 200, 190);
  const cv::Point centre = pt(r.center + cv::Point2f(0, 0.05f * s));
  // The upper half-ellipse of hair is drawn first and the smaller skin ellipse over it, so hair
  // shows only as a rim above the face.
  cv::ellipse(frame, centre, cv::Size(cvRound(0.42f * s), cvRound(0.56f * s)), 0, 180, 360, hair, -1,
              cv::LINE_AA);
  cv::ellipse(frame, centre, cv::Size(cvRound(0.36f * s), cvRound(0.5f * s)), 0, 0, 360, skin, -1, cv::LINE_AA);
  // Eyes: the mean of points 6-8 and 9-11; brows over points 0-2 and 3-5.
  for (int side = 0; side < 2; ++side) {
    const cv::Point2f eye = (lm[6 + 3 * side] + lm[7 + 3 * side] + lm[8 + 3 * side]) / 3.f;
    cv::ellipse(frame, pt(eye), cv::Size(cvRound(0.07f * s), cvRound(0.035f * s)), 0, 0, 360,
                cv::Scalar(235, 235, 235), -1, cv::LINE_AA);
    // std::max(1, ...) keeps pupils, brows and lines at least 1 px thick on small faces.
    cv::circle(frame, pt(eye), std::max(1, cvRound(0.025f * s)), feature, -1, cv::LINE_AA);
    cv::line(frame, pt(lm[3 * side]), pt(lm[3 * side + 2]), hair, std::max(1, cvRound(0.02f * s)), cv::LINE_AA);
  }
  // Nose and mouth.
  cv::line(frame, pt(lm[14] - cv::Point2f(0, 0.12f * s)), pt(lm[14]), feature, std::max(1, cvRound(0.012f * s)),
           cv::LINE_AA);
  const cv::Point2f mouth = lm[18];
  // Face 1 gets a wider, darker mouth than face 0, one more difference between the two people.
  const cv::Size mouth_axes = f == 0 ? cv::Size(cvRound(0.1f * s), cvRound(0.03f * s))
                                     : cv::Size(cvRound(0.14f * s), cvRound(0.05f * s));
  cv::ellipse(frame, pt(mouth), mouth_axes, 0, 0, 180, f == 0 ? cv::Scalar(60, 60, 170) : cv::Scalar(40, 40, 90),
              std::max(1, cvRound(0.02f * s)), cv::LINE_AA);
}

// Trained on 80 noisier views of the two faces (more samples than a cell's
// histogram has bins, and noise that fills every bin), so every cell's
// covariance can be inverted; the frames' own faces then score below 0, a
// little differently per frame.
void trainFaceQuality(const std::string& path, int width, int height) {
  std::vector<cv::Mat> images;
  std::vector<nyx::fitter::NyxKeyPoints> keypoints;
  // 40 frames with two faces each give the 80 samples; stream seed 991 keeps these frames' noise
  // apart from the streams tests draw.
  for (int i = 0; i < 40; ++i) {
    cv::Mat gray, noise(height, width, CV_16S), wide;
    cv::cvtColor(drawFrame(width, height, i, 991), gray, cv::COLOR_BGR2GRAY);
    cv::RNG rng(static_cast<std::uint64_t>(i) + 7u);
    rng.fill(noise, cv::RNG::NORMAL, 0, 12);
    // Noise of sigma 12 is added in 16-bit so negative values do not wrap; the conversion back to
    // 8-bit saturates to 0-255.
    gray.convertTo(wide, CV_16S);
    wide += noise;
    wide.convertTo(gray, CV_8U);
    for (int f = 0; f < kFacesCount; ++f) {
      // One image per face, each paired with that face's landmarks; gray is declared inside the
      // loop, so each frame's entries share only that frame's pixels.
      images.push_back(gray);
      // All 21 points are given confidence 1.
      keypoints.push_back(nyx::fitter::keyPointsFromFda21(faceLandmarks(f, width, height), std::vector<float>(21, 1.f)));
    }
  }
  FaceQualityModel model;
  model.train(5, 10, -2, 2, images, keypoints, 4, 1.f, 0.8f);
  std::ofstream file(path, std::ios::binary);
  model.save(file);
}

}  // namespace

cv::RotatedRect faceRect(int face, int width, int height) {
  const FacePlace& p = kFacePlaces[face];
  // The side follows the larger frame side, so faces stay square at any aspect ratio; face must be
  // 0 or 1.
  const float side = p.size * static_cast<float>(std::max(width, height));
  return cv::RotatedRect({p.center_x * static_cast<float>(width), p.center_y * static_cast<float>(height)},
                         {side, side}, 0.f);
}

std::vector<cv::Point2f> faceLandmarks(int face, int width, int height) {
  const cv::RotatedRect r = faceRect(face, width, height);
  const float scale = r.size.height / kNetBox;
  std::vector<cv::Point2f> points;
  for (const cv::Point2f& m : frontalMeans())
    points.push_back(r.center + scale * (m - cv::Point2f(kNetCentre, kNetCentre)));
  return points;
}

cv::Mat drawFrame(int width, int height, std::int32_t frame_index, std::int32_t stream_seed,
                  const bool present[kFacesCount]) {
  cv::Mat frame(height, width, CV_8UC3);
  // A dark background with a checker pattern, the same on every frame.
  for (int y = 0; y < height; ++y) {
    auto* row = frame.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      // v stays between 30 and 59 (x * 20 / width is below 20, checker squares of 16 px add 10),
      // so channels lie within 25 to 69, darker than any drawn face.
      const int v = 30 + (x * 20) / std::max(1, width) + ((x / 16 + y / 16) % 2) * 10;
      row[x] = cv::Vec3b(static_cast<uchar>(v + 10), static_cast<uchar>(v), static_cast<uchar>(v - 5));
    }
  }
  // A null present draws both faces.
  for (int f = 0; f < kFacesCount; ++f)
    if (present == nullptr || present[f]) drawFace(frame, f);
  cv::Mat noise(height, width, CV_16SC3);
  // The seed mixes stream and frame in 64 bits, so each pair gets its own noise and repeats give
  // identical frames.
  cv::RNG rng(static_cast<std::uint64_t>(stream_seed) * 1000003u + static_cast<std::uint64_t>(frame_index) + 1u);
  rng.fill(noise, cv::RNG::NORMAL, 0, 3);
  cv::Mat noisy;
  // Widened to 16-bit for the same reason as in trainFaceQuality: noise of sigma 3 must not wrap
  // at 0 or 255.
  frame.convertTo(noisy, CV_16SC3);
  noisy += noise;
  noisy.convertTo(frame, CV_8UC3);
  return frame;
}

ScopedFdaFitterIdentity::ScopedFdaFitterIdentity(std::uint32_t mini_hash) {
  // Registers the expected hash in slot 0; the destructor clears the expected hashes.
  nyx::fitter::setExpectedCnnMiniHashForTesting(0, mini_hash);
}

ScopedFdaFitterIdentity::~ScopedFdaFitterIdentity() { nyx::fitter::resetExpectedCnnMiniHashesForTesting(); }

std::string videoWorkerIniBody(const std::string& tracker_type) {
  std::ostringstream s;
  // Model paths are relative to the root and match the files writeDistribution writes there.
  s << "video_worker_impl_name: korrin_video_worker\n"
       "tracker_type: " << tracker_type << "\n"
       "fda_file: \"share/fda/fda_fitter.bin\"\n"
       "fda_max_weak_count_wait: 10\nfda_max_bad_count_wait: 5\nfda_good_threshold: 0.9\n"
       "fda_continue_tracking_threshold: 0.5\nfda_bad_visibility_threshold: 0.1\n"
       "fda_disable_tracking_phase1: 1\n";
  // One fake detection per face each frame, using the same fractions as faceRect, so detections
  // fall on the drawn faces.
  s << "fake_detections_cnt: " << kFacesCount << "\nfake_detections_period: 1\n";
  for (int f = 0; f < kFacesCount; ++f)
    s << "fake_rect_center_x" << f << ": " << kFacePlaces[f].center_x << "\nfake_rect_center_y" << f << ": "
      << kFacePlaces[f].center_y << "\nfake_rect_angle" << f << ": 0\nfake_rect_size" << f << ": "
      << kFacePlaces[f].size << "\n";
  // The face quality, detector and analyser paths here are the files written under share/ and
  // conf/facerec/.
  s << "max_detection_period: 1\nmin_detection_period: 0\nmove_detection_threshold: 8\n"
       "lbf_detector_file: \"share/lbf/lbf_detector.bin\"\n"
       "min_size: 40\nmax_size: 400\nmin_neighbors: 2\nmax_processed_width: 320\nmax_processed_height: 240\n"
       "max_occlusion_count_wait: 2\nmax_occlusion_time_wait: 1\n"
       "face_quality_model: \"share/face_quality/face_quality.bin\"\n"
       "need_stable_results: 1\n"
       "consecutive_match_count_for_match_found_callback: 2\n"
       "recognition_yaw_min_threshold: -60\nrecognition_yaw_max_threshold: 60\n"
       "recognition_pitch_min_threshold: -60\nrecognition_pitch_max_threshold: 60\n"
       "min_template_generation_face_size: 20\nmin_tracking_face_size: 10\nmax_tracking_face_size: 2000\n"
       "consequent_detector_rejection_count_remove_limit: 3\nmax_detector_confirm_wait_time: 5\n"
       "max_frame_delay_store: 0\n"
       "good_light_dark_threshold: 1\ngood_light_range_threshold: 1\ngood_blur_threshold: 0.9\n"
       "search_k: 3\nmatching_queue_size_limit: 1000\nprocessing_queue_size_limit: 1000\n"
       "max_frames_queue_size: 200\n"
       "age_gender_estimator_config: \"conf/facerec/age_gender.xml\"\n"
       "emotions_estimator_config: \"conf/facerec/emotions.xml\"\n";
  return s.str();
}

Distribution writeDistribution(const std::string& dir, int width, int height) {
  namespace fs = std::filesystem;
  Distribution d;
  // A trailing slash is added unless present, so later concatenations like root + "share/..." form
  // valid paths.
  d.root = dir + (dir.empty() || dir.back() != '/' ? "/" : "");
  // create_directories makes missing parents and leaves existing folders alone.
  for (const char* sub : {"conf/facerec", "share/fda", "share/face_quality", "share/method6", "share/analysers",
                          "share/lbf"})
    fs::create_directories(d.root + sub);

  // The FDA fitter, enciphered under the fitter's key.
  const std::string fda = fdaNetwork();
  d.fda_mini_hash = miniHash(fda);
  d.fda_file = d.root + "share/fda/fda_fitter.bin";
  // The plaintext network is enciphered with the key from the CNN_FITTER_FIRST table at index 0.
  fittermodels::writeEnciphered(d.fda_file, fda,
                                nyx::inference::modelKeyAt(nyx::inference::ModelKeyId::CNN_FITTER_FIRST, 0),
                                nyx::inference::kModelKeyLength);

  d.face_quality_file = d.root + "share/face_quality/face_quality.bin";
  trainFaceQuality(d.face_quality_file, width, height);

  // The recognizer: the test parts of method6 (a crop by the eyes, averaged).
  const int method = zorb::lumivex::cnnrimpl::methodIndex(zorb::lumivex::findMethodByImplName("method6"));
  // One part file per entry returned; the recognizer ini below lists them as part0, part1 and on
  // in that order.
  const std::vector<std::string> parts = recparts::writeMethodParts(d.root + "share/method6", method);
  std::string recognizer = "recognizer_impl_name: \"method6\"\nroc: [0, 0.0, 0.5, 0.0, 1000, 1.0, 1.0, 1.0]\n";
  for (std::size_t i = 0; i < parts.size(); ++i)
    recognizer += "part" + std::to_string(i) + ": \"share/method6/part" + std::to_string(i) + ".bin\"\n";
  d.recognizer_ini = d.root + "conf/facerec/recognizer.xml";
  writeText(d.recognizer_ini, recognizer);

  // Age-gender and emotions analysers: 30 years, male, happy.
  nf::writeFile(d.root + "share/analysers/age.bin", analysers::analyserFile(analysers::kAge, {30}));
  nf::writeFile(d.root + "share/analysers/gender.bin", analysers::analyserFile(analysers::kGender, {2, 0}, 0.5f));
  nf::writeFile(d.root + "share/analysers/emotions.bin", analysers::emotionFile({0, 0, 0, 4}));
  d.age_gender_ini = d.root + "conf/facerec/age_gender.xml";
  writeText(d.age_gender_ini,
            "age_gender_impl_name: the_one\nanalysisa: \"share/analysers/age.bin\"\n"
            "analysisg: \"share/analysers/gender.bin\"\n");
  d.emotions_ini = d.root + "conf/facerec/emotions.xml";
  writeText(d.emotions_ini, "emotion_impl_name: the_one\nanalysis: \"share/analysers/emotions.bin\"\n");

  // The "facetracker" engine's LBF detector: its one stage rejects every
  // window.
  detector_models::LbfDetectorFile lbf;
  lbf.trees = {detector_models::constantLbfTree(1, -1.f, 0.f)};
  nf::writeFile(d.root + "share/lbf/lbf_detector.bin", detector_models::lbfDetectorFile(lbf));

  d.video_worker_ini = d.root + "conf/facerec/video_worker_fdatracker.xml";
  // Both inis share one body and differ only in tracker_type.
  writeText(d.video_worker_ini, videoWorkerIniBody("fdatracker"));
  d.facetracker_ini = d.root + "conf/facerec/video_worker_facetracker.xml";
  writeText(d.facetracker_ini, videoWorkerIniBody("facetracker"));
  return d;
}

}  // namespace vwdist
}  // namespace lumivex_test
