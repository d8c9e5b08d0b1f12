// The quality models (three versions) and the ISO quality estimator, on
// constant-output quality networks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "estimators/quality_estimator.hpp"
#include "estimators/quality_model.hpp"
#include "support/test_paths.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/network_file_writer.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::FlareList;
using nyx::QualityModel;
using nyx::QualityModelV1;
using nyx::QualityModelV2;
using nyx::QualityModelV3;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::QualityEstimator;
using zorb::lumivex::RawSample;
namespace nf = lumivex_test::netfile;

namespace {

// Tests the three quality model versions and the ISO quality estimator using networks that return
// one constant value whatever their input, so each level and grade follows from that constant.
// Helpers build a shared temporary tree once, write constant networks into it, make a 21-point key
// point set and a blurred random 160 by 160 picture. Open exposes a model's reduced crop so a test
// can replace it between prepare and estimate. Model tests construct a model, call prepare with a
// picture and key points, then read single levels or fill a six-entry score array through
// estimate. kNan checks that quantize and the blur mapping fall to the lowest grade.
const float kNan = std::numeric_limits<float>::quiet_NaN();

std::string dir() {
  // The static lambda runs once per process, so every test shares one tree: YAML configs go under
  // conf/q and networks under share/qm, the paths the configs below name.
  static const std::string d = [] {
    const std::string r = lumivex_test::makeTempDir() + "/quality_models/";
    std::filesystem::create_directories(r + "conf/q");
    std::filesystem::create_directories(r + "share/qm");
    return r;
  }();
  return d;
}

// A network of the input shape answering one constant.
std::string net(const std::string& name, nf::Shape input, float value) {
  // Writing to a name already used replaces the file, so tests that reuse names such as v1_fne.bin
  // with another constant rely on the model reading the file as it was written just before
  // construction.
  const std::string path = dir() + "share/qm/" + name;
  nf::writeFile(path, lumivex_test::fittermodels::constantNetwork(input, {value}));
  return path;
}

// Points form a grid: for centre 80 and scale 2, x runs from 50 to 110 in steps of 3 and y cycles
// from 60 to 72 every seven points; no visibilities are passed.
NyxKeyPoints fda21(float cx, float cy, float scale) {
  std::vector<cv::Point2f> p;
  for (int i = 0; i < 21; ++i) p.emplace_back(cx + scale * (-15 + 1.5f * i), cy + scale * (-10 + 1.f * (i % 7)));
  return nyx::fitter::keyPointsFromFda21(p, {});
}

// Random values blurred with a 3 by 3 kernel; the type parameter lets tests pass grey or
// four-channel pictures to check what prepare accepts.
cv::Mat picture(int type = CV_8UC3) {
  cv::Mat m(160, 160, type);
  cv::randu(m, 0, 255);
  cv::GaussianBlur(m, m, cv::Size(3, 3), 0);
  return m;
}

// Exposes the stored crops so tests can place a chosen inner crop.
template <class M>
class Open : public M {
 public:
  using M::M;
  // Returns a reference to the stored reduced crop, so assigning a Mat replaces what estimate and
  // detectFlares measure.
  cv::Mat& inner() { return this->cropped_image_reduced; }
};

}  // namespace

// With 5 grades each band is 0.2 wide: 0.19 gives 1 and 0.2 gives 2; values above 1 stay at the
// top grade, while negative values, NaN and a grade count below 1 all give 1.
TEST(QualityModelTest, Quantize) {
  const struct {
    float v;
    std::int32_t grade;
  } cases[] = {{0, 1},   {0.19f, 1}, {0.2f, 2}, {0.39f, 2}, {0.4f, 3},   {0.6f, 4},
               {0.8f, 5}, {1, 5},     {3, 5},    {-0.3f, 1}, {kNan, 1}};
  for (const auto& c : cases) EXPECT_EQ(QualityModel::quantize(5, c.v), c.grade) << c.v;
  EXPECT_EQ(QualityModel::quantize(10, 0.95f), 10);
  EXPECT_EQ(QualityModel::quantize(-3, 0.5f), 1);
}

// Noise output 0.5 becomes level 0.75 while 0.7 saturates at 1 and -0.1 at 0; illumination output
// 0.3 becomes 0.7 while 1.2 and -0.4 reach the ends 0 and 1.
TEST(QualityModelTest, FirstVersionLevelsFromTheNetworks) {
  const struct {
    float noise_out, noise_level;
    float ill_out, ill_level;
  } cases[] = {{0.5f, 0.75f, 1.2f, 0.f}, {0.7f, 1.f, 0.3f, 0.7f}, {-0.1f, 0.f, -0.4f, 1.f}};
  for (const auto& c : cases) {
    QualityModelV1 model(net("v1_fne.bin", {3, 200, 200}, c.noise_out), net("v1_ill.bin", {3, 200, 200}, c.ill_out),
                         nyx::utils::InferenceSettings());
    model.prepare(picture(), fda21(80, 80, 2));
    EXPECT_FLOAT_EQ(model.noiseLevel(), c.noise_level) << c.noise_out;
    EXPECT_FLOAT_EQ(model.unevenIllumination(), c.ill_level) << c.ill_out;
    // The sixth slot is preset to -9 to show that V1's estimate writes slots 2 and 3 from these
    // levels and leaves slot 5 alone.
    std::int32_t scores[6] = {0, 0, 0, 0, 0, -9};
    FlareList flares;
    model.estimate(scores, flares);
    EXPECT_EQ(scores[3], QualityModel::quantize(5, c.noise_level));
    EXPECT_EQ(scores[2], QualityModel::quantize(5, c.ill_level));
    EXPECT_EQ(scores[5], -9);
  }
  // Focus 60 and above maps to level 0 and each lower band adds 0.2: below 60 down to 40 gives
  // 0.2, 20 gives 0.4, 10 gives 0.6, below 10 gives 0.8. NaN maps to 0, and the top level 0.8
  // quantizes to grade 5.
  const struct {
    float focus, level;
    std::int32_t grade;
  } blur[] = {{100, 0, 1}, {60, 0, 1}, {59.9f, 0.2f, 2}, {40, 0.2f, 2}, {20, 0.4f, 3},
              {10, 0.6f, 4}, {9.9f, 0.8f, 5}, {0, 0.8f, 5}, {kNan, 0, 1}};
  for (const auto& b : blur) {
    EXPECT_EQ(QualityModelV1::blurLevelOfFocus(b.focus), b.level) << b.focus;
    EXPECT_EQ(QualityModel::quantize(5, QualityModelV1::blurLevelOfFocus(b.focus)), b.grade) << b.focus;
  }
}

TEST(QualityModelTest, FirstVersionDynamicRangeAndNetworkChecks) {
  Open<QualityModelV1> model(net("v1_fne.bin", {3, 200, 200}, 0.1f), net("v1_ill.bin", {3, 200, 200}, 0.9f),
                             nyx::utils::InferenceSettings());
  // Prepare accepts a single-channel picture here; the crop is then replaced, so only acceptance
  // is checked.
  model.prepare(picture(CV_8UC1), fda21(80, 80, 2));  // grey is expanded
  for (int levels : {127, 128}) {
    cv::Mat inner(200, 200, CV_8UC3);
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x) inner.at<cv::Vec3b>(y, x) = cv::Vec3b::all((y * 200 + x) % levels);
    model.inner() = inner;
    std::int32_t scores[6] = {};
    FlareList flares;
    model.estimate(scores, flares);
    EXPECT_EQ(model.dynamicRange(), static_cast<float>(levels));
    // 127 levels gives grade 5 in slot 0 and 128 gives grade 1, placing the threshold between
    // them.
    EXPECT_EQ(scores[0], levels < 128 ? 5 : 1);
  }
  // A four-channel picture is refused by prepare.
  EXPECT_EQ(codeOf([&] { model.prepare(picture(CV_8UC4), fda21(80, 80, 2)); }), 0xb84a9997u);

  // Networks whose input is not the 3 x 200 x 200 crop are refused before the copy.
  QualityModelV1 wide(net("v1_wide.bin", {3, 224, 224}, 0.1f), net("v1_ill.bin", {3, 200, 200}, 0.9f),
                      nyx::utils::InferenceSettings());
  wide.prepare(picture(), fda21(80, 80, 2));
  // The size mismatch is raised when noiseLevel runs, not by the constructor or prepare.
  EXPECT_EQ(codeOf([&] { wide.noiseLevel(); }), 0x3f024ca6u);
  QualityModelV1 grey(net("v1_grey.bin", {1, 200, 200}, 0.1f), net("v1_ill.bin", {3, 200, 200}, 0.9f),
                      nyx::utils::InferenceSettings());
  grey.prepare(picture(), fda21(80, 80, 2));
  // A single-channel 200 by 200 network fails the same call with another code than the wrong size.
  EXPECT_EQ(codeOf([&] { grey.noiseLevel(); }), 0x5c3e91d4u);
}

TEST(QualityModelTest, FlareNeedsALargeRegionBrighterThan235) {
  // none.bin is never written, so V2 is built without an illumination network file.
  Open<QualityModelV2> model(net("v2_fne.bin", {3, 200, 200}, 0.1f), dir() + "share/qm/none.bin", 5,
                             nyx::utils::InferenceSettings());
  const struct {
    int background, spot, radius;
    bool flare;
  } cases[] = {
      {100, 170, 30, false},  // grey maximum 170 inside the ellipse
      {100, 235, 30, false},  // mean exactly 235
      {100, 250, 30, true},
      {100, 250, 3, false},   // too small after erosion and dilation
  };
  for (const auto& c : cases) {
    cv::Mat inner(160, 120, CV_8UC3, cv::Scalar::all(c.background));
    // A filled disc of the spot value on a uniform background; only a 250 spot of radius 30 must
    // count as a flare.
    cv::circle(inner, cv::Point(60, 80), c.radius, cv::Scalar::all(c.spot), -1);
    model.inner() = inner;
    FlareList flares;
    model.detectFlares(flares);
    EXPECT_EQ(!flares.empty(), c.flare) << c.spot << " " << c.radius;
  }
}

TEST(QualityModelTest, SecondVersionMeasures) {
  // A flat inner crop loses no gradient energy: level about 0.917.
  const float flat = QualityModelV2::blurLevelOf(cv::Mat(160, 120, CV_8UC3, cv::Scalar::all(90)));
  EXPECT_NEAR(flat, 0.917f, 0.001f);
  EXPECT_EQ(QualityModel::quantize(5, flat), 5);
  // blurLevelOf refuses a single-channel crop.
  EXPECT_EQ(codeOf([] { QualityModelV2::blurLevelOf(cv::Mat(160, 120, CV_8UC1)); }), 0x299b0c57u);

  cv::Mat crop(200, 200, CV_8UC3, cv::Scalar::all(0));
  // The left half is white and the right half black, and the rectangles meet at x = 100, so one
  // side is fully bright and the other dark, giving illumination level 1; a uniform crop gives 0.
  crop(cv::Rect(0, 0, 100, 200)).setTo(cv::Scalar::all(255));
  const cv::Rect left(30, 20, 70, 160), right(100, 20, 70, 160);
  EXPECT_EQ(QualityModelV2::illuminationOf(crop, left, right), 1.f);
  EXPECT_EQ(QualityModelV2::illuminationOf(cv::Mat(200, 200, CV_8UC3, cv::Scalar::all(77)), left, right), 0.f);

  // N = 10 with a missing ill file.
  QualityModelV2 model(net("v2_fne.bin", {3, 200, 200}, 0.45f), dir() + "share/qm/none.bin", 10,
                       nyx::utils::InferenceSettings());
  model.prepare(picture(), fda21(80, 80, 2));
  std::int32_t scores[6] = {0, 0, 0, 0, 0, -9};
  FlareList flares;
  model.estimate(scores, flares);
  // With 10 grades, slot 0 can only be 1 or 5 and slot 1 only 1 or 10; the random picture leaves
  // which one open.
  EXPECT_TRUE(scores[0] == 1 || scores[0] == 5);
  EXPECT_TRUE(scores[1] == 1 || scores[1] == 10);
  // Noise output 0.45 becomes level 0.675, the same scaling V1 gives 0.5 to 0.75.
  EXPECT_EQ(scores[3], QualityModel::quantize(10, 0.675f));
  for (int i = 2; i <= 4; ++i) {
    EXPECT_GE(scores[i], 1);
    EXPECT_LE(scores[i], 10);
  }
  EXPECT_EQ(scores[5], -9);
}

TEST(QualityModelTest, ThirdVersionBlendCountsAndNetworks) {
  const struct {
    float a, b;
    std::int32_t of5, of100;
  } cases[] = {{0, 0, 3, 51}, {1, 0, 1, 11}, {0, 1, 5, 100}, {0.5f, 0.25f, 3, 56}};
  for (const auto& c : cases) {
    const float level = QualityModelV3::blendedNoiseLevel(c.a, c.b);
    EXPECT_EQ(QualityModel::quantize(5, level), c.of5) << c.a << " " << c.b;
    EXPECT_EQ(QualityModel::quantize(100, level), c.of100) << c.a << " " << c.b;
  }
  EXPECT_EQ(QualityModelV3::blendedNoiseLevel(0.5f, 0.25f), 0.55f);
  // Equal inputs of 1 give 0.5 while 2 and 4 both saturate at 1.
  EXPECT_EQ(QualityModelV3::algorithmicNoise(1, 1, 1), 0.5f);
  EXPECT_EQ(QualityModelV3::algorithmicNoise(2, 2, 2), 1.f);
  EXPECT_EQ(QualityModelV3::algorithmicNoise(4, 4, 4), 1.f);
  EXPECT_EQ(QualityModelV3::distinctLevels(cv::Mat(40, 70, CV_8UC3, cv::Scalar::all(9))), 1.f);
  // A uniform crop has one level; a scalar with three different channel values counts three.
  EXPECT_EQ(QualityModelV3::distinctLevels(cv::Mat(40, 70, CV_8UC3, cv::Scalar(1, 2, 3))), 3.f);

  // The watermark network takes a non-square 90 by 68 input while the noise network takes 112 by
  // 112.
  QualityModelV3 model(net("v3_fne.bin", {3, 112, 112}, 0.5f), net("v3_destr.bin", {3, 90, 68}, 0.3f), 5,
                       nyx::utils::InferenceSettings());
  model.prepare(picture(), fda21(80, 80, 2));
  std::int32_t scores[6] = {};
  FlareList flares;
  model.estimate(scores, flares);
  std::int32_t out[8] = {};
  // estimateQuality reports eight values: six copy estimate's slots 0 to 5 at positions 0, 1, 2,
  // 3, 6 and 7, and position 4 holds the grade of the noise network output 0.5 alone.
  model.estimateQuality(out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7]);
  EXPECT_GE(scores[0], 1);
  EXPECT_LE(scores[0], 256);
  // Slot 5 holds the grade of the watermark network's constant 0.3.
  EXPECT_EQ(scores[5], QualityModel::quantize(5, 0.3f));
  const int same[6] = {0, 1, 2, 3, 6, 7};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[same[i]], scores[i]) << i;
  EXPECT_EQ(out[4], QualityModel::quantize(5, 0.5f));

  QualityModelV3 square(net("v3_fne.bin", {3, 112, 112}, 0.5f), net("v3_square.bin", {3, 90, 90}, 0.3f), 5,
                        nyx::utils::InferenceSettings());
  square.prepare(picture(), fda21(80, 80, 2));
  // A 90 by 90 watermark network fails the input size check with the same code as V1's wide noise
  // network.
  EXPECT_EQ(messageOf([&] { square.watermarkLevel(); }),
            "Assertion 'img.rows == model->input_size().rows && img.cols == model->input_size().cols' failed, error "
            "code: 0x3f024ca6.");
}

// Each case lacks one setting and the expected message shows which check fails first: the version
// key is checked before the network paths, and the paths before the gradation count.
TEST(QualityEstimatorIsoTest, ConstructionMessagesInOrder) {
  // Writes the networks the configs name so that only the setting under test can fail.
  net("v3_fne.bin", {3, 112, 112}, 0.5f);
  net("v3_destr.bin", {3, 90, 68}, 0.3f);
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"qm_fne: share/qm/v3_fne.bin\nqm_ill: share/qm/none.bin\n",
       "Error 'error creating QualityEstimator: wrong version quality_estimator_iso_v', error code: 0xa2a849fb."},
      {"quality_estimator_iso_v: 3\nqm_fne: share/qm/v3_fne.bin\nqm_destr: share/qm/v3_destr.bin\n",
       "Assertion '(!qm_fne.empty()) && (!qm_ill.empty())' failed (error creating QualityEstimatorISO: params not "
       "specified ), error code: 0x6a778eb8."},
      {"quality_estimator_iso_v: 3\nqm_fne: share/qm/v3_fne.bin\nqm_ill: x\nqm_destr: share/qm/v3_destr.bin\n"
       "num_quality_gradations: -2\n",
       "Assertion 'num_quality_gradations >= 0' failed (error creating QualityEstimatorISO: negative "
       "num_quality_gradations ), error code: 0x1d6b5f3e."},
  };
  const std::string ini = dir() + "conf/q/iso.yml";
  for (const auto& c : cases) {
    // Each config is rewritten from scratch with the YAML header and the implementation name, then
    // its body.
    std::ofstream(ini, std::ios::trunc) << "%YAML:1.0\n---\nquality_impl_name: the_iso\n" << c.body;
    EXPECT_EQ(messageOf([&] { QualityEstimator::create(ini.c_str()); }), c.message) << c.body;
  }
}

TEST(QualityEstimatorIsoTest, RgbAndBgrSamplesGetTheSameGrades) {
  net("v3_fne.bin", {3, 112, 112}, 0.5f);
  net("v3_destr.bin", {3, 90, 68}, 0.3f);
  const std::string ini = dir() + "conf/q/iso3.yml";
  // qm_ill is set to x, which passes construction although no file of that name is written.
  std::ofstream(ini, std::ios::trunc) << "%YAML:1.0\n---\nquality_impl_name: the_iso\nquality_estimator_iso_v: 3\n"
                                         "qm_fne: share/qm/v3_fne.bin\nqm_ill: x\nqm_destr: share/qm/v3_destr.bin\n";
  std::unique_ptr<QualityEstimator> estimator(QualityEstimator::create(ini.c_str()));
  cv::Mat bgr = picture();
  // A spot bright in grey only when its 255 channels are read as green and red.
  cv::circle(bgr, cv::Point(80, 80), 35, cv::Scalar(120, 255, 255), -1);
  cv::Mat rgb;
  // The same pixels with channels swapped, passed with the matching format, must give the same six
  // grades, showing the estimator reads channel order from the format.
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  std::int32_t grades[2][6];
  const cv::Mat* pictures[2] = {&bgr, &rgb};
  const int formats[2] = {irawimage::FORMAT_BGR, irawimage::FORMAT_RGB};
  for (int i = 0; i < 2; ++i) {
    RawSample sample;
    sample._image = imaget::makeImageFromRawImage(pictures[i]->data, 160, 160, formats[i], false, "test");
    sample._keypoints = fda21(80, 80, 2);
    zorb::lumivex::apiException* exception = nullptr;
    estimator->estimateQualityExtended(&sample, &grades[i][0], &grades[i][1], &grades[i][2], &grades[i][3],
                                       &grades[i][4], &grades[i][5], &exception);
    // The exception pointer stays null on success; its message is printed only when a failure sets
    // it.
    ASSERT_EQ(exception, nullptr) << exception->message;
  }
  for (int k = 0; k < 6; ++k) EXPECT_EQ(grades[0][k], grades[1][k]) << k;
}
