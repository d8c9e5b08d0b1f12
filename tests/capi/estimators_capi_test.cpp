// The estimator exports of the object interface, driven through the public
// header with estimators built from small generated models.
#include "lumivex/estimators.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "estimators/age_gender_estimator.hpp"
#include "estimators/depth_liveness_estimator_simple.hpp"
#include "estimators/liveness_2d_estimator.hpp"
#include "estimators/liveness_estimator.hpp"
#include "utils/overridable_config.hpp"
#include "estimators/emotions_estimator.hpp"
#include "estimators/face_attributes_estimator.hpp"
#include "estimators/face_quality_estimator.hpp"
#include "estimators/quality_estimator.hpp"
#include "support/test_paths.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/network_file_writer.hpp"
#include "support/tracked_face.hpp"

using zorb::lumivex::AgeGenderEstimator;
using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::RawSample;
namespace nf = lumivex_test::netfile;

namespace {

// Returns the same scratch root on every call: the static is filled once by the lambda, which also
// creates conf/e for the configs and share/q for the model files they name. The trailing slash
// lets callers append relative paths directly.
std::string dir() {
  static const std::string d = [] {
    const std::string r = lumivex_test::makeTempDir() + "/estimator_exports/";
    std::filesystem::create_directories(r + "conf/e");
    std::filesystem::create_directories(r + "share/q");
    return r;
  }();
  return d;
}

// Writes a config under conf/e and returns its full path for create(). The %YAML:1.0 line and
// document marker come first, then the caller's body. Because of trunc, writing the same name
// again replaces the old text instead of appending to it.
std::string ini(const std::string& name, const std::string& body) {
  const std::string path = dir() + "conf/e/" + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path is returned to a reader.
  std::ofstream(path, std::ios::trunc) << "%YAML:1.0\n---\n" << body;
  return path;
}

// Owns one exception handle that an export fills through its out_exception argument, and destroys
// it when it goes out of scope. code() and message() read the handle, so the tests call them only
// after checking that it is not null.
struct Exception {
  HApiException handle = nullptr;
  ~Exception() { reset(); }
  // Destroys any held exception and clears the handle. Tests call this before passing the same
  // Exception to another export, so the earlier handle is released and a later null check reflects
  // only the new call.
  void reset() {
    if (handle) LUMIVEX_OBJ(apiObject_destructor)(handle);
    handle = nullptr;
  }
  std::uint32_t code() const { return LUMIVEX_OBJ(apiException_code)(handle); }
  std::string message() const { return LUMIVEX_OBJ(apiException_what)(handle); }
};

// Context object for the exports' write callbacks. calls records the size of each callback
// invocation and bytes holds their concatenation, so a test can check both how the output was
// split and what it contained.
struct Sink {
  std::vector<std::size_t> calls;
  std::string bytes;
  // Matches the C callback shape. stream is the context pointer the test passed next to the
  // callback, cast back to the Sink.
  static void write(void* stream, const void* data, uint64_t size) {
    Sink* s = static_cast<Sink*>(stream);
    s->calls.push_back(static_cast<std::size_t>(size));
    s->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }
};

// A sample with an image and the given number of landmarks (eyes on the
// first two).
RawSample sample(int landmarks, int pixel = 120) {
  // Fills a random three-channel 100x100 image, then shifts every channel by pixel - 127. With the
  // default 120 that subtracts 7, and OpenCV saturates the results into 0..255.
  cv::Mat m(100, 100, CV_8UC3);
  cv::randu(m, 0, 255);
  m += cv::Scalar::all(pixel - 127);
  RawSample s;
  s._image = imaget::makeImageFromMat(m, false, false);
  // The face rectangle is centred on the image, 60x60 and unrotated, so it lies wholly inside the
  // 100x100 frame.
  s._rrect = cv::RotatedRect(cv::Point2f(50, 50), cv::Size2f(60, 60), 0);
  std::vector<nyx::fitter::NyxKeyPoints::Point> pts(static_cast<std::size_t>(landmarks));
  for (int i = 0; i < landmarks; ++i) {
    // The modulo keeps every point inside the face area whatever the count: x runs over 30..69 and
    // y over 40..59. For example, point 45 sits at (35, 45).
    pts[i].x = 30 + (i % 40);
    pts[i].y = 40 + (i % 20);
  }
  if (landmarks >= 2) {
    pts[0].feature = nyx::fitter::NyxKeyPoints::FF_LEFT_EYE;
    pts[1].feature = nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE;
    // Both eyes are then placed on one row, 30 pixels apart, replacing the spread positions given
    // to points 0 and 1.
    pts[0].x = 35, pts[0].y = 45, pts[1].x = 65, pts[1].y = 45;
  }
  nyx::fitter::NyxKeyPoints kp;
  // The point source is left undefined; only the count, the positions and the two eye features are
  // set.
  kp.points_source = nyx::fitter::NyxKeyPoints::PS_UNDEFINED;
  kp.setPoints(pts);
  s._keypoints = kp;
  return s;
}

// Answers a fixed record; can wait inside the estimate until let go.
class StubAgeGender : public AgeGenderEstimator {
 public:
  using AgeGenderEstimator::estimateAgeGender;
  // Marks itself entered and wakes any waiter, then waits on the same condition variable until
  // block is false. With block false, which is the default, it returns at once. The fixed record
  // reads back in the test as age 2, years 40.5 and gender 1.
  AgeGender estimateAgeGender(const RawSample&) const override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    // The predicate form rechecks block after every wakeup, so a spurious wakeup cannot let the
    // estimate finish early.
    changed.wait(lock, [&] { return !block; });
    return {2, 40.5f, 1};
  }
  // These are mutable because the overridden estimate is const. The test thread and the worker
  // share these four members under mutex.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable bool block = false;
  mutable bool entered = false;
};

// An emotions analyser file answering equal logits.
std::string emotionsAnalyser() {
  // Writes a small analyser file from fixed header words, four float fields and a constant network
  // over a 1x32x32 input given four zeros. The test below expects every confidence from it to be
  // 0.25.
  const std::string path = dir() + "share/q/emotions.bin";
  nf::writeFile(path, nf::i32(static_cast<std::int32_t>(0xac9413a9u)) + nf::i32(32) + nf::i32(32) + nf::f32(10) +
                          nf::f32(12) + nf::f32(22) + nf::f32(12) + nf::i32(static_cast<std::int32_t>(0xc40ea2f2u)) +
                          lumivex_test::fittermodels::constantNetwork({1, 32, 32}, {0, 0, 0, 0}) +
                          nf::i32(static_cast<std::int32_t>(0x6ac4c250u)));
  // The relative form is the one written into the config's analysis key.
  return "share/q/emotions.bin";
}

}  // namespace

TEST(EstimatorExports, AgeGenderNullExceptionAndConcurrentCall) {
  StubAgeGender estimator;
  RawSample s = sample(21);
  std::int32_t age = -1, gender = -1;
  float years = -1;
  // With no out_exception argument nothing is reported, and the outputs keep their -1 sentinels.
  LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(static_cast<apiObject*>(&estimator), &s, &age, &gender, &years,
                                                    nullptr);
  EXPECT_EQ(age, -1);
  EXPECT_EQ(years, -1.f);

  // Set before the worker starts, so no lock is needed: starting the thread orders this write
  // before anything the worker does.
  estimator.block = true;
  std::int32_t age1 = -1, gender1 = -1;
  float years1 = -1;
  Exception first;
  // The worker's estimate reaches the stub and parks inside it until block is cleared.
  std::thread worker([&] {
    LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(static_cast<apiObject*>(&estimator), &s, &age1, &gender1,
                                                      &years1, &first.handle);
  });
  {
    // Waiting for entered guarantees that the next call overlaps the worker's estimate instead of
    // racing ahead of it.
    std::unique_lock<std::mutex> lock(estimator.mutex);
    estimator.changed.wait(lock, [&] { return estimator.entered; });
  }
  Exception second;
  // The overlapping call has to fail without reaching the stub. If it reached the stub, it would
  // also wait on block and the test would hang.
  LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(static_cast<apiObject*>(&estimator), &s, &age, &gender, &years,
                                                    &second.handle);
  ASSERT_NE(second.handle, nullptr);
  EXPECT_EQ(second.code(), 0x36aedc74u);
  // Only the tail of the message is compared; this test does not fix the start.
  const std::string end = " wrap code: 0xf598f521. sdk version: 3.26.0.";
  EXPECT_EQ(second.message().substr(second.message().size() - end.size()), end);
  {
    // block is cleared under the mutex, so the worker cannot miss the change between checking its
    // predicate and starting to wait.
    std::lock_guard<std::mutex> lock(estimator.mutex);
    estimator.block = false;
  }
  estimator.changed.notify_all();
  // Joined before reading age1, gender1 and years1, which the worker wrote.
  worker.join();
  EXPECT_EQ(first.handle, nullptr);
  EXPECT_EQ(age1, 2);
  EXPECT_EQ(gender1, 1);
  EXPECT_EQ(years1, 40.5f);

  // A handle of another kind as the sample.
  Exception wrong;
  // The estimator itself is passed where a face sample is expected. The test expects the same code
  // that the processing export in the handle tests reports for a wrong sample.
  LUMIVEX_OBJ(AgeGenderEstimator_estimateAgeGender)(static_cast<apiObject*>(&estimator),
                                                    static_cast<apiObject*>(&estimator), &age, &gender, &years,
                                                    &wrong.handle);
  ASSERT_NE(wrong.handle, nullptr);
  EXPECT_EQ(wrong.code(), 0x6001ae69u);
}

TEST(EstimatorExports, EmotionsWritesPairsInSeparateCalls) {
  // Builds the estimator from a config that names the analyser file written above.
  std::unique_ptr<apiObject> estimator(zorb::lumivex::EmotionsEstimator::create(
      ini("emotions.yml", "emotion_impl_name: the_one\nanalysis: " + emotionsAnalyser() + "\n").c_str()));
  RawSample s = sample(21);
  Sink sink;
  Exception exception;
  // The return value is the number of id and confidence pairs, here 4.
  EXPECT_EQ(LUMIVEX_OBJ(EmotionsEstimator_estimateEmotions)(estimator.get(), &s, &sink, Sink::write,
                                                            &exception.handle),
            4);
  ASSERT_EQ(exception.handle, nullptr);
  // Each pair goes out as two 4-byte writes, id then confidence, which gives eight calls for four
  // pairs.
  EXPECT_EQ(sink.calls, std::vector<std::size_t>(8, 4));
  // The ids in output order. All four confidences are equal, so this order is what the test pins
  // down.
  const std::int32_t ids[4] = {3, 2, 0, 1};
  for (int i = 0; i < 4; ++i) {
    std::int32_t id;
    float confidence;
    // Pair i starts at byte 8 * i: four bytes of int32 id, then four bytes of float confidence.
    // For example, the third pair spans bytes 16..23.
    std::memcpy(&id, sink.bytes.data() + 8 * i, 4);
    std::memcpy(&confidence, sink.bytes.data() + 8 * i + 4, 4);
    EXPECT_EQ(id, ids[i]);
    EXPECT_EQ(confidence, 0.25f);
  }
  const struct {
    bool stream, write;
    std::uint32_t code;
  } nulls[] = {{false, true, 0xd3d44e52}, {true, false, 0x419bd3eb}};
  for (const auto& n : nulls) {
    Sink empty;
    exception.reset();
    EXPECT_EQ(LUMIVEX_OBJ(EmotionsEstimator_estimateEmotions)(estimator.get(), &s, n.stream ? &empty : nullptr,
                                                              n.write ? Sink::write : nullptr, &exception.handle),
              0);
    ASSERT_NE(exception.handle, nullptr);
    EXPECT_EQ(exception.code(), n.code);
    // Both refusals carry the same wrap code, the one belonging to the emotions export.
    EXPECT_NE(exception.message().find(" wrap code: 0x6e9b43c0."), std::string::npos);
    EXPECT_TRUE(empty.calls.empty());
  }
  Sink none;
  // Without an out_exception argument, even an otherwise valid call returns 0.
  EXPECT_EQ(LUMIVEX_OBJ(EmotionsEstimator_estimateEmotions)(estimator.get(), &s, &none, Sink::write, nullptr), 0);
}

TEST(EstimatorExports, QualityWritesFourIntegersAndFaceQualityReportsTheLandmarkSet) {
  // Writes 100 training lines, 20 for each k from 1 to 5, with four columns each. For k = 2 and i
  // = 3 the line is "0.203000 80 11 2", since std::to_string prints six decimals and i % 3 = 0, i
  // % 2 = 1.
  std::ofstream(dir() + "share/q/Train.txt") << [] {
    std::string text;
    for (int k = 1; k <= 5; ++k)
      for (int i = 0; i < 20; ++i)
        text += std::to_string(0.1 * k + 0.001 * i) + " " + std::to_string(40 * k + i % 3) + " " +
                std::to_string(5 * k + i % 2) + " " + std::to_string(k) + "\n";
    return text;
  }();
  // The estimator's data folder is share/q, where Train.txt was just written.
  std::unique_ptr<apiObject> quality(zorb::lumivex::QualityEstimator::create(
      ini("q.yml", "quality_impl_name: the_one\nquality_dir: share/q\n").c_str()));
  RawSample s = sample(21);
  // Only the first four entries are outputs; the last two sentinels show that nothing is written
  // past them.
  std::int32_t grades[6] = {-1, -1, -1, -1, -77, -78};
  Exception exception;
  LUMIVEX_OBJ(QualityEstimator_estimateQuality)(quality.get(), &s, &grades[0], &grades[1], &grades[2], &grades[3],
                                                &exception.handle);
  ASSERT_EQ(exception.handle, nullptr) << exception.message();
  for (int i = 0; i < 4; ++i) EXPECT_NE(grades[i], -1) << i;
  EXPECT_EQ(grades[4], -77);
  EXPECT_EQ(grades[5], -78);

  // Three empty models are enough to refuse a 68-point sample.
  const std::string empty_model = nf::i32(static_cast<std::int32_t>(0x8e6ad96au)) +
                                  nf::i32(static_cast<std::int32_t>(0xe8a98b87u)) + nf::i32(1) + nf::i32(1) +
                                  nf::i32(0x3ff09607) + nf::i32(0) + nf::i32(0x25c82f78);
  nf::writeFile(dir() + "share/q/fq.bin", empty_model);
  std::unique_ptr<apiObject> face_quality(zorb::lumivex::FaceQualityEstimator::create(
      ini("fq.yml",
          "face_quality_impl_name: the_one\nfqm_fda: share/q/fq.bin\nfqm_esr: share/q/fq.bin\nfqm_lbf: share/q/fq.bin\n")
          .c_str()));
  // A 68-point set, unlike the 21 points of the other samples, is what the face-quality export
  // refuses here.
  RawSample s68 = sample(68);
  exception.reset();
  EXPECT_EQ(LUMIVEX_OBJ(FaceQualityEstimator_estimateQuality)(face_quality.get(), &s68, &exception.handle), 0.f);
  ASSERT_NE(exception.handle, nullptr);
  EXPECT_EQ(exception.code(), 0x39994f86u);
  EXPECT_EQ(exception.message(),
            "Error 'FaceQualityEstimator::estimateQuality: wrong landmarks set in sample', error code: 0x39994f86. "
            "wrap code: 0xd015be11. sdk version: 3.26.0.");
  // Without an out_exception argument the refusal shows only as the 0 result.
  EXPECT_EQ(LUMIVEX_OBJ(FaceQualityEstimator_estimateQuality)(face_quality.get(), &s68, nullptr), 0.f);
}

namespace {

// Answers REAL with a score of 0.75.
class StubLiveness2D : public zorb::lumivex::Liveness2DEstimator {
 public:
  // Ignores the sample and always answers verdict 1 with score 0.75.
  std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject*) override { return {1, 0.75f}; }
};

}  // namespace

TEST(EstimatorExports, LivenessForwarding) {
  StubLiveness2D liveness;
  RawSample s = sample(21);
  std::int32_t verdict = 7;
  float score = -1;
  // Without out_exception the verdict is still set to 0 while the score keeps its sentinel, so the
  // stub's answer does not arrive.
  LUMIVEX_OBJ(Liveness2DEstimator_estimateLiveness)(static_cast<apiObject*>(&liveness), &s, &verdict, &score,
                                                    nullptr);
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(score, -1.f);
  Exception exception;
  LUMIVEX_OBJ(Liveness2DEstimator_estimateLiveness)(static_cast<apiObject*>(&liveness), &s, &verdict, &score,
                                                    &exception.handle);
  EXPECT_EQ(exception.handle, nullptr);
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(score, 0.75f);

  // Eight named parameters, passed to OverridableConfig as parallel arrays with values. The count
  // 8 has to match both arrays.
  const char* names[] = {"min_face_depth",        "max_face_depth",         "max_face_depth_range",
                         "plane_error_threshold", "sqsurf_error_threshold", "min_face_points",
                         "min_valid_depth_proportion", "max_face_threshold_neighbours"};
  const double values[] = {100, 2000, 50, 1, 1, 50, 0.5, 100};
  const nyx::utils::OverridableConfig config(nullptr, 8, names, values);
  // The estimator is built directly from that config, not through the service.
  zorb::lumivex::DepthLivenessEstimatorSimple depth(config, "", false);
  // A depth map of 100 values, each one 500.
  const std::vector<std::uint16_t> map(100, 500);
  exception.reset();
  // The call gives zero depth map rows, so, as the expected message shows, the export's rows
  // assertion fails and 0 is returned.
  EXPECT_EQ(LUMIVEX_OBJ(DepthLivenessEstimator_estimateLiveness)(static_cast<apiObject*>(&depth), &s, 0, 10, 0, 0, 1,
                                                                 1, 60, 45, 1, map.data(), 0, &exception.handle),
            0);
  ASSERT_NE(exception.handle, nullptr);
  EXPECT_EQ(exception.message(),
            "Assertion 'depth_map_rows > 0' failed, error code: 0x5f012548. wrap code: 0x92633481. sdk version: "
            "3.26.0.");
}

namespace {

// Answers fixed attributes; records what reached it.
class StubAttributes : public zorb::lumivex::FaceAttributesEstimatorImpl {
 public:
  // Writes the 11-byte task name through the caller's stream and reports no exception.
  void getTaskName(zorb::stl_wraps::WrapOStream& stream, apiException** out_exception) override {
    *out_exception = nullptr;
    stream.write("masked_face", 11);
  }
  void estimateMaskedFace(const apiObject*, std::int32_t* verdict, float* score, apiException** out) override {
    // Throws when called without an exception slot, so a test can tell whether the export reached
    // the stub in that case.
    if (out == nullptr) throw nyx::utils::rassert::Error(0xf5c088db, "no exception argument");
    *out = nullptr;
    *verdict = 1;
    *score = 0.875f;
  }
  // Fixed answers: the left eye is 1 with 0.75, the right eye 0 with 0.25.
  void estimateEyesOpenness(const apiObject*, std::int32_t* left_verdict, std::int32_t* right_verdict,
                            float* left_score, float* right_score, apiException** out) override {
    *out = nullptr;
    *left_verdict = 1;
    *right_verdict = 0;
    *left_score = 0.75f;
    *right_score = 0.25f;
  }
  // The remaining overrides do nothing, and the test never calls them.
  void estimateBackgroundUniformity(const apiObject*, std::int32_t*, float*, apiException**) override {}
  void process(nyx::data::context::v2::Context&) override {}
};

}  // namespace

TEST(EstimatorExports, FaceAttributesForwarding) {
  StubAttributes attributes;
  void* handle = static_cast<apiObject*>(&attributes);
  Sink sink;
  Exception exception;
  // The name arrives in a single write of 11 bytes.
  LUMIVEX_OBJ(FaceAttributesEstimator_getTaskName)(handle, &sink, Sink::write, &exception.handle);
  EXPECT_EQ(exception.handle, nullptr);
  EXPECT_EQ(sink.calls, std::vector<std::size_t>{11});
  EXPECT_EQ(sink.bytes, "masked_face");
  // A null write callback is refused with the same code the emotions export gives for it, and the
  // sink sees no second call.
  LUMIVEX_OBJ(FaceAttributesEstimator_getTaskName)(handle, &sink, nullptr, &exception.handle);
  ASSERT_NE(exception.handle, nullptr);
  EXPECT_EQ(exception.code(), 0x419bd3ebu);
  EXPECT_NE(exception.message().find("wrap code: 0xd6767a8a."), std::string::npos);
  EXPECT_EQ(sink.calls.size(), 1u);

  RawSample s = sample(21);
  std::int32_t verdicts[2] = {-1, -1};
  float scores[2] = {-1, -1};
  // The stub throws on a null slot, so the unchanged verdict shows the export stopped before
  // calling it.
  LUMIVEX_OBJ(FaceAttributesEstimator_estimateMaskedFace)(handle, &s, &verdicts[0], &scores[0], nullptr);
  EXPECT_EQ(verdicts[0], -1);  // no exception argument: nothing runs
  exception.reset();
  LUMIVEX_OBJ(FaceAttributesEstimator_estimateMaskedFace)(handle, &s, &verdicts[0], &scores[0], &exception.handle);
  EXPECT_EQ(verdicts[0], 1);
  EXPECT_EQ(scores[0], 0.875f);
  // Both eye outputs come back in the order left, then right.
  LUMIVEX_OBJ(FaceAttributesEstimator_estimateEyesOpenness)(handle, &s, &verdicts[0], &verdicts[1], &scores[0],
                                                            &scores[1], &exception.handle);
  EXPECT_EQ(verdicts[0], 1);
  EXPECT_EQ(verdicts[1], 0);
  EXPECT_EQ(scores[0], 0.75f);
  EXPECT_EQ(scores[1], 0.25f);
}

TEST(EstimatorExports, TrackedFaceLivenessForwarding) {
  zorb::lumivex::LivenessEstimator liveness;
  void* handle = static_cast<apiObject*>(&liveness);
  // The reference face texture; blink starts as a copy and is then altered around the eyes.
  const cv::Mat face = lumivex_test::faceTexture(120, 160, 21);
  cv::Mat blink = face.clone();
  for (const cv::Point& c : {cv::Point(57, 60), cv::Point(102, 60)}) {
    // A 29x21 box is centred on each eye. For the eye at (57, 60) it spans x 43..71 and y 50..70,
    // and it is filled from the face two rows higher, at y 48..68.
    const cv::Rect area(c.x - 14, c.y - 10, 29, 21);
    face(area - cv::Point(0, 2)).copyTo(blink(area));
  }
  // The eye keypoints lie half a pixel right of the box centres, at the same height.
  const nyx::fitter::NyxKeyPoints kp = lumivex_test::eyeKeyPoints({57.5, 60}, {102.5, 60});
  // A sample built with extra pose arguments, which the estimator refuses as checked below.
  RawSample profile = lumivex_test::trackedSample(face, kp, 4, 0, 0, 2);
  RawSample first = lumivex_test::trackedSample(face, kp, 4);
  RawSample second = lumivex_test::trackedSample(blink, kp, 4);

  Exception exception;
  // With no samples yet, the estimate is 0 and no exception is raised.
  EXPECT_EQ(LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(handle, &exception.handle), 0);
  EXPECT_EQ(exception.handle, nullptr);
  LUMIVEX_OBJ(LivenessEstimator_addSample)(handle, &profile, &exception.handle);
  ASSERT_NE(exception.handle, nullptr);
  EXPECT_EQ(exception.code(), 0x2ab8410bu);
  EXPECT_NE(exception.message().find("), error code: 0x2ab8410b. wrap code: 0x9964e6fc. sdk version: 3.26.0."),
            std::string::npos)
      << exception.message();
  // A handle of another kind as the sample.
  Exception wrong;
  zorb::lumivex::LivenessEstimator other;
  // Another LivenessEstimator passed as the sample is refused with the wrong-sample code.
  LUMIVEX_OBJ(LivenessEstimator_addSample)(handle, static_cast<apiObject*>(&other), &wrong.handle);
  ASSERT_NE(wrong.handle, nullptr);
  EXPECT_EQ(wrong.code(), 0x6001ae69u);

  // No exception argument: nothing runs, nothing escapes.
  LUMIVEX_OBJ(LivenessEstimator_addSample)(handle, &first, nullptr);
  // The call without an exception slot left no previous sample behind.
  EXPECT_FALSE(liveness.algorithm().hasPrevious());
  EXPECT_EQ(LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(handle, nullptr), 0);

  exception.reset();
  // Two accepted samples that differ only in the shifted eye regions give a verdict of 1.
  LUMIVEX_OBJ(LivenessEstimator_addSample)(handle, &first, &exception.handle);
  EXPECT_EQ(exception.handle, nullptr);
  LUMIVEX_OBJ(LivenessEstimator_addSample)(handle, &second, &exception.handle);
  EXPECT_EQ(exception.handle, nullptr);
  EXPECT_EQ(LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(handle, &exception.handle), 1);
  EXPECT_EQ(exception.handle, nullptr);

  // A failed verdict is -1 with the operation's wrap code.
  zorb::lumivex::LivenessEstimator uneven;
  void* uneven_handle = static_cast<apiObject*>(&uneven);
  // Six views, with the last point of the fourth view removed. Each sample is still accepted, and
  // the failure appears only when the estimate is asked for.
  std::vector<lumivex_test::TrackedView> views = lumivex_test::cloudViews(false, 6);
  views[3].points.pop_back();
  for (const lumivex_test::TrackedView& v : views) {
    RawSample s = lumivex_test::trackedSample(face, lumivex_test::eyeKeyPoints({60, 60}, {80, 60}, v.points), 1,
                                              v.yaw, v.pitch);
    LUMIVEX_OBJ(LivenessEstimator_addSample)(uneven_handle, &s, &exception.handle);
    ASSERT_EQ(exception.handle, nullptr) << exception.message();
  }
  EXPECT_EQ(LUMIVEX_OBJ(LivenessEstimator_estimateLiveness)(uneven_handle, &exception.handle), -1);
  ASSERT_NE(exception.handle, nullptr);
  EXPECT_NE(exception.message().find(" wrap code: 0xf5294100. sdk version: 3.26.0."), std::string::npos);
}
