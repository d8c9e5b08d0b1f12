/*
 * Tests the LBF face detector on small synthetic model files that the test support writes to disk,
 * so each test sets every tree, threshold and check-network output. It covers the normalised
 * difference table, reading and checking the model file, the angles and window scales of a scan,
 * and detection with the check network's probability and points. It also covers the growth of kept
 * boxes and the shared loader cache, which gives one loaded detector to every handle of the same
 * path text. LoadCounter wraps that cache's loader to count real loads and puts the saved loader
 * back when it goes out of scope.
 */
#include "detectors/lbf_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/detector_model_writer.hpp"
#include "support/error_capture.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/algorithms_cache.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::detector::LBFDetector;
namespace models = lumivex_test::detector_models;
namespace netfile = lumivex_test::netfile;

// Trees that pass (leaf 1, stage 0) or reject (stage 2) every window.
models::LbfDetectorFile acceptingFile() {
  models::LbfDetectorFile f;
  f.trees = {models::constantLbfTree(1, 1.f, 0.f)};
  return f;
}

// Each call writes detector.bin in the directory that makeTempDir returns.
std::string writeFile(const std::string& bytes) {
  const std::string path = lumivex_test::makeTempDir() + "/detector.bin";
  netfile::writeFile(path, bytes);
  return path;
}

cv::Ptr<LBFDetector> load(const models::LbfDetectorFile& f) {
  // dynamicCast gives an empty pointer if the loaded object is not an LBFDetector; FileReading
  // asserts that it is not empty.
  return nyx::lbf_detector_loader::load_lbf_detector(writeFile(models::lbfDetectorFile(f))).dynamicCast<LBFDetector>();
}

imaget::ImagePtr greyImage(int width, int height, int value = 0) {
  return imaget::makeImageFromMat(cv::Mat(height, width, CV_8UC1, cv::Scalar(value)), false, false);
}

TEST(LbfDetectorTest, NormalisedDifferenceTable) {
  const LBFDetector detector;
  // Entry a * 256 + b holds (a - b) / (a + b), or 0 when both are zero: 255 and 0 give 1, 0 and
  // 255 give -1, and 100 and 50 give 50 / 150 = 1 / 3.
  EXPECT_EQ(detector.npd[0], 0.f);
  EXPECT_EQ(detector.npd[255 * 256 + 0], 1.f);
  EXPECT_EQ(detector.npd[0 * 256 + 255], -1.f);
  EXPECT_EQ(detector.npd[100 * 256 + 50], 1.f / 3.f);
  EXPECT_EQ(detector.npd[7 * 256 + 7], 0.f);
}

TEST(LbfDetectorTest, FileReading) {
  models::LbfDetectorFile f;
  f.depth = 3;
  models::LbfTree tree = models::constantLbfTree(3, 1.f, 0.f);
  tree.nodes[0].x1 = 0.1f;
  tree.nodes[0].landmark1 = 7;
  tree.nodes[0].landmark2 = 10;
  f.trees = {tree};
  const auto detector = load(f);
  ASSERT_TRUE(detector);
  EXPECT_TRUE(detector->loaded);
  ASSERT_EQ(detector->rtrees.size(), 1u);
  const auto& t = detector->rtrees[0];
  // A tree of depth 3 has 2^3 - 1 = 7 split nodes and 2^2 = 4 leaves; the node list has one entry
  // more, and the file's first node is read into entry 1.
  EXPECT_EQ(t.node_count, 7);
  EXPECT_EQ(t.leaf_count, 4);
  EXPECT_EQ(t.nodes.size(), 8u);
  // Node points become absolute: point 7 of the normalised mean shape is
  // (0.25, 4 / 9), point 10 (0.75, 4 / 9).
  EXPECT_FLOAT_EQ(t.nodes[1].x1, 0.35f);
  EXPECT_FLOAT_EQ(t.nodes[1].x2, 0.75f);
  EXPECT_FLOAT_EQ(t.nodes[1].y2, 4.f / 9.f);
  // Values of the synthetic file as it is built by default: a 24-pixel check net and a 19-point
  // mean shape.
  EXPECT_EQ(detector->checker.input_size, 24);
  EXPECT_EQ(detector->params.meanshape.size(), 19u);
}

TEST(LbfDetectorTest, FileErrors) {
  struct Case {
    const char* what;
    void (*spoil)(models::LbfDetectorFile&);
    std::uint32_t code;
    const char* message;
  };
  // Each case spoils one field of an accepting file; a null message means only the code is
  // checked. Tree counts -1 and 100001 are refused, while 0 fails the later check that some tree
  // was read; depths 0 and 17 are refused; landmark 19 is one past the 19-point mean shape.
  const Case cases[] = {
      {"start label", [](models::LbfDetectorFile& f) { f.start_label = 1; }, 0,
       "Assertion 'start_label == detector_start_label' failed, error code: 0x00000000."},
      {"no trees", [](models::LbfDetectorFile& f) { f.tree_count = 0; f.trees.clear(); }, 0,
       "Assertion 'rtrees.empty() == false' failed, error code: 0x00000000."},
      {"negative tree count", [](models::LbfDetectorFile& f) { f.tree_count = -1; }, 0x6c1e4b27, nullptr},
      {"huge tree count", [](models::LbfDetectorFile& f) { f.tree_count = 100001; }, 0x6c1e4b27, nullptr},
      {"depth 0", [](models::LbfDetectorFile& f) { f.depth = 0; }, 0x4f0a9d31, nullptr},
      {"depth 17", [](models::LbfDetectorFile& f) { f.depth = 17; }, 0x4f0a9d31, nullptr},
      {"landmark past the mean shape", [](models::LbfDetectorFile& f) { f.trees[0].nodes[0].landmark2 = 19; },
       0x27c3e8b5, nullptr},
      {"negative landmark", [](models::LbfDetectorFile& f) { f.trees[0].nodes[0].landmark1 = -1; }, 0x27c3e8b5,
       nullptr},
      {"two-channel check net", [](models::LbfDetectorFile& f) { f.check_channels = 2; }, 0x1d6b5a93, nullptr},
      {"non-square check net", [](models::LbfDetectorFile& f) { f.check_size = 32; f.check_rows = 24; }, 0,
       "Assertion 'input_size.rows == input_size.cols' failed, error code: 0x00000000."},
  };
  for (const Case& c : cases) {
    models::LbfDetectorFile f = acceptingFile();
    c.spoil(f);
    const std::string path = writeFile(models::lbfDetectorFile(f));
    EXPECT_EQ(codeOf([&] { nyx::lbf_detector_loader::load_lbf_detector(path); }), c.code) << c.what;
    if (c.message) {
      EXPECT_EQ(messageOf([&] { nyx::lbf_detector_loader::load_lbf_detector(path); }), c.message) << c.what;
    }
  }
  // A file cut inside its trees fails on the reader's stream check.
  const std::string whole = models::lbfDetectorFile(acceptingFile());
  // Half the bytes end inside the trees; the test requires only an error whose code is not
  // 0xffffffff.
  const std::string cut = writeFile(whole.substr(0, whole.size() / 2));
  EXPECT_NE(codeOf([&] { nyx::lbf_detector_loader::load_lbf_detector(cut); }), 0xffffffffu);
  EXPECT_EQ(messageOf([] { nyx::lbf_detector_loader::load_lbf_detector("/nonexistent/lbf.bin"); }),
            "Assertion 'input_detector.is_open() && input_detector.good()' failed (An error occurred while opening "
            "the file: /nonexistent/lbf.bin. System error description: No such file or directory. \"\") Error code: "
            "0x8a5a6372.");
}

TEST(LbfDetectorTest, SearchAnglesAndScales) {
  // Angles run from -60 to 60 degrees in steps of 20, seven in all, each turned into radians
  // before the base value 1 is added; a range of zero width gives only the base angle.
  const nyx::detector::SearchAngles seven(1.f, -60.f, 60.f, 20.f);
  ASSERT_EQ(seven.angles.size(), 7u);
  EXPECT_EQ(seven.angles[0], static_cast<float>(-60.0 * M_PI / 180.0 + 1.0));
  EXPECT_EQ(seven.angles[6], static_cast<float>(60.0 * M_PI / 180.0 + 1.0));
  EXPECT_EQ(nyx::detector::SearchAngles(0.f, 0.f, 0.f, 20.f).angles.size(), 1u);

  // min_size (48, 1000): the first searched scale is 1.2^5 (window 55).
  const auto detector = load(acceptingFile());
  nyx::LbfDetectorParams params;
  // The height 1000 is larger than the 120-pixel image, yet windows are still found, the smallest
  // 55 wide.
  params.min_size = cv::Size(48, 1000);
  const cv::Mat grey(120, 120, CV_8UC1, cv::Scalar(0));
  const nyx::detector::SearchAngles one(0.f, 0.f, 0.f, 20.f);
  const auto scan = detector->scan(grey, params, one, cv::Mat());
  ASSERT_FALSE(scan.windows[0].empty());
  EXPECT_EQ(scan.windows[0].front(), cv::Rect(0, 0, 55, 55));
  int smallest = 1000;
  for (const cv::Rect& r : scan.windows[0]) smallest = std::min(smallest, r.width);
  EXPECT_EQ(smallest, 55);
  // A zero mask skips every position; a mask of another type is refused.
  EXPECT_TRUE(detector->scan(grey, params, one, cv::Mat(120, 120, CV_8UC1, cv::Scalar(0))).windows[0].empty());
  EXPECT_EQ(codeOf([&] { detector->scan(grey, params, one, cv::Mat(120, 120, CV_16UC1, cv::Scalar(0))); }),
            0x7e3d0a56u);
  // A scale factor of 1 would never end the scan.
  params.scale_factor = 1.f;
  EXPECT_EQ(codeOf([&] { detector->scan(grey, params, one, cv::Mat()); }), 0x5a2f61c8u);
}

TEST(LbfDetectorTest, DetectSelectsCheckedFaces) {
  const auto detector = load(acceptingFile());
  const auto image = greyImage(120, 120);
  nyx::LbfDetectorParams params;
  params.lbf_threshold = 0.5f;
  const auto faces = detector->detect(image, params, cv::Mat());
  ASSERT_FALSE(faces.empty());
  // The probability the check network gives each window, e^2 / (e^2 + e^0) ≈ 0.881, becomes every
  // face's score.
  const float p = std::exp(2.f) / (std::exp(2.f) + std::exp(0.f));
  for (const auto& face : faces) {
    EXPECT_TRUE(face.score_flag && face.eyes_flag && face.top_direction_flag);
    EXPECT_EQ(face.score, p);
    EXPECT_NEAR(face.top_direction.y, -1.f, 1e-6f);
  }
  // The check probability must exceed the threshold.
  params.lbf_threshold = p;
  EXPECT_TRUE(detector->detect(image, params, cv::Mat()).empty());
  params.lbf_threshold = 0.5f;
  // A mask of zeros leaves no position to search.
  EXPECT_TRUE(detector->detect(image, params, cv::Mat(120, 120, CV_8UC1, cv::Scalar(0))).empty());

  // one_face: the fallback and the best rejected window still give one face.
  models::LbfDetectorFile rejecting = acceptingFile();
  // A stage threshold of 2, above the tree's leaf value 1, rejects every window, so plain
  // detection finds nothing.
  rejecting.trees[0].stage_threshold = 2.f;
  const auto strict = load(rejecting);
  EXPECT_TRUE(strict->detect(image, params, cv::Mat()).empty());
  params.one_face = true;
  // base_angle 2 turns the face a quarter turn, so its top direction becomes (1, 0) instead of (0,
  // -1).
  params.base_angle = 2;
  const auto one = strict->detect(image, params, cv::Mat());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].top_direction.x, 1.f, 1e-6f);
  EXPECT_NEAR(one[0].top_direction.y, 0.f, 1e-6f);

  // 4 fails the range check on base_angle, while 2 above passes it.
  params.base_angle = 4;
  EXPECT_EQ(messageOf([&] { detector->detect(image, params, cv::Mat()); }),
            "Assertion 'int(baseAngle) >= 0 && int(baseAngle) < base_angles_size' failed, error code: 0x00000000.");
  EXPECT_EQ(messageOf([&] { detector->detect(nullptr, {}, cv::Mat()); }),
            "Assertion 'image' failed, error code: 0x00000000.");
}

TEST(LbfDetectorTest, KeptBoxesGrowAboutTheirCentre) {
  // The box grows about 1.45 times about its centre: 40 becomes 58 and the centre 120 stays (91 +
  // 29); 100 becomes 145 with the corner at -22, so a grown box may reach outside the image.
  EXPECT_EQ(nyx::detector::grownFaceBox(cv::Rect(100, 100, 40, 40)), cv::Rect(91, 91, 58, 58));
  EXPECT_EQ(nyx::detector::grownFaceBox(cv::Rect(0, 0, 100, 100)), cv::Rect(-22, -22, 145, 145));
}

TEST(LbfDetectorTest, CheckNetwork) {
  models::LbfDetectorFile f = acceptingFile();
  f.check_size = 40;
  // On a 40-pixel net, the first two outputs give the probability e^2 / (e^2 + 1) ≈ 0.881, and the
  // rest give two points, (20, 20) and (5, 5), in patch pixels.
  f.check_outputs = {2.f, 0.f, 20.f, 20.f, 5.f, 5.f};
  const auto detector = load(f);
  std::vector<cv::Point2f> points;
  const cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(0));
  const float p = detector->checker.checkRect(grey, cv::Rect(10, 20, 40, 40), points, 0.f);
  EXPECT_NEAR(p, 0.881f, 0.0005f);
  ASSERT_EQ(points.size(), 2u);
  // The 40x40 box matches the patch, so the point is the box corner plus the output: (10 + 20, 20
  // + 20).
  EXPECT_FLOAT_EQ(points[0].x, 30.f);
  EXPECT_FLOAT_EQ(points[0].y, 40.f);
  // A wide box is scaled by s / w: the point (20, 20) stays the box centre.
  detector->checker.checkRect(grey, cv::Rect(10, 20, 80, 40), points, 0.f);
  // Offsets from the patch centre are scaled back by 80 / 40 = 2 about the box centre x = 50: the
  // second point's (5 - 20) * 2 = -30 gives 20.
  EXPECT_FLOAT_EQ(points[0].x, 50.f);
  EXPECT_FLOAT_EQ(points[1].x, 50.f - 30.f);

  // checkFace: the probability must exceed the threshold.
  const auto image = greyImage(100, 100);
  nyx::LbfDetectorParams params;
  params.lbf_threshold = std::exp(2.f) / (std::exp(2.f) + std::exp(0.f));
  EXPECT_FALSE(detector->checkFace(image, {40.f, 50.f}, {60.f, 50.f}, params));
  params.lbf_threshold = 0.88f;
  // 0.881 is just above 0.88.
  EXPECT_TRUE(detector->checkFace(image, {40.f, 50.f}, {60.f, 50.f}, params));
  EXPECT_EQ(messageOf([&] { detector->checkFace(nullptr, {40.f, 50.f}, {60.f, 50.f}, params); }),
            "Assertion 'img' failed, error code: 0x00000000.");

  // Twelve outputs give five points.
  f.check_outputs = std::vector<float>(12, 1.f);
  // Equal outputs 1 and 1 give probability 0.5; twelve outputs hold two values and five points,
  // where six hold two values and two points.
  EXPECT_EQ(load(f)->checker.run(cv::Mat(40, 40, CV_8UC1, cv::Scalar(0)), points), 0.5f);
  EXPECT_EQ(points.size(), 5u);
  f.check_outputs = std::vector<float>(8, 1.f);
  EXPECT_EQ(messageOf([&] { load(f)->checker.run(cv::Mat(40, 40, CV_8UC1, cv::Scalar(0)), points); }),
            "Assertion 'output_size.channels == 6 || output_size.channels == 12' failed, error code: 0x00000000.");
}

template <typename Cache>
class LoadCounter {
 public:
  // The wrapper captures this to count loads, so the counter must live while the cache loads; the
  // destructor puts the saved loader back.
  explicit LoadCounter(Cache& cache) : cache_(cache), saved_(cache.loader) {
    auto saved = saved_;
    cache.loader = [this, saved](const std::string& key) {
      ++loads;
      return saved(key);
    };
  }
  ~LoadCounter() { cache_.loader = saved_; }
  int loads = 0;

 private:
  Cache& cache_;
  typename Cache::Loader saved_;
};

TEST(LbfDetectorCacheTest, HandlesShareOneDetectorPerPathText) {
  using Loader = nyx::utils::LbfDetectorLoader;
  LoadCounter<Loader::Cache> counter(Loader::cache());
  const std::string path = writeFile(models::lbfDetectorFile(acceptingFile()));
  std::int32_t uses = -1;
  bool loaded = false;
  {
    Loader first(path);
    Loader second(path);
    // Two handles of one path share one load and one detector, and the entry counts two uses.
    EXPECT_EQ(counter.loads, 1);
    EXPECT_EQ(first.get().get(), second.get().get());
    ASSERT_TRUE(Loader::cache().inspect(path, uses, loaded));
    EXPECT_EQ(uses, 2);
    // "/" + path names the same file by another text; the cache keys on the text, so it loads
    // again.
    Loader other_text("/" + path);
    EXPECT_EQ(counter.loads, 2);
  }
  ASSERT_TRUE(Loader::cache().inspect(path, uses, loaded));
  // Once the last handle is gone, the entry stays but holds no detector.
  EXPECT_FALSE(loaded);
  // While the cache is kept, the detector outlives its last handle, so the two handles in turn
  // cause only one load between them, three in all.
  nyx::utils::keepAlgorithmsCache();
  { Loader kept(path); }
  { Loader again(path); }
  EXPECT_EQ(counter.loads, 3);
  // Releasing unloads the entry that no handle uses.
  nyx::utils::releaseAlgorithmsCache();
  ASSERT_TRUE(Loader::cache().inspect(path, uses, loaded));
  EXPECT_FALSE(loaded);

  // A broken file leaves its entry without a detector.
  models::LbfDetectorFile broken = acceptingFile();
  broken.start_label = 1;
  const std::string bad = writeFile(models::lbfDetectorFile(broken));
  EXPECT_EQ(messageOf([&] { Loader handle(bad); }),
            "Assertion 'start_label == detector_start_label' failed, error code: 0x00000000.");
  // The failed load leaves its entry with no detector and no uses.
  ASSERT_TRUE(Loader::cache().inspect(bad, uses, loaded));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(uses, 0);
}

TEST(LbfDetectorCacheTest, OneDetectorServesTwoThreads) {
  nyx::utils::LbfDetectorLoader handle(writeFile(models::lbfDetectorFile(acceptingFile())));
  const auto image = greyImage(80, 80);
  nyx::LbfDetectorParams params;
  params.lbf_threshold = 0.5f;
  params.with_angles = true;
  std::size_t a = 0, b = 0;
  // Both threads run detect on the same loaded detector at once and must find the same number of
  // faces.
  std::thread other([&] { b = handle->detect(image, params, cv::Mat()).size(); });
  a = handle->detect(image, params, cv::Mat()).size();
  other.join();
  EXPECT_EQ(a, b);
  EXPECT_GT(a, 0u);
}

}  // namespace
