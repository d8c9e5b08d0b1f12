// The face-quality model (file form, scoring, training) and the face-quality
// estimator with its landmark-set selection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "estimators/face_quality_estimator.hpp"
#include "estimators/face_quality_model.hpp"
#include "service/lumivex_service.hpp"
#include "support/test_paths.hpp"
#include "support/error_capture.hpp"
#include "support/network_file_writer.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::FaceQualityEstimator;
using zorb::lumivex::RawSample;
namespace nf = lumivex_test::netfile;

namespace {

std::string dir() {
  static const std::string d = [] {
    const std::string r = lumivex_test::makeTempDir() + "/face_quality/";
    std::filesystem::create_directories(r + "conf/fq");
    std::filesystem::create_directories(r + "share/fq");
    return r;
  }();
  return d;
}

// The same seed always yields the same blurred noise, which keeps scores repeatable across
// training and estimation.
cv::Mat image(unsigned seed) {
  cv::Mat m(200, 200, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.2);
  return m;
}

std::vector<cv::Point2f> points21() {
  std::vector<cv::Point2f> p;
  // x runs from 70 to 130 in steps of 3; y cycles from 80 to 92 with period 7.
  for (int i = 0; i < 21; ++i) p.emplace_back(70.f + 3.f * i, 80.f + 2.f * (i % 7));
  return p;
}

std::vector<cv::Point2d> points31() {
  std::vector<cv::Point2d> p;
  // x runs from 60 to 135 in steps of 2.5; y cycles from 75 to 99 with period 9.
  for (int i = 0; i < 31; ++i) p.emplace_back(60.0 + 2.5 * i, 75.0 + 3.0 * (i % 9));
  return p;
}

NyxKeyPoints kp21() { return nyx::fitter::keyPointsFromFda21(points21(), std::vector<float>(21, 1.f)); }
NyxKeyPoints kp31() { return nyx::fitter::keyPointsFromLbf29(points31()); }

// A landmark set of `count` points with eye features on two of them.
NyxKeyPoints plain(int count, const std::vector<std::pair<int, cv::Point2d>>& placed = {}) {
  // Positions not listed in placed cycle through x 50..149 and y 60..109. The eye features are set
  // after placing, so they land on points 0 and 1 whatever placed holds. PS_UNDEFINED leaves the
  // estimator only the point count and positions to go by.
  std::vector<NyxKeyPoints::Point> pts(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    pts[i].x = 50 + (i % 100);
    pts[i].y = 60 + (i % 50);
  }
  for (const auto& p : placed) {
    pts[p.first].x = p.second.x;
    pts[p.first].y = p.second.y;
  }
  pts[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  pts[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  NyxKeyPoints kp;
  kp.points_source = NyxKeyPoints::PS_UNDEFINED;
  kp.setPoints(pts);
  return kp;
}

FaceQualityModel trained(const NyxKeyPoints& kp, int step) {
  FaceQualityModel model;
  // Three images is the minimum; the test at the train call with two images shows two is rejected.
  model.train(5, 10, -2, 2, {image(1), image(2), image(3)}, {kp, kp, kp}, step, 1.f, 0.8f);
  return model;
}

std::string saveModel(const FaceQualityModel& model, const std::string& name) {
  const std::string path = dir() + "share/fq/" + name;
  std::ofstream file(path, std::ios::binary);
  model.save(file);
  return path;
}

// Writes the raw bytes, then loads them. messageOf yields "<no throw>" on success. The model is
// copied out even after a failed load, so the caller can inspect it.
std::string loadMessage(const std::string& bytes, FaceQualityModel* out = nullptr) {
  const std::string path = dir() + "share/fq/hand.bin";
  nf::writeFile(path, bytes);
  std::ifstream file(path, std::ios::binary);
  FaceQualityModel model;
  const std::string message = messageOf([&] { model.load(file); });
  if (out) *out = model;
  return message;
}

std::uint32_t loadCode(const std::string& bytes) {
  const std::string path = dir() + "share/fq/hand.bin";
  nf::writeFile(path, bytes);
  std::ifstream file(path, std::ios::binary);
  FaceQualityModel model;
  return codeOf([&] { model.load(file); });
}

// Lets labels at or above 2^31 be written as written, by reinterpreting them as int32.
std::string i32(std::uint32_t v) { return nf::i32(static_cast<std::int32_t>(v)); }
const std::string kShortPreprocessor = i32(0xe8a98b87) + i32(1) + i32(1) + i32(0x3ff09607);
// A full preprocessor record: uniform patterns, square roots, scales from 1 by
// 1, 2^31 - 1 scales, cell size 8, cells from the int32 minimum to its maximum.
const std::string kHugeGridPreprocessor = i32(0x16ed03e8) + i32(1) + i32(1) + nf::floats({1.f, 1.f}) +
                                          i32(0x7fffffff) + i32(8) + i32(0x80000000) + i32(0x7fffffff) +
                                          i32(0x0e5d4c85);

// Type 5 is OpenCV's CV_32F. The body is rows*cols floats in row order, all equal to value.
std::string matRecord(int rows, int cols, float value = 0.f) {
  return i32(rows) + i32(cols) + i32(5) + nf::floats(std::vector<float>(static_cast<std::size_t>(rows) * cols, value));
}

// A full-header model of n distributions, each a zero mean and an identity
// inverse covariance: the score is minus the sum of the squared histograms.
std::string identityModel(int n, int step) {
  // 59 is the length of the histograms every distribution scores.
  std::vector<float> identity(59 * 59, 0.f);
  for (int i = 0; i < 59; ++i) identity[i * 59 + i] = 1.f;
  // Layout: start label 0x14e2e7dd, the step, the preprocessor record, the count n, n
  // mean/inverse-covariance pairs, then end label 0xd4c14b24.
  std::string bytes = i32(0x14e2e7dd) + i32(step) + kShortPreprocessor + i32(n);
  const std::string one = matRecord(1, 59) + i32(59) + i32(59) + i32(5) + nf::floats(identity);
  for (int i = 0; i < n; ++i) bytes += one;
  return bytes + i32(0xd4c14b24);
}

// trunc makes every call replace the one shared fq.yml.
std::string writeIni(const std::string& body) {
  const std::string path = dir() + "conf/fq/fq.yml";
  std::ofstream(path, std::ios::trunc) << "%YAML:1.0\n---\n" << body;
  return path;
}

}  // namespace

TEST(FaceQualityModelTest, ScoreWalksTheLowerTriangle) {
  GaussianDistribution g;
  g._mean = cv::Mat::zeros(1, 2, CV_32F);
  g._inv_cov = (cv::Mat_<float>(2, 2) << 2, 100, 1, 3);
  // Only the lower triangle is read, so the 100 is ignored. For x = (1,2): 2*1*1 + 2*1*(1*2) +
  // 3*2*2 = 18, and the score is its negative.
  EXPECT_EQ(g.score((cv::Mat_<float>(1, 2) << 1, 2)), -18.f);
  g._mean = (cv::Mat_<float>(1, 2) << 4, 5);
  // A sample at the mean scores 0, and so does any sample under a zero inverse covariance.
  EXPECT_EQ(g.score(g._mean), 0.f);
  g._inv_cov = cv::Mat::zeros(2, 2, CV_32F);
  EXPECT_EQ(g.score((cv::Mat_<float>(1, 2) << 9, -9)), 0.f);
  EXPECT_EQ(messageOf([&] { g.score(cv::Mat::zeros(1, 3, CV_32F)); }),
            "Assertion 'data.rows == 1 && data.cols == n' failed, error code: 0x00000000.");
  // The covariance is scaled by 1 / columns (2), not 1 / samples (3).
  const GaussianDistribution fit(
      {(cv::Mat_<float>(1, 2) << 1, 2), (cv::Mat_<float>(1, 2) << 3, 4), (cv::Mat_<float>(1, 2) << 5, 9)});
  // Means are (1+3+5)/3 = 3 and (2+4+9)/3 = 5. Deviations (-2,-3), (0,-1), (2,4) give sums 8, 14,
  // 26. Halved that is [[4,7],[7,13]], determinant 3, inverse [[13,-7],[-7,4]]/3.
  EXPECT_EQ(fit._mean.at<float>(0, 0), 3.f);
  EXPECT_EQ(fit._mean.at<float>(0, 1), 5.f);
  const float expected[4] = {13.f / 3, -7.f / 3, -7.f / 3, 4.f / 3};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(fit._inv_cov.at<float>(i / 2, i % 2), expected[i], 1e-5) << i;
  // Two samples are rejected: at least three are needed.
  EXPECT_EQ(messageOf([] { GaussianDistribution({cv::Mat::zeros(1, 2, CV_32F), cv::Mat::zeros(1, 2, CV_32F)}); }),
            "Assertion 'data.size() > 2' failed, error code: 0x00000000.");
}

TEST(FaceQualityModelTest, TrainedCellsSaveAndLoad) {
  const struct {
    int step;
    std::size_t distributions;
  } cases[] = {{16, 90}, {7, 205}};
  for (const auto& c : cases) {
    const FaceQualityModel model = trained(kp21(), c.step);
    EXPECT_EQ(model.distributions().size(), c.distributions) << c.step;
  }
  const FaceQualityModel model = trained(kp21(), 16);
  const imaget::ImagePtr probe = imaget::makeImageFromMat(image(9), false, false);
  const float score = model.estimate(probe, kp21());
  // The score is minus a sum of quadratic forms, so a trained model is expected not to exceed 0.
  EXPECT_LE(score, 0.f);
  FaceQualityModel loaded;
  std::ifstream file(saveModel(model, "m16.bin"), std::ios::binary);
  loaded.load(file);
  EXPECT_EQ(loaded.sparseK(), 16);
  // The save/load round trip must be exact: the same score and bit-equal matrices (NORM_INF 0).
  EXPECT_EQ(loaded.estimate(probe, kp21()), score);
  ASSERT_EQ(loaded.distributions().size(), model.distributions().size());
  for (std::size_t i = 0; i < model.distributions().size(); ++i) {
    EXPECT_EQ(cv::norm(loaded.distributions()[i]._mean, model.distributions()[i]._mean, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(loaded.distributions()[i]._inv_cov, model.distributions()[i]._inv_cov, cv::NORM_INF), 0.0);
  }

  FaceQualityModel two;
  EXPECT_EQ(messageOf([&] { two.train(5, 10, -2, 2, {image(1), image(2)}, {kp21(), kp21()}, 1, 1.f, 0.8f); }),
            "Assertion 'images.size() > 2' failed, error code: 0x00000000.");
  // A rejected training leaves the model empty, and so does training with step 0.
  EXPECT_TRUE(two.empty());
  EXPECT_TRUE(trained(kp21(), 0).empty());
}

TEST(FaceQualityModelTest, FileHeadersAndCorruptFiles) {
  // One distribution: a zero 1x59 mean and a zero 59x59 inverse covariance.
  const std::string one = matRecord(1, 59) + matRecord(59, 59);
  FaceQualityModel model;
  // The 0x8e6ad96a form stores no step (sparseK reads 1) and ends with 0x25c82f78.
  EXPECT_EQ(loadMessage(i32(0x8e6ad96a) + kShortPreprocessor + i32(1) + one + i32(0x25c82f78), &model), "<no throw>");
  EXPECT_EQ(model.sparseK(), 1);
  EXPECT_EQ(model.distributions().size(), 1u);
  // The 0x14e2e7dd start demands its own end label, so 0x25c82f78 after it fails.
  EXPECT_EQ(loadMessage(i32(0x14e2e7dd) + i32(1) + kShortPreprocessor + i32(1) + one + i32(0x25c82f78)),
            "Assertion 'nyx::utils::binaryio::loadIntBin(file) == 0xd4c14b24' failed, error code: 0x00000000.");
  EXPECT_EQ(loadMessage(i32(0x12345678)),
            "Assertion 'start_label == 0x8e6ad96a || start_label == 0x14e2e7dd' failed, error code: 0x00000000.");
  // A 64-bit record is read as 32-bit floats.
  const std::string doubles = i32(1) + i32(59) + i32(6) + std::string(59 * 8, '\0');
  EXPECT_EQ(loadMessage(i32(0x8e6ad96a) + kShortPreprocessor + i32(1) + doubles + matRecord(59, 59) +
                            i32(0x25c82f78),
                        &model),
            "<no throw>");
  EXPECT_EQ(model.distributions()[0]._mean.type(), CV_32FC1);
  EXPECT_EQ(model.distributions()[0].score(cv::Mat::zeros(1, 59, CV_32F)), 0.f);

  const struct {
    std::string bytes;
    std::uint32_t code;
  } corrupt[] = {
      {i32(0x8e6ad96a) + kShortPreprocessor + i32(-1), 0x2c7e58a1},
      {i32(0x8e6ad96a) + kShortPreprocessor + i32(1000000000), 0x2c7e58a1},
      {i32(0x8e6ad96a) + kShortPreprocessor + i32(1) + i32(1) + i32(1000000) + i32(5), 0x6f49b2d3},
      {i32(0x8e6ad96a) + kShortPreprocessor + i32(1) + matRecord(1, 59) + matRecord(1, 59), 0x6f49b2d3},
      // A grid spanning the whole int32 range with 2^31 - 1 scales: the cell
      // bound saturates instead of overflowing, and a count the file does not
      // hold ends at the file's end instead of sizing the table first.
      {i32(0x8e6ad96a) + kHugeGridPreprocessor + i32(2000000000), 0x00000000},
  };
  for (const auto& c : corrupt) EXPECT_EQ(loadCode(c.bytes), c.code);

  // A step of 0 loads but cannot score.
  ASSERT_EQ(loadMessage(i32(0x14e2e7dd) + i32(0) + kShortPreprocessor + i32(1) + one + i32(0xd4c14b24), &model),
            "<no throw>");
  // With step 0, the descriptor count divided by the step cannot match the one stored
  // distribution.
  EXPECT_EQ(messageOf([&] { model.estimate(imaget::makeImageFromMat(image(9), false, false), kp21()); }),
            "Assertion 'descs.size() / _sparse_k == _distributions.size()' failed, error code: 0x00000000.");
}

TEST(FaceQualityEstimatorTest, CreateMessages) {
  const FaceQualityModel model = trained(kp21(), 16);
  saveModel(model, "fda.bin");
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"face_quality_impl_name: The_one\n",
       "Error 'error creating FaceQualityEstimator: wrong face_quality_impl_name', error code: 0x906320af."},
      {"face_quality_impl_name: the_one\nfqm_fda: share/fq/fda.bin\nfqm_esr: share/fq/fda.bin\n",
       "Assertion '!fqm.empty()' failed (error creating FaceQualityEstimator: fqm_lbf not specified ), error code: "
       "0x6e9afef9."},
      {"face_quality_impl_name: the_one\nfqm_fda: share/fq/none.bin\n",
       "Assertion 'fqm_file.is_open() && fqm_file.good()' failed (error creating FaceQualityEstimator: fqm_fda file "
       "not opened. System error description: No such file or directory ), error code: 0x887443ab."},
  };
  for (const auto& c : cases) {
    const std::string ini = writeIni(c.body);
    EXPECT_EQ(messageOf([&] { FaceQualityEstimator::create(ini.c_str()); }), c.message) << c.body;
  }
  // A non-YAML path and a null path fail with two different codes.
  EXPECT_EQ(codeOf([] { FaceQualityEstimator::create("fq.xml"); }), 0x9a9b427fu);
  EXPECT_EQ(codeOf([] { FaceQualityEstimator::create(nullptr); }), 0x55c4de62u);
}

TEST(FaceQualityEstimatorTest, SelectsTheModelByLandmarkCount) {
  nf::writeFile(dir() + "share/fq/fda.bin", identityModel(1440 / 16, 16));  // 21 points: 1440 cells
  nf::writeFile(dir() + "share/fq/lbf.bin", identityModel(1760 / 16, 16));  // 31 points: 1760 cells
  const std::string ini = writeIni(
      "face_quality_impl_name: the_one\nfqm_fda: share/fq/fda.bin\nfqm_esr: share/fq/fda.bin\nfqm_lbf: "
      "share/fq/lbf.bin\n");
  // The service is rooted at the conf folder; the ini is passed by absolute path.
  zorb::lumivex::LumivexService service((dir() + "conf").c_str(), nullptr);
  apiException* exception = nullptr;
  std::unique_ptr<FaceQualityEstimator> estimator(
      dynamic_cast<FaceQualityEstimator*>(service.createFaceQualityEstimator(ini.c_str(), &exception)));
  ASSERT_EQ(exception, nullptr);
  ASSERT_TRUE(estimator);

  const imaget::ImagePtr img = imaget::makeImageFromMat(image(9), false, false);
  auto scoreOf = [&](const NyxKeyPoints& kp) {
    RawSample sample;
    sample._image = img;
    sample._keypoints = kp;
    const float score = estimator->estimateQuality(&sample, &exception);
    return score;
  };
  const float s21 = scoreOf(kp21());
  ASSERT_EQ(exception, nullptr);
  const float s31 = scoreOf(kp31());
  ASSERT_EQ(exception, nullptr);
  EXPECT_LT(s21, 0.f);
  EXPECT_LT(s31, 0.f);
  // Each landmark set is scored by its own model, so the two scores differ.
  EXPECT_NE(s21, s31);

  std::vector<std::pair<int, cv::Point2d>> last31;
  // The 31 points sit at indices 70..100 of a 101-point set. Matching kp31's score exactly shows
  // those positions are what gets read.
  for (int i = 0; i < 31; ++i) last31.emplace_back(70 + i, points31()[i]);
  EXPECT_EQ(scoreOf(plain(101, last31)), s31);
  ASSERT_EQ(exception, nullptr);
  const int positions[21] = {70, 105, 107, 300, 334, 336, 33, 468, 133, 263, 469,
                             362, 93, 218, 1, 294, 361, 73, 14, 308, 152};
  std::vector<std::pair<int, cv::Point2d>> listed;
  for (int i = 0; i < 21; ++i) listed.emplace_back(positions[i], cv::Point2d(points21()[i]));
  // A 470-point set with the 21 points at the listed indices scores exactly like kp21.
  EXPECT_EQ(scoreOf(plain(470, listed)), s21);
  ASSERT_EQ(exception, nullptr);

  // 68 points match no known set: the score is 0 and the exception carries both codes.
  EXPECT_EQ(scoreOf(plain(68)), 0.f);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x39994f86u);
  EXPECT_EQ(exception->message,
            "Error 'FaceQualityEstimator::estimateQuality: wrong landmarks set in sample', error code: 0x39994f86. "
            "wrap code: 0xd015be11. sdk version: 3.26.0.");
  delete exception;
}
