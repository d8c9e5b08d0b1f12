// The random-tree quality assessor and QualityEstimatorOne, trained on a
// synthetic Train.txt (three features, five classes).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "estimators/libquality/qual_assess.hpp"
#include "estimators/quality_estimator.hpp"
#include "service/lumivex_service.hpp"
#include "support/test_paths.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::QualAssess;
using nyx::QualAssessResult;
using zorb::lumivex::apiException;
using zorb::lumivex::QualityEstimator;
using zorb::lumivex::RawSample;

namespace {

// One folder per name for the whole process.
std::string root(const std::string& name) {
  // A static map keeps one temporary tree per name, so tests that share a name also share its
  // folders.
  static std::map<std::string, std::string> folders;
  auto it = folders.find(name);
  if (it != folders.end()) return it->second;
  // Each tree has conf/q for ini files and share/quality for models, so the relative quality_dir
  // in q.yml resolves from conf/q/../../ to the root.
  const std::string r = lumivex_test::makeTempDir() + "/quality_" + name + "/";
  std::filesystem::create_directories(r + "conf/q");
  std::filesystem::create_directories(r + "share/quality");
  folders[name] = r;
  return r;
}

// 30 rows per class 1..5, features spread around class-specific centres.
std::string trainingText() {
  std::string text;
  unsigned state = 12345;
  for (int k = 1; k <= 5; ++k)
    for (int i = 0; i < 30; ++i) {
      // A fixed-seed linear congruential step makes the text the same on every run; jitter lies
      // between 0 and 0.99.
      state = state * 1103515245u + 12345u;
      const float jitter = static_cast<float>((state >> 16) % 100) / 100.f;
      // For class k = 2 a row is about 0.2, 80 and 10, plus the jitter, followed by the label 2.
      text += std::to_string(0.1f * k + 0.01f * jitter) + " " + std::to_string(40.f * k + jitter) + " " +
              std::to_string(5.f * k + jitter) + " " + std::to_string(k) + "\n";
    }
  return text;
}

std::string modelFolder(const std::string& name) {
  const std::string folder = root(name) + "share/quality";
  // Train.txt is rewritten on every call; the assessor trains from it.
  std::ofstream(folder + "/Train.txt") << trainingText();
  return folder;
}

const QualAssess& assessor() {
  // Static, so the assessor is trained once per process and shared by the QualAssess tests.
  static const QualAssess a(modelFolder("assessor"));
  return a;
}

cv::Mat face(int rows, int cols, int channels = 1) {
  cv::Mat m(rows, cols, CV_8UC(channels));
  // Uniform noise smoothed by a 5 by 5 Gaussian gives an 8-bit image with the requested channel
  // count.
  cv::randu(m, 0, 255);
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
  return m;
}

cv::Mat features(float noise, float focus, float band) {
  cv::Mat f(1, 6, CV_32F);
  // The first three features sit at the centre of class 3; the last three select the noise, blur
  // and flare grades.
  const float v[6] = {0.3f, 120.f, 15.f, noise, focus, band};
  for (int i = 0; i < 6; ++i) f.at<float>(0, i) = v[i];
  return f;
}

std::string writeIni(const std::string& dir, const std::string& body) {
  // Always the same file, so each factory case overwrites the last.
  const std::string path = dir + "conf/q/q.yml";
  std::ofstream(path) << "%YAML:1.0\n---\n" << body;
  return path;
}

}  // namespace

TEST(QualAssessTest, ReadTextMatrix) {
  const struct {
    std::string text;
    int rows, cols;
    std::vector<float> values;
  } cases[] = {
      {"1 2 3\n4 5 6\n", 2, 3, {1, 2, 3, 4, 5, 6}},
      {"1 2 3\n4 5 6", 1, 3, {1, 2, 3}},
      {"1 x 3\n", 1, 3, {1, 0, 3}},
      {"1 2\n3\n", 2, 2, {1, 2, 3, 0}},
  };
  const std::string path = lumivex_test::makeTempDir() + "/quality_matrix.txt";
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    const cv::Mat m = QualAssess::readTextMatrix(path);
    ASSERT_EQ(m.rows, c.rows) << c.text;
    ASSERT_EQ(m.cols, c.cols) << c.text;
    ASSERT_EQ(m.type(), CV_32F);
    for (int i = 0; i < c.rows * c.cols; ++i) EXPECT_EQ(m.at<float>(i / c.cols, i % c.cols), c.values[i]) << c.text;
  }
  EXPECT_TRUE(QualAssess::readTextMatrix(lumivex_test::makeTempDir() + "/quality_none.txt").empty());
  // 1000 lines announcing 1000 columns: more values than the file has bytes.
  std::ofstream(path, std::ios::trunc) << std::string(999, ' ') << std::string(1000, '\n');
  // 1000 by 1000 values would need far more than the 1999 bytes in the file, so the result is
  // empty.
  EXPECT_TRUE(QualAssess::readTextMatrix(path).empty());
}

TEST(QualAssessTest, ConstructionFailures) {
  const std::string dir = root("construction") + "share/";
  const std::string missing = dir + "missing";
  EXPECT_EQ(messageOf([&] { QualAssess a(missing); }), "QualAssess: " + missing + " folder not exists");
  std::filesystem::create_directories(dir + "empty");
  EXPECT_EQ(messageOf([&] { QualAssess a(dir + "empty"); }), "QualAssess: " + dir + "empty/Train.txt not exists");
  std::filesystem::create_directories(dir + "blank");
  std::ofstream(dir + "blank/Train.txt") << "";
  // An empty Train.txt fails training, and the error is a std::logic_error.
  EXPECT_EQ(messageOf([&] { QualAssess a(dir + "blank"); }), "QualAssess: error training trees, path=" + dir + "blank");
  EXPECT_THROW(QualAssess a(dir + "blank"), std::logic_error);
}

TEST(QualAssessTest, GradeThresholds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float noise, focus, band;
    std::int32_t n, b, f;
  } cases[] = {
      {8, 80, 0.91f, 1, 1, 1},    {8.5f, 79.9f, 0.9f, 2, 2, 2}, {15.5f, 40, 0.88f, 3, 3, 3},
      {27, 20, 0.7f, 4, 4, 5},    {27.5f, 19.9f, 0.79f, 5, 5, 4}, {20, nan, 0.8f, 3, 0, 3},
      {nan, 100, nan, 0, 1, 0},
  };
  for (const auto& c : cases) {
    QualAssessResult r{};
    const std::int32_t total = assessor().grade(features(c.noise, c.focus, c.band), &r);
    EXPECT_EQ(r.noise, c.n) << c.noise;
    EXPECT_EQ(r.blur, c.b) << c.focus;
    EXPECT_EQ(r.flare, c.f) << c.band;
    EXPECT_EQ(r.lighting, 3);  // the features of the third class's centre
    // The total is the largest of the lighting grade and the three feature grades.
    EXPECT_EQ(total, std::max({r.lighting, c.n, c.b, c.f}));
    EXPECT_EQ(r.total, total);
  }
  EXPECT_FALSE(assessor().empty());
}

TEST(QualAssessTest, AssessAcceptsBoxesInsideOnly) {
  const cv::Mat grey = face(100, 90);
  const struct {
    cv::Mat image;
    cv::Rect box;
    bool accepted;
  } cases[] = {
      {grey, cv::Rect(30, 20, 60, 60), true},   // touches the right border
      {grey, cv::Rect(31, 20, 60, 60), false},  // one pixel beyond
      {grey, cv::Rect(0, 0, 40, 40), true},     // context clipped at the corner
      {grey, cv::Rect(10, 10, 0, 20), false},
      {face(100, 90, 3), cv::Rect(10, 10, 60, 60), true},
      {face(100, 90, 4), cv::Rect(10, 10, 60, 60), false},
      {cv::Mat(), cv::Rect(10, 10, 60, 60), false},
  };
  for (const auto& c : cases) {
    QualAssessResult r;
    // Preset to 99 so the test can see that a rejected box resets the result to zero.
    r.total = 99;
    r.noiseSigma = 99;
    EXPECT_EQ(assessor().assess(c.image, c.box, cv::Size(120, 120), &r), c.accepted) << c.box;
    if (!c.accepted) {
      EXPECT_EQ(r.total, 0);
      EXPECT_EQ(r.noiseSigma, 0.0);
    } else {
      EXPECT_GE(r.lighting, 1);
      EXPECT_GE(r.histogramMean, 0.0);
    }
  }
}

TEST(QualityEstimatorTest, FactoryFailures) {
  const std::string dir = root("factory");
  modelFolder("factory");
  EXPECT_EQ(messageOf([] { QualityEstimator::create(nullptr); }),
            "Assertion 'ini_file != __null' failed (error creating QualityEstimator: got NULL instead of file path ), "
            "error code: 0x9629a81b.");
  EXPECT_EQ(codeOf([] { QualityEstimator::create("q.xml"); }), 0x9a9b427fu);
  EXPECT_EQ(codeOf([&] { QualityEstimator::create((dir + "conf/none.yml").c_str()); }), 0x19e44b65u);
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"quality_impl_name: The_one\n",
       "Error 'error creating QualityEstimator: wrong quality_impl_name', error code: 0xa2d8b9fb."},
      {"quality_impl_name: the_one\n",
       "Assertion '!quality_dir.empty()' failed (error creating QualityEstimatorOne: quality_dir not specified ), "
       "error code: 0x8c4f2a29."},
      {"quality_impl_name: the_one\nquality_dir: share/none\n",
       "QualAssess: " + dir + "conf/q/../../share/none folder not exists"},
  };
  for (const auto& c : cases) {
    const std::string ini = writeIni(dir, c.body);
    EXPECT_EQ(messageOf([&] { QualityEstimator::create(ini.c_str()); }), c.message) << c.body;
  }
}

TEST(QualityEstimatorTest, EstimateClipsTheBoxAndReportsThroughTheInterface) {
  const std::string dir = root("one");
  modelFolder("one");
  const std::string ini = writeIni(dir, "quality_impl_name: the_one\nquality_dir: share/quality\n");
  // The service is created on the conf folder, and the estimator comes from it as an interface
  // pointer that is then downcast.
  zorb::lumivex::LumivexService service((dir + "conf").c_str(), nullptr);
  apiException* exception = nullptr;
  std::unique_ptr<QualityEstimator> estimator(
      dynamic_cast<QualityEstimator*>(service.createQualityEstimator(ini.c_str(), &exception)));
  ASSERT_EQ(exception, nullptr);
  ASSERT_TRUE(estimator);

  RawSample sample;
  sample._image = imaget::makeImageFromMat(face(100, 100, 3), false, false);
  // Past the right border: clipped, then graded.
  sample._rrect = cv::RotatedRect(cv::Point2f(80, 50), cv::Size2f(60, 60), 0);
  std::int32_t g[6] = {-1, -1, -1, -1, -1, -1};
  estimator->estimateQualityExtended(&sample, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &exception);
  ASSERT_EQ(exception, nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(g[i], 0) << i;
    EXPECT_LE(g[i], 5) << i;
  }
  // The first four outputs lie between 0 and 5, the first is at least 1, and the last two are 0.
  EXPECT_GE(g[0], 1);
  EXPECT_EQ(g[4], 0);
  EXPECT_EQ(g[5], 0);

  // A box entirely outside the image cannot be clipped to anything, so assessment fails.
  sample._rrect = cv::RotatedRect(cv::Point2f(300, 300), cv::Size2f(60, 60), 0);
  std::int32_t q[4] = {-1, -2, -3, -4};
  estimator->estimateQuality(&sample, &q[0], &q[1], &q[2], &q[3], &exception);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x16ccda57u);
  EXPECT_EQ(exception->message,
            "Assertion 'success' failed, error code: 0x16ccda57. wrap code: 0x72f64e15. sdk version: 3.26.0.");
  delete exception;
  // On failure the outputs keep the values they had before the call.
  EXPECT_EQ(q[0], -1);
  EXPECT_EQ(q[3], -4);
  EXPECT_EQ(messageOf([&] { estimator->estimateQuality(&sample, &q[0], &q[1], &q[2], &q[3], nullptr); }),
            "Assertion 'out_exception' failed, error code: 0xf5c088db.");
}
