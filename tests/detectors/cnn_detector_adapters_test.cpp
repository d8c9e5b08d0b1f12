/*
 * Tests the CNN face-detector adapters for BLF, RetinaFace and ULD, their shared model caches, and
 * the helpers that run a detector on a rotated image. Synthetic model files are written once per
 * process through function-local statics and enciphered with each model's key. LoadCounter wraps a
 * cache's loader to count how often a model is really loaded, so tests can tell shared cores from
 * fresh ones. BLF adapters share cores by equal key, while each RetinaFace adapter owns one. ULD
 * cores can outlive their adapters while the algorithms cache is kept. A StubDetector with fixed
 * faces isolates the rotation mapping from any network.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "detectors/blf_adapter.hpp"
#include "detectors/detector_rotation.hpp"
#include "detectors/retinaface_adapter.hpp"
#include "detectors/uld_adapter.hpp"
#include "inference/model_keys.hpp"
#include "support/detector_model_writer.hpp"
#include "support/error_capture.hpp"
#include "support/network_file_writer.hpp"
#include "utils/algorithms_cache.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::inference::ModelKeyId;
using nyx::utils::InferenceSettings;
namespace models = lumivex_test::detector_models;
namespace netfile = lumivex_test::netfile;

// Counts the loads of a cache while it lives.
template <typename Cache>
class LoadCounter {
 public:
  // Keeps the cache's original loader and installs a wrapper that counts each call and then
  // forwards to a copy of that loader. The wrapper captures this, so the counter must outlive
  // every load it should count.
  explicit LoadCounter(Cache& cache) : cache_(cache), saved_(cache.loader) {
    auto saved = saved_;
    cache.loader = [this, saved](const auto& key) {
      ++loads;
      return saved(key);
    };
  }
  // Restores the uncounted loader, so later tests see the cache as it was. The counter holds a
  // reference, so the cache must outlive it.
  ~LoadCounter() { cache_.loader = saved_; }
  int loads = 0;

 private:
  Cache& cache_;
  typename Cache::Loader saved_;
};

// The static local writes the file on the first call only. Later calls and tests reuse the same
// path, which also makes the cache keys match.
std::string blfPath() {
  static const std::string path =
      models::writeEnciphered(models::blfOneAnchorModel(), nyx::inference::modelKey(ModelKeyId::BLF_DETECTOR_FRONT),
                              "blf.bin");
  return path;
}

// A RetinaFace model that loads (its network is never run here).
std::string retinafacePath() {
  // Built once per process. The header is assembled from the writer's 32-bit integer and float
  // fields, followed by a network, and the whole file is enciphered with the RetinaFace key.
  static const std::string path = [] {
    std::string s = netfile::i32(0x6ce70cfa) + netfile::i32(3) + netfile::i32(5) + netfile::i32(3);
    for (int level = 0; level < 3; ++level) {
      s += netfile::i32(8 << level) + netfile::i32(2);
      for (int a = 0; a < 2; ++a) s += netfile::i32(0) + netfile::i32(0) + netfile::i32(15) + netfile::i32(15);
    }
    s += netfile::i32(10) + netfile::i32(500) + netfile::i32(20) + netfile::f32(2.f) + netfile::i32(9);
    for (int k = 0; k < 9; ++k) s += netfile::i32(k);
    s += netfile::i32(static_cast<std::int32_t>(0xe5bb47c3u));
    s += models::retinafaceNetwork({0, 1, 2, 3, 4, 5, 6, 7, 8}, false);
    return models::writeEnciphered(s, nyx::inference::modelKey(ModelKeyId::RETINAFACE_DETECTOR), "refa.bin");
  }();
  return path;
}

// Length of each synthetic ULD output passed to uldOutput. The face priors 105, 60 and 0 must lie
// below it.
constexpr std::size_t kPriors = 4420;

// Three ULD models (smallest-face, small-face, always-running), each with
// one face of its own: priors 105, 60 and 0 of the first feature map lie
// far apart along the top row.
std::array<std::string, 3> uldPaths() {
  // Each model file holds two identical constant 320 x 240 networks whose output has one face,
  // scored 0.9, at its own prior.
  static const std::array<std::string, 3> paths = [] {
    const std::size_t priors[3] = {105, 60, 0};
    const ModelKeyId keys[3] = {ModelKeyId::ULD_DETECTOR_PART1, ModelKeyId::ULD_DETECTOR_PART2,
                                ModelKeyId::ULD_DETECTOR_PART3};
    std::array<std::string, 3> p;
    for (int k = 0; k < 3; ++k) {
      const auto out = models::uldOutput(kPriors, {{priors[k], 0.9f, {0.f, 0.f, 0.f, 0.f}}});
      p[static_cast<std::size_t>(k)] = models::writeEnciphered(
          models::constantNetwork(320, 240, out) + models::constantNetwork(320, 240, out),
          nyx::inference::modelKey(keys[k]), "uld" + std::to_string(k) + ".bin");
    }
    return p;
  }();
  return paths;
}
// Key ids in the same order as uldPaths, so index 2 is the always-running core.
const std::array<std::string, 3> kUldKeyIds = {"uld-part1", "uld-part2", "uld-part3"};

imaget::ImagePtr blackImage(int width, int height) {
  return imaget::makeImageFromMat(cv::Mat(height, width, CV_8UC3, cv::Scalar(0, 0, 0)), false, false);
}

// Two adapters with equal path, key id and settings cause one load and share one model pointer.
// Dropping one lowers uses to 1. Once both are gone, the entry shows 0 uses and is unloaded.
TEST(CnnDetectorCachesTest, BlfCoresAreSharedByEqualKeys) {
  LoadCounter<nyx::detector::BlfModelCache> counter(nyx::detector::blfModelCache());
  const InferenceSettings settings;
  const nyx::detector::CnnModelKey key{blfPath(), "blf-front", settings};
  std::int32_t uses = -1;
  bool loaded = false;
  {
    auto first = std::make_unique<nyx::BlfAdapter>(blfPath(), "blf-front", settings, 0.5f, 0.3f, 0.5f);
    nyx::BlfAdapter second(blfPath(), "blf-front", settings, 0.5f, 0.3f, 0.5f);
    EXPECT_EQ(counter.loads, 1);
    EXPECT_EQ(first->detector.model().get(), second.detector.model().get());
    first.reset();
    ASSERT_TRUE(nyx::detector::blfModelCache().inspect(key, uses, loaded));
    EXPECT_EQ(uses, 1);
    EXPECT_TRUE(loaded);
  }
  ASSERT_TRUE(nyx::detector::blfModelCache().inspect(key, uses, loaded));
  EXPECT_EQ(uses, 0);
  EXPECT_FALSE(loaded);

  // Separately made records with advanced multithreading each get a core;
  // without it in one of them they share (another path text keeps the
  // entries above out of the lookup).
  const std::string path = "/" + blfPath();
  InferenceSettings one, two;
  one.use_advanced_multithreading = true;
  two.use_advanced_multithreading = true;
  {
    nyx::BlfAdapter a(path, "blf-front", one, 0.5f, 0.3f, 0.5f);
    nyx::BlfAdapter b(path, "blf-front", two, 0.5f, 0.3f, 0.5f);
    // With advanced multithreading set in both settings records, each adapter loads its own core:
    // two more loads.
    EXPECT_EQ(counter.loads, 3);
  }
  two.use_advanced_multithreading = false;
  {
    nyx::BlfAdapter a(path, "blf-front", one, 0.5f, 0.3f, 0.5f);
    nyx::BlfAdapter b(path, "blf-front", two, 0.5f, 0.3f, 0.5f);
    // With the flag cleared in one record, only one more load happens, so the two adapters share a
    // core.
    EXPECT_EQ(counter.loads, 4);
  }
}

// Equal RetinaFace keys still give each adapter its own loaded core. instance_number rises by one
// per adapter, and the cache grows by one entry each.
TEST(CnnDetectorCachesTest, RetinafaceCoresBelongToOneAdapter) {
  auto& cache = nyx::detector::retinafaceModelCache();
  LoadCounter<nyx::detector::RetinafaceModelCache> counter(cache);
  const std::size_t entries = cache.size();
  {
    const InferenceSettings settings;
    nyx::RetinafaceAdapter a(retinafacePath(), "refa-a", settings, 0.1f, 1.f, 0.5f, 0.3f, 0.5f, 0.f);
    nyx::RetinafaceAdapter b(retinafacePath(), "refa-a", settings, 0.1f, 1.f, 0.5f, 0.3f, 0.5f, 0.f);
    EXPECT_EQ(counter.loads, 2);
    EXPECT_NE(a.detector.model().get(), b.detector.model().get());
    EXPECT_EQ(b.detector.key().instance_number, a.detector.key().instance_number + 1);
    EXPECT_EQ(cache.size(), entries + 2);
  }
  // The entries go with their adapters, also when the model is missing.
  EXPECT_EQ(cache.size(), entries);
  // A missing file fails with this code and leaves no entry behind.
  EXPECT_EQ(codeOf([] { nyx::RetinafaceAdapter a("/nonexistent/refa", "refa-a", {}, 0.1f, 1.f, 0.5f, 0.3f, 0.5f, 0.f); }),
            0xf48969e0u);
  EXPECT_EQ(cache.size(), entries);
}

TEST(CnnDetectorCachesTest, KeptUldCoresSurviveTheirAdapters) {
  auto& cache = nyx::detector::uldModelCache();
  LoadCounter<nyx::detector::UldModelCache> counter(cache);
  const InferenceSettings settings;
  const nyx::detector::CnnModelKey always{uldPaths()[2], kUldKeyIds[2], settings};
  std::int32_t uses = -1;
  bool loaded = false;
  // While the cache is kept, ULD cores stay loaded with zero users. A second adapter therefore
  // causes no new loads, and releaseAlgorithmsCache unloads them.
  nyx::utils::keepAlgorithmsCache();
  { nyx::UldAdapter adapter(uldPaths(), kUldKeyIds, settings, false, 0.5f, 0.3f, 1.f, 0.5f, 0.1f); }
  EXPECT_EQ(counter.loads, 3);
  ASSERT_TRUE(cache.inspect(always, uses, loaded));
  EXPECT_EQ(uses, 0);
  EXPECT_TRUE(loaded);
  { nyx::UldAdapter adapter(uldPaths(), kUldKeyIds, settings, false, 0.5f, 0.3f, 1.f, 0.5f, 0.1f); }
  EXPECT_EQ(counter.loads, 3);
  nyx::utils::releaseAlgorithmsCache();
  ASSERT_TRUE(cache.inspect(always, uses, loaded));
  EXPECT_FALSE(loaded);
}

// A failed load is not remembered: each attempt calls the loader again, so the count rises by one
// per attempt.
TEST(CnnDetectorCachesTest, MissingModelIsTriedAgain) {
  LoadCounter<nyx::detector::BlfModelCache> counter(nyx::detector::blfModelCache());
  const InferenceSettings settings;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(codeOf([&] { nyx::BlfAdapter("/nonexistent/blf", "blf-front", settings, 0.5f, 0.3f, 0.5f); }),
              0xf48969e0u);
    EXPECT_EQ(counter.loads, attempt);
  }
  // A failure on the third ULD handle gives the first two back.
  std::array<std::string, 3> paths = uldPaths();
  paths[0] = "/nonexistent/uld";
  std::int32_t uses = -1;
  bool loaded = false;
  // After the failure, the always-running entry is left with no users and unloaded.
  EXPECT_EQ(codeOf([&] { nyx::UldAdapter(paths, kUldKeyIds, settings, false, 0.5f, 0.3f, 1.f, 0.5f, 0.1f); }),
            0xbca0be1du);
  ASSERT_TRUE(nyx::detector::uldModelCache().inspect({paths[2], kUldKeyIds[2], settings}, uses, loaded));
  EXPECT_EQ(uses, 0);
  EXPECT_FALSE(loaded);
}

// The minimum size decides which cores run. The cases show 120 pixels still runs the small-face
// core and 121 does not, while 60 pixels and below also run the smallest-face core. The
// always-running core runs in every case.
TEST(CnnDetectorAdaptersTest, UldMinimumSizeChoosesTheCores) {
  const InferenceSettings settings;
  nyx::UldAdapter adapter(uldPaths(), kUldKeyIds, settings, false, 0.5f, 0.3f, 1.f, 0.5f, 0.1f);
  const auto image = blackImage(1000, 750);
  struct Case {
    double min_size;
    std::size_t faces;
  };
  // 0.1 and 0.05 of the width: 100 and 50 pixels; 1.0 is the whole width.
  const Case cases[] = {{0.1, 2}, {0.05, 3}, {1.0, 1}, {121.0, 1}, {120.0, 2}, {60.0, 3}};
  for (const Case& c : cases) {
    adapter.setMinSize(c.min_size);
    std::vector<nyx::NyxFaceDetector::Face> faces;
    ASSERT_TRUE(adapter.detect(image, faces));
    EXPECT_EQ(faces.size(), c.faces) << c.min_size;
  }
  // The always-running core's face: prior 0 (centre (0.0125, 0.0167), 10
  // input pixels, clamped at the corner) in pixels of the 1000 x 750 image.
  adapter.setMinSize(1.0);
  std::vector<nyx::NyxFaceDetector::Face> faces;
  adapter.detect(image, faces);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].rect, cv::Rect(0, 0, 28, 28));
  EXPECT_FALSE(faces[0].points_flag);
  EXPECT_FLOAT_EQ(faces[0].score, 0.9f);
  // The final threshold keeps a score equal to it; the first gate (the same
  // value) then still runs the network.
  adapter.setThreshold(0.9);
  adapter.detect(image, faces);
  EXPECT_EQ(faces.size(), 1u);
  // 0.95 is above the face's 0.9 score, so the face is dropped.
  adapter.setThreshold(0.95);
  adapter.detect(image, faces);
  EXPECT_TRUE(faces.empty());
}

TEST(CnnDetectorAdaptersTest, BlfFaceRecords) {
  nyx::BlfAdapter adapter(blfPath(), "blf-front", {}, 0.5f, 0.3f, 0.5f);
  std::vector<nyx::NyxFaceDetector::Face> faces;
  ASSERT_TRUE(adapter.detect(blackImage(8, 8), faces));
  ASSERT_EQ(faces.size(), 1u);
  // The expected score is the logistic of 2, about 0.881. It is computed in double and narrowed to
  // float so the exact comparison matches.
  const float score = static_cast<float>(1.0 / (1.0 + std::exp(-2.0)));
  EXPECT_EQ(faces[0].score, score);
  EXPECT_FALSE(faces[0].eyes_flag || faces[0].points_flag || faces[0].angle_flag);
  // Core point k lies at (0.5 + (4 + 2k) / 4, 0.5 + (5 + 2k) / 4) * 8; slots
  // 4 and 5 take points 5 and 4.
  EXPECT_FLOAT_EQ(faces[0].points[3].x, (0.5f + 10.f / 4.f) * 8.f);
  EXPECT_FLOAT_EQ(faces[0].points[4].x, (0.5f + 14.f / 4.f) * 8.f);
  EXPECT_FLOAT_EQ(faces[0].points[5].x, (0.5f + 12.f / 4.f) * 8.f);
  // Slot 6 gets no BLF point and stays at the origin.
  EXPECT_EQ(faces[0].points[6], cv::Point2f(0.f, 0.f));
  // A threshold equal to the score keeps the face, and 0.9 drops it.
  adapter.setThreshold(score);
  EXPECT_TRUE(adapter.detect(blackImage(8, 8), faces));
  EXPECT_EQ(faces.size(), 1u);
  adapter.setThreshold(0.9);
  EXPECT_TRUE(adapter.detect(blackImage(8, 8), faces));
  EXPECT_TRUE(faces.empty());
}

TEST(CnnDetectorAdaptersTest, SettersAndInterfaceDefaults) {
  nyx::BlfAdapter blf(blfPath(), "blf-front", {}, 0.5f, 0.3f, 0.5f);
  nyx::RetinafaceAdapter retinaface(retinafacePath(), "refa-a", {}, 0.1f, 1.f, 0.5f, 0.3f, 0.5f, 0.f);
  nyx::UldAdapter uld(uldPaths(), kUldKeyIds, {}, true, 0.5f, 0.3f, 1.f, 0.5f, 0.1f);
  blf.setMinSize(47.9);
  retinaface.setMinSize(47.9);
  uld.setMinSize(47.9);
  // The BLF adapter truncates 47.9 to 47, while the other two keep it as a float.
  EXPECT_EQ(blf.min_size, 47);
  EXPECT_EQ(retinaface.min_size, 47.9f);
  EXPECT_EQ(uld.min_size, 47.9f);
  // The ULD adapter built with true here reports nms_type 2.
  EXPECT_EQ(uld.nms_type, 2);
  nyx::detector::FaceDetector* detectors[] = {&blf, &retinaface, &uld};
  for (nyx::detector::FaceDetector* d : detectors) {
    // checkFace is not implemented by any of the three, and each throws the same message.
    EXPECT_EQ(messageOf([&] { d->checkFace(blackImage(8, 8), {1.f, 1.f}, {3.f, 1.f}, {}); }),
              "Error 'FaceDetector::checkFace not implemented', error code: 0x00000000.");
  }
  EXPECT_FALSE(blf.empty() || retinaface.empty() || uld.empty());
}

// Landmarks are turned about the origin by the given angle. At 0 degrees the angle is 0, the box
// is unchanged, the mouth corners 4 and 3 fill slots 6 and 7, and slot 4 stays zero.
TEST(CnnDetectorAdaptersTest, RetinafaceAngleBlendsTheBox) {
  // Eyes (points 0, 1) above the mouth corners (points 3, 4), turned by a.
  const auto result = [](double degrees) {
    nyx::detector::RetinafaceFace r{};
    r.score = 0.9f;
    r.x = 5;
    r.y = 6;
    r.width = 40;
    r.height = 60;
    const double a = degrees * M_PI / 180.0;
    const auto turn = [&](float x, float y) {
      return cv::Point2f(static_cast<float>(x * std::cos(a) - y * std::sin(a)),
                         static_cast<float>(x * std::sin(a) + y * std::cos(a)));
    };
    r.points[0] = turn(-10.f, -10.f);
    r.points[1] = turn(10.f, -10.f);
    r.points[2] = turn(0.f, 0.f);
    r.points[3] = turn(-8.f, 10.f);
    r.points[4] = turn(8.f, 10.f);
    return r;
  };
  const auto upright = nyx::retinafaceFaceRecord(result(0.0));
  EXPECT_EQ(upright.angle, 0.f);
  EXPECT_EQ(upright.rect, cv::Rect(5, 6, 40, 60));
  EXPECT_TRUE(upright.eyes_flag && upright.points_flag && upright.angle_flag);
  EXPECT_EQ(upright.points[6], result(0.0).points[4]);
  EXPECT_EQ(upright.points[7], result(0.0).points[3]);
  EXPECT_EQ(upright.points[4], cv::Point2f(0.f, 0.f));

  const auto quarter = nyx::retinafaceFaceRecord(result(90.0));
  EXPECT_NEAR(quarter.angle, 90.f, 1e-3f);
  // At 90 degrees the 40 x 60 box becomes 50 x 50, so width and height are blended by the angle.
  EXPECT_EQ(quarter.rect.width, 50);
  EXPECT_EQ(quarter.rect.height, 50);
  // Turning by +10 and -10 degrees gives opposite angles and equal box sizes, with the width kept
  // below 60.
  const auto plus = nyx::retinafaceFaceRecord(result(10.0));
  const auto minus = nyx::retinafaceFaceRecord(result(-10.0));
  EXPECT_NEAR(plus.angle, -minus.angle, 1e-3f);
  EXPECT_EQ(plus.rect.size(), minus.rect.size());
  EXPECT_LT(minus.rect.width, 60);
}

// A detector that records the image it was given and reports fixed faces.
class StubDetector : public nyx::NyxFaceDetector {
 public:
  // Records the size and top-left pixel of the image it was handed, then returns the fixed faces
  // and the fixed success flag.
  bool detect(const imaget::ImagePtr& image, std::vector<Face>& faces) override {
    seen = cv::Size(image->cols, image->rows);
    seen_pixel = image->getBgr().at<cv::Vec3b>(0, 0);
    faces = found;
    return succeed;
  }
  bool empty() const override { return false; }
  void setMinNeighbors(int) override {}
  void setMinSize(double) override {}
  void setMaxSize(int) override {}
  void setScaleFactor(double) override {}
  void setThreshold(double) override {}

  std::vector<Face> found;
  bool succeed = true;
  cv::Size seen;
  cv::Vec3b seen_pixel;
};

// Each base_angle rotates the 640 x 480 image before the search and maps the faces back. For
// example, base_angle 1 searches a 480 x 640 image, and the rect (10, 20, 30, 50) maps back to
// (20, 480 - 10 - 30 = 440, 50, 30). The score is carried over and score_flag stays false.
TEST(CnnDetectorRotationTest, FacesMapBackToTheUnturnedImage) {
  StubDetector stub;
  nyx::NyxFaceDetector::Face face;
  face.rect = cv::Rect(10, 20, 30, 50);
  face.score = 0.7f;
  stub.found = {face};
  struct Case {
    int base_angle;
    cv::Size searched;
    cv::Rect back;
  };
  // On 640 x 480.
  const Case cases[] = {
      {0, {640, 480}, {10, 20, 30, 50}},
      {1, {480, 640}, {20, 480 - 10 - 30, 50, 30}},
      {2, {480, 640}, {640 - 20 - 50, 10, 50, 30}},
      {3, {640, 480}, {640 - 10 - 30, 480 - 20 - 50, 30, 50}},
  };
  for (const Case& c : cases) {
    nyx::LbfDetectorParams params;
    params.base_angle = c.base_angle;
    const auto faces = nyx::detectOnRotatedImage(stub, blackImage(640, 480), params, 0x5f84a541);
    EXPECT_EQ(stub.seen, c.searched) << c.base_angle;
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].rect, c.back) << c.base_angle;
    EXPECT_EQ(faces[0].score, 0.7f);
    EXPECT_FALSE(faces[0].score_flag);
  }
  // A failed detect that left faces in its list.
  stub.succeed = false;
  // A failed detect that still returned faces raises an assertion carrying the given code.
  EXPECT_EQ(messageOf([&] { nyx::detectOnRotatedImage(stub, blackImage(64, 48), {}, 0x5f84a541); }),
            "Assertion failed, error code: 0x5f84a541.");
  stub.found.clear();
  // A failed detect with no faces yields an empty list instead of an error.
  EXPECT_TRUE(nyx::detectOnRotatedImage(stub, blackImage(64, 48), {}, 0x5f84a541).empty());
}

// Red RGB (255, 0, 0) must come out as BGR (0, 0, 255) at the top-right pixel of the 2 x 4 result.
TEST(CnnDetectorRotationTest, TurnedImagesKeepBlueGreenRed) {
  // An RGB original with a red top-left pixel: the turned image is BGR.
  const auto rgb = imaget::makeImageFromRawImageBuffer(4, 2, irawimage::FORMAT_RGB, "test");
  cv::Mat original = rgb->getOriginal();
  original.setTo(cv::Scalar(0, 0, 0));
  original.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 0, 0);
  nyx::LbfDetectorParams params;
  params.base_angle = 1;  // the top-left pixel goes to the top-right corner
  const auto turned = nyx::rotateImage(rgb, params);
  ASSERT_EQ(turned->cols, 2);
  ASSERT_EQ(turned->rows, 4);
  EXPECT_EQ(turned->getBgr().at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 255));
  // A grey image stays grey.
  const auto grey = imaget::makeImageFromMat(cv::Mat(2, 4, CV_8UC1, cv::Scalar(7)), false, false);
  // A single-channel image is rotated without being turned into a colour image.
  EXPECT_FALSE(nyx::rotateImage(grey, params)->colored);
}

// Two pairs of adapters share cores, checked through their model pointers, and run detect on
// separate threads at once. Each detect call yields one face, so three rounds of BLF plus ULD give
// 6 faces per thread.
TEST(CnnDetectorAdaptersTest, SharedCoresDetectOnTwoThreads) {
  const InferenceSettings settings;
  nyx::BlfAdapter blf_a(blfPath(), "blf-front", settings, 0.5f, 0.3f, 0.5f);
  nyx::BlfAdapter blf_b(blfPath(), "blf-front", settings, 0.5f, 0.3f, 0.5f);
  nyx::UldAdapter uld_a(uldPaths(), kUldKeyIds, settings, false, 0.5f, 0.3f, 1.f, 0.5f, 1.f);
  nyx::UldAdapter uld_b(uldPaths(), kUldKeyIds, settings, false, 0.5f, 0.3f, 1.f, 0.5f, 1.f);
  ASSERT_EQ(blf_a.detector.model().get(), blf_b.detector.model().get());
  ASSERT_EQ(uld_a.always_running.model().get(), uld_b.always_running.model().get());
  const auto image = blackImage(320, 240);
  const auto run = [&](nyx::NyxFaceDetector& blf, nyx::NyxFaceDetector& uld, std::size_t& found) {
    for (int i = 0; i < 3; ++i) {
      std::vector<nyx::NyxFaceDetector::Face> faces;
      blf.detect(image, faces);
      found += faces.size();
      uld.detect(image, faces);
      found += faces.size();
    }
  };
  std::size_t found_a = 0, found_b = 0;
  std::thread other([&] { run(blf_b, uld_b, found_b); });
  run(blf_a, uld_a, found_a);
  other.join();
  EXPECT_EQ(found_a, 6u);
  EXPECT_EQ(found_b, 6u);
}

}  // namespace
