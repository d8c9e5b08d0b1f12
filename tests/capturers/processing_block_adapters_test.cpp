/*
 * Covers the adapters that put FACE_DETECTOR and FACE_FITTER processing blocks behind the face
 * detector and fitter interfaces. FakeUnits registers block makers for both module names, records
 * each configuration the unit factory builds a block with, and returns blocks that pass every
 * request to one shared answer function, so a test can change the answer after the adapter exists.
 * Detector tests check how capturer ini keys become block configuration, how normalised boxes in
 * the block's answer become face records, and that a malformed answer or a concurrent second call
 * leaves the output list untouched. Fitter tests check how the block's points and pose become a
 * shape.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturers/processing_block_face_detector.hpp"
#include "capturers/processing_block_face_fitter.hpp"
#include "data/image_blob.hpp"
#include "modules/unit_factory.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"
#include "utils/error.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using zorb::lumivex::ProcessingBlockFaceDetector;
using zorb::lumivex::ProcessingBlockFaceFitter;

namespace {

// Only checked as the @sdk_path value copied into block configuration; the blocks themselves come
// from FakeUnits.
const std::string kRoot = "/nonexistent/conf/../../";

// A block that hands every request to the test's answer function.
class AnsweringBlock : public nyx::modules::ProcessingBlock {
 public:
  // Keeps a pointer to the answer, not a copy, so reassigning FakeUnits::answer changes what an
  // already built block does.
  explicit AnsweringBlock(std::function<void(Context&)>* answer) : answer_(answer) {}
  void process(Context& request) override { (*answer_)(request); }

 private:
  std::function<void(Context&)>* answer_;
};

// Stands in for the FACE_DETECTOR and FACE_FITTER blocks: records the
// configuration each was built with and answers with `answer`.
struct FakeUnits {
  // Declared before the makers so both exist before any maker runs and outlive the registrations,
  // which members undo first on destruction.
  std::vector<Context> configs;
  std::function<void(Context&)> answer = [](Context&) {};
  // Each ScopedBlockMaker registers a maker for one module name for its own lifetime; both names
  // share make.
  nyx::modules::ScopedBlockMaker detector{"nyx::modules::BLFDetectionModule",
                                          [this](Context& c) { return make(c); }};
  nyx::modules::ScopedBlockMaker fitter{"nyx::modules::FitterModule", [this](Context& c) { return make(c); }};

  // Runs once for each block the unit factory builds, copying its configuration before returning
  // the block.
  std::unique_ptr<nyx::modules::ProcessingBlock> make(Context& config) {
    configs.push_back(config);
    return std::make_unique<AnsweringBlock>(&answer);
  }
};

struct Ini {
  cv::FileStorage storage;
  explicit Ini(const std::string& body) {
    const std::string path = lumivex_test::makeTempDir() + "/c.ini";
    std::ofstream(path) << "%YAML:1.0\n" << body;
    storage.open(path, cv::FileStorage::READ);
  }
  // Builds a fresh OverridableConfig without overrides on each call, reading from storage, which
  // must outlive it.
  nyx::utils::OverridableConfig config() const { return nyx::utils::OverridableConfig(&storage); }
};

// One detected object as the block answers it: bbox of four doubles, an integer id and a double
// confidence.
Context object(double b0, double b1, double b2, double b3, std::int64_t id, double confidence) {
  Context o;
  o["bbox"] = std::vector<Context>();
  for (double b : {b0, b1, b2, b3}) o["bbox"].push_back(b);
  o["id"] = id;
  o["confidence"] = confidence;
  return o;
}

// Uniform BGR pixel (10, 20, 30), read back by the detector test to see the channel order the
// block receives.
imaget::ImagePtr colour(int width, int height) {
  return imaget::makeImageFromMat(cv::Mat(height, width, CV_8UC3, cv::Scalar(10, 20, 30)), false, false);
}

}  // namespace

TEST(ProcessingBlockFaceDetectorTest, PrecisionLevelFromMinSize) {
  const struct {
    int min_size;
    std::int64_t level;
  } cases[] = {{0, 4}, {24, 4}, {25, 3}, {74, 3}, {75, 2}, {124, 2}, {125, 1}, {1000, 1}, {-20, 4}, {-30, 3}};
  // Thresholds at 25, 75 and 125 split sizes into levels 4 to 1; the negative cases map as their
  // magnitudes would, -20 to 4 and -30 to 3.
  for (const auto& c : cases) EXPECT_EQ(zorb::lumivex::precisionLevelOfMinSize(c.min_size), c.level) << c.min_size;
}

// Besides the fixed keys, version 0 or absent becomes 1 while 3 is kept, use_cuda 2 becomes true,
// and min_size sets precision_level as above.
TEST(ProcessingBlockFaceDetectorTest, BlockConfigurationFromTheCapturerKeys) {
  const struct {
    const char* body;
    std::int64_t version;
    std::int64_t precision_level;
    bool use_cuda;
  } cases[] = {
      {"", 1, 4, false},
      {"version: 0\nmin_size: 25\nuse_cuda: 2\n", 1, 3, true},
      {"version: 3\nmin_size: 124\n", 3, 2, false},
      {"min_size: 125\n", 1, 1, false},
  };
  for (const auto& c : cases) {
    Ini ini(std::string("modification: \"blf_front\"\nconfidence_threshold: 0.25\n") + c.body);
    const Context made = zorb::lumivex::makeDetectorBlockConfig(kRoot, ini.config());
    EXPECT_EQ(made["version"].get<std::int64_t>(), c.version) << c.body;
    EXPECT_EQ(made["precision_level"].get<std::int64_t>(), c.precision_level) << c.body;
    EXPECT_EQ(made["use_cuda"].get<bool>(), c.use_cuda) << c.body;
    EXPECT_FALSE(made["use_legacy"].get<bool>());
    EXPECT_EQ(made["confidence_threshold"].get<double>(), 0.25);
    EXPECT_EQ(made["iou_threshold"].get<double>(), 0.0);
    EXPECT_EQ(made["unit_type"].get<std::string>(), "FACE_DETECTOR");
    EXPECT_EQ(made["@sdk_path"].get<std::string>(), kRoot);
  }
  // The block is built from it by the unit factory.
  FakeUnits units;
  // Constructing the adapter builds exactly one block; min_size 80 reaches it as precision level
  // 2.
  Ini ini("modification: \"blf_front\"\nmin_size: 80\n");
  ProcessingBlockFaceDetector detector(kRoot, ini.config());
  ASSERT_EQ(units.configs.size(), 1u);
  EXPECT_EQ(units.configs[0]["precision_level"].get<std::int64_t>(), 2);
  Ini unknown("modification: \"nothing\"\n");
  // An unknown modification makes the constructor throw; only that something was thrown is
  // checked.
  EXPECT_NE(messageOf([&] { ProcessingBlockFaceDetector d(kRoot, unknown.config()); }), "<no throw>");
}

TEST(ProcessingBlockFaceDetectorTest, ObjectsBecomeFaceRecords) {
  FakeUnits units;
  Ini ini("modification: \"blf_front\"\n");
  ProcessingBlockFaceDetector detector(kRoot, ini.config());
  cv::Mat seen;
  // bbox (0.75, 0.5, 0.25, 0.1) on a 100 by 200 image spans x 0.25*100 = 25 to 75 and y 0.1*200 =
  // 20 to 100, so Rect(25, 20, 50, 80) even with the corners given largest first.
  units.answer = [&](Context& request) {
    seen = nyx::data::bsmToCvMat(request["image"], true);
    request["objects"] = std::vector<Context>();
    request["objects"].push_back(object(0.75, 0.5, 0.25, 0.1, 7, 0.9));
  };
  // detect appends: one existing face plus one found gives two.
  std::vector<nyx::NyxFaceDetector::Face> faces(1);
  EXPECT_TRUE(detector.detect(colour(100, 200), faces));
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[1].id, 7);
  EXPECT_EQ(faces[1].rect, cv::Rect(25, 20, 50, 80));
  EXPECT_EQ(faces[1].score, 0.9f);
  EXPECT_EQ(seen.channels(), 3);
  EXPECT_EQ(seen.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));  // R, G, B

  // Turned search without a turn: the same boxes, the confidence as score.
  const auto detected = detector.detect(colour(100, 200), nyx::LbfDetectorParams(), cv::Mat());
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected[0].rect, cv::Rect(25, 20, 50, 80));
  EXPECT_EQ(detected[0].score, 0.9f);

  // A quarter turn: the block sees the turned image, the box comes back.
  nyx::LbfDetectorParams turned;
  // base_angle 1 turns the 100 by 200 image before the block call, so the block sees 200 columns,
  // and the box is mapped back to the original frame with its 50 by 80 area kept.
  turned.base_angle = 1;
  const auto back = detector.detect(colour(100, 200), turned, cv::Mat());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(seen.cols, 200);
  EXPECT_EQ(back[0].rect.area(), 50 * 80);

  // An answer with no objects adds nothing, still returns true and leaves the two faces.
  units.answer = [](Context&) {};
  EXPECT_TRUE(detector.detect(colour(100, 200), faces));
  EXPECT_EQ(faces.size(), 2u);
}

TEST(ProcessingBlockFaceDetectorTest, AMalformedObjectLeavesTheListAsItWas) {
  FakeUnits units;
  Ini ini("modification: \"blf_front\"\n");
  ProcessingBlockFaceDetector detector(kRoot, ini.config());
  units.answer = [&](Context& request) {
    request["objects"] = std::vector<Context>();
    request["objects"].push_back(object(0.1, 0.1, 0.2, 0.2, 1, 0.5));
    Context bad = object(0.1, 0.1, 0.2, 0.2, 2, 0.5);
    // An integer confidence where a double is read makes the adapter throw on this object.
    bad["confidence"] = std::int64_t(1);
    request["objects"].push_back(std::move(bad));
  };
  std::vector<nyx::NyxFaceDetector::Face> faces(1);
  EXPECT_EQ(messageOf([&] { detector.detect(colour(64, 64), faces); }), "Context type mismatch: d was requested");
  // The valid first object is not appended either, so records reach the list only once every
  // object has been read.
  EXPECT_EQ(faces.size(), 1u);
}

TEST(ProcessingBlockFaceDetectorTest, ConcurrentDetectionsOnOneAdapterAreRefused) {
  FakeUnits units;
  Ini ini("modification: \"blf_front\"\n");
  ProcessingBlockFaceDetector detector(kRoot, ini.config());
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Signals entry, then holds the first detection inside the block call until the main thread sets
  // release.
  units.answer = [&](Context& request) {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    request["objects"] = std::vector<Context>();
    request["objects"].push_back(object(0.1, 0.1, 0.2, 0.2, 1, 0.5));
  };
  std::vector<nyx::NyxFaceDetector::Face> first;
  std::thread t([&] { detector.detect(colour(64, 64), first); });
  {
    std::unique_lock<std::mutex> lock(m);
    // Waits until the first detection is inside the block, so the second call overlaps it.
    cv.wait(lock, [&] { return entered; });
  }
  std::vector<nyx::NyxFaceDetector::Face> second;
  // The overlapping call is refused with an error code and leaves second empty.
  EXPECT_EQ(codeOf([&] { detector.detect(colour(64, 64), second); }), 0xff837ac1u);
  {
    // Setting release under the lock keeps the waiting answer from missing the change.
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(second.empty());
}

namespace {

// A FACE_FITTER answer with n points at (0.5, 0.25) and yaw 90 degrees.
std::function<void(Context&)> fitterAnswer(int n) {
  // Fills the request's first object in place; points_visibility gets one entry per point.
  return [n](Context& request) {
    Context& face = request["objects"][0];
    face["visibility_score"] = 0.5;
    face["pose"]["yaw"] = 90.0;
    face["pose"]["pitch"] = 0.0;
    face["pose"]["roll"] = -45.0;
    face["keypoints"]["points"] = std::vector<Context>();
    face["points_visibility"] = std::vector<Context>();
    for (int i = 0; i < n; ++i) {
      Context p;
      p["proj"] = std::vector<Context>();
      p["proj"].push_back(0.5);
      p["proj"].push_back(0.25);
      face["keypoints"]["points"].push_back(std::move(p));
      face["points_visibility"].push_back(0.75f);
    }
    face["top_direction_to_shape"] = cv::Point3f(0, -1, 0);
    face["front_direction_to_shape"] = cv::Point3f(0, 0, 1);
  };
}

}  // namespace

// The block always gets modification fda with extra_output set; backend is copied only when the
// ini has the key, even as an empty string.
TEST(ProcessingBlockFaceFitterTest, BlockConfiguration) {
  const struct {
    const char* body;
    bool has_backend;
  } cases[] = {{"", false}, {"backend: \"\"\n", true}, {"backend: \"cpu\"\nuse_legacy: 1\n", true}};
  for (const auto& c : cases) {
    Ini ini(c.body);
    const Context made = zorb::lumivex::makeFitterBlockConfig(kRoot, ini.config());
    EXPECT_EQ(made["modification"].get<std::string>(), "fda");
    EXPECT_TRUE(made["extra_output"].get<bool>());
    EXPECT_EQ(made.contains("backend"), c.has_backend) << c.body;
  }
  Ini ini("backend: \"\"\n");
  EXPECT_EQ(zorb::lumivex::makeFitterBlockConfig(kRoot, ini.config())["backend"].get<std::string>(), "");
}

TEST(ProcessingBlockFaceFitterTest, ShapeFromTheBlocksAnswer) {
  FakeUnits units;
  Ini ini("");
  ProcessingBlockFaceFitter fitter(kRoot, ini.config());
  ASSERT_EQ(units.configs.size(), 1u);
  // A freshly built adapter reports id 0 and hash 0.
  EXPECT_EQ(fitter.fitterId(), 0);
  EXPECT_EQ(fitter.get_cnn_mini_hash(), 0u);
  Context request_seen;
  units.answer = [&](Context& request) {
    // Copies the request before answering so its input can be checked afterwards.
    request_seen = request;
    fitterAnswer(21)(request);
  };
  const auto image = colour(640, 480);
  const cv::RotatedRect rect({300, 200}, {120, 140}, 10);
  const auto shape = fitter.fit(image, rect, 640);
  EXPECT_EQ(request_seen["objects"][0]["name"].get<std::string>(), "face");
  // The fitter block receives a single-channel image, unlike the detector's three channels.
  EXPECT_EQ(nyx::data::bsmToCvMat(request_seen["image"], true).channels(), 1);
  const auto points = shape->getPoints();
  ASSERT_EQ(points.size(), 21u);
  // proj is normalised to the image: (0.5, 0.25) on 640 by 480 gives (320, 120); the rectangle
  // comes back as passed in.
  EXPECT_EQ(points[0], cv::Point2f(320, 120));
  EXPECT_EQ(shape->getRect().center, rect.center);
  EXPECT_EQ(shape->getRect().size, rect.size);
  const auto pose = shape->getPose();
  EXPECT_EQ(pose[0], 320.f);
  // Angles arrive in degrees and leave in radians: yaw 90 lands in element 4, roll -45 in element
  // 3.
  EXPECT_EQ(pose[4], 1.5707964f);
  EXPECT_EQ(pose[3], static_cast<float>(-45.0 * 0.01745329238474369));
  // With these key points fitWithParams yields the same points and pose as fit.
  const auto with_params = fitter.fitWithParams(image, rect, nyx::fitter::keyPointsFromTwoPoints({1, 2}, {3, 4}), 640);
  EXPECT_EQ(with_params->getPoints(), points);
  EXPECT_EQ(with_params->getPose(), pose);

  // The block must return the configured point count; 20 points where 21 are expected fail the
  // assertion.
  units.answer = fitterAnswer(20);
  EXPECT_EQ(messageOf([&] { fitter.fit(image, rect, 640); }),
            "Assertion 'points.size() == fitter_params.points_count' failed, error code: 0x732db8d7.");
}
