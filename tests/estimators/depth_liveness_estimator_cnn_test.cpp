/*
 * Tests the depth-map liveness estimator built by DepthLivenessEstimator::create with the cnn
 * implementation. Distribution writes a model file from a DepthCnnModel and an ini into a fresh
 * temp root, and keys supplies the threshold and median bounds. ModelFileAndKeyChecks breaks one
 * model field or key per case and checks the creation error. VerdictByProbability judges uniform
 * depth maps. The last test covers the static upper median and the depth-crop normalisation.
 */
#include "estimators/depth_liveness_estimator_cnn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "estimators/depth_liveness_estimator.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/liveness_model_writer.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using lumivex_test::livenessmodels::DepthCnnModel;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::DepthLivenessEstimator;
using zorb::lumivex::DepthLivenessEstimatorCNN;
using zorb::lumivex::RawSample;

namespace {

// <root>/conf/depth.yml (data root <root>/conf/../../ = <root>/) with the
// model at <root>/depth.bin.
struct Distribution {
  // Each Distribution gets its own temp directory, so cases do not see each other's files.
  std::string root = lumivex_test::makeTempDir();
  std::string ini;
  Distribution(const DepthCnnModel& model, const std::string& keys) {
    std::system(("mkdir -p " + root + "/conf/facerec").c_str());
    lumivex_test::netfile::writeFile(root + "/depth.bin", lumivex_test::livenessmodels::depthCnnModelFile(model));
    ini = root + "/conf/facerec/depth.yml";
    std::ofstream(ini) << "%YAML:1.0\n---\ndepth_liveness_impl_name: cnn\ndepth_liveness_cnn: depth.bin\n" << keys;
  }
  // The caller owns the returned estimator and must delete it.
  DepthLivenessEstimator* create() const { return DepthLivenessEstimator::create(ini.c_str(), 0, nullptr, nullptr, false); }
};

// The defaults are threshold 0.75 and a median band of 300..800. The valid-depth proportion is
// always 0.5.
std::string keys(const std::string& threshold = "0.75", const std::string& min_median = "300",
                 const std::string& max_median = "800") {
  return "liveness_threshold: " + threshold + "\nmin_valid_depth_proportion: 0.5\nmin_median_mm: " + min_median +
         "\nmax_median_mm: " + max_median + "\n";
}

// Eyes at (20, 24) and (44, 24): twice the model's target eyes (10, 12), (22, 12).
RawSample eyesSample() {
  RawSample s;
  s._image = imaget::makeImageFromMat(cv::Mat(64, 64, CV_8UC1, cv::Scalar(0)), false, false);
  NyxKeyPoints kp;
  kp.points_source = NyxKeyPoints::PS_UNDEFINED;
  std::vector<NyxKeyPoints::Point> points(2);
  points[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  points[0].x = 20;
  points[0].y = 24;
  points[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  points[1].x = 44;
  points[1].y = 24;
  kp.setPoints(points);
  s._keypoints = kp;
  return s;
}

std::int32_t judge(DepthLivenessEstimator& estimator, std::uint16_t depth_value, apiException** exception) {
  // Every one of the 64 x 64 depth values is set to depth_value, so the crop median equals it.
  std::vector<std::uint16_t> depth(64 * 64, depth_value);
  const RawSample sample = eyesSample();
  return estimator.estimateLiveness(&sample, 64, 64, depth.data(), 0, 0, 0, 1, 1, 60, 45, 1.0f, exception);
}

}  // namespace

TEST(DepthLivenessCnnTest, ModelFileAndKeyChecks) {
  DepthCnnModel bad_start;
  bad_start.start_label = 0x520a6ac5;
  DepthCnnModel bad_middle;
  bad_middle.middle_label = 0;
  DepthCnnModel bad_end;
  bad_end.end_label = 0;
  DepthCnnModel crossed_eyes;
  // Moving the left target eye to x 22, equal to the right eye's x, breaks the strict left < right
  // check.
  crossed_eyes.left_x = 22;
  DepthCnnModel wide_network;
  // The network input is 32 x 40, and the model is rejected at load.
  wide_network.network = lumivex_test::fittermodels::constantNetwork({1, 32, 40}, {0, 0, 0, 0, 0, 0});
  DepthCnnModel no_median;
  no_median.target_median = 0;
  const struct {
    DepthCnnModel model;
    std::string keys;
    std::uint32_t code;
    std::string message;
  } cases[] = {
      {bad_start, keys(), 0xc1d4ac46,
       "Assertion 'nyx::utils::binaryio::loadIntBin(file) == 0x520a6ac4' failed, error code: 0xc1d4ac46."},
      {bad_middle, keys(), 0xc4d74703, ""},
      {bad_end, keys(), 0x84d39721, ""},
      {wide_network, keys(), 0xbab90655, ""},
      {crossed_eyes, keys(), 0x93536645,
       "Assertion '_target_left_eye.x < _target_right_eye.x' failed, error code: 0x93536645."},
      {DepthCnnModel(), keys("1.5"), 0x86df3f41,
       "Assertion '_liveness_threshold >= 0.f && _liveness_threshold <= 1.f' failed (error creating "
       "DepthLivenessEstimator: wrong value for `liveness_threshold` parametr ), error code: 0x86df3f41."},
      {DepthCnnModel(), keys("0.5", "900", "800"), 0xc6805ef4, ""},
      {no_median, keys(), 0x0df25fee, ""},
  };
  for (const auto& c : cases) {
    const Distribution d(c.model, c.keys);
    const auto create = [&] { delete d.create(); };
    EXPECT_EQ(codeOf(create), c.code) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(create), c.message);
    }
  }
  const Distribution d(DepthCnnModel(), keys());
  // Deleting the model file makes opening it fail. The message carries the path joined from the
  // ini directory and ../..//depth.bin.
  std::remove((d.root + "/depth.bin").c_str());
  EXPECT_EQ(messageOf([&] { delete d.create(); }),
            "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: " + d.root +
                "/conf/facerec/../..//depth.bin. System error description: No such file or directory. \"\") Error "
                "code: 0x87d61107.");
}

TEST(DepthLivenessCnnTest, VerdictByProbability) {
  // Outputs (ln 3, 0, ...): p = 0.75. A network with five outputs fails
  // when it is run, so a refused crop shows it was not.
  DepthCnnModel five_outputs;
  five_outputs.network = lumivex_test::fittermodels::constantNetwork({1, 32, 32}, {0, 0, 0, 0, 0});
  const struct {
    DepthCnnModel model;
    std::string threshold;
    std::uint16_t depth;
    std::int32_t verdict;
  } cases[] = {
      {DepthCnnModel(), "0.75", 600, zorb::lumivex::REAL},
      {DepthCnnModel(), "0.8", 600, zorb::lumivex::FAKE},
      {DepthCnnModel(), "0", 600, zorb::lumivex::REAL},
      {five_outputs, "0.5", 900, zorb::lumivex::NOT_ENOUGH_DATA},
      {five_outputs, "0.5", 200, zorb::lumivex::NOT_ENOUGH_DATA},
      {five_outputs, "0.5", 0, zorb::lumivex::NOT_ENOUGH_DATA},
  };
  for (const auto& c : cases) {
    const Distribution d(c.model, keys(c.threshold));
    std::unique_ptr<DepthLivenessEstimator> estimator(d.create());
    apiException* exception = nullptr;
    EXPECT_EQ(judge(*estimator, c.depth, &exception), c.verdict) << c.threshold << " " << c.depth;
    EXPECT_EQ(exception, nullptr);
    delete exception;
  }
  const Distribution d(five_outputs, keys("0.5"));
  std::unique_ptr<DepthLivenessEstimator> estimator(d.create());
  apiException* exception = nullptr;
  // Depth 600 lies inside the band, so the five-output network does run. The verdict is 0 and the
  // failure is reported through the exception.
  EXPECT_EQ(judge(*estimator, 600, &exception), 0);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x1393e325u);
  delete exception;
}

TEST(DepthLivenessCnnTest, UpperMedianAndNormalisation) {
  std::vector<std::uint16_t> values{400, 100, 300, 200};
  // Sorted, the values are 100, 200, 300, 400. For an even count the upper of the two middle
  // values is taken, which is 300.
  EXPECT_EQ(DepthLivenessEstimatorCNN::upperMedian(values), 300);
  std::vector<std::uint16_t> odd{5, 1, 3};
  EXPECT_EQ(DepthLivenessEstimatorCNN::upperMedian(odd), 3);

  const Distribution d(DepthCnnModel(), keys());
  std::unique_ptr<DepthLivenessEstimator> base(d.create());
  const auto& estimator = dynamic_cast<const DepthLivenessEstimatorCNN&>(*base);
  // Median 600, range 100 (band 550..650 inclusive), target median 500.
  cv::Mat crop = (cv::Mat_<std::uint16_t>(1, 5) << 0, 549, 550, 650, 651);
  // Values inside 550..650 shift by 500 - 600 = -100, so 550 becomes 450. Values outside the band,
  // and zero, become the target median 500.
  const cv::Mat out = estimator.normalizeDepthCrop(crop, 600, 1);
  const float expected[] = {500, 500, 450, 550, 500};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(out.at<float>(0, j), expected[j]) << j;
  EXPECT_EQ(codeOf([&] {
              zorb::lumivex::DepthFrame frame;
              // The frame holds a 32-bit float depth map. Passing it straight to
              // estimateLivenessImpl fails with this code.
              frame.depth = cv::Mat(64, 64, CV_32FC1, cv::Scalar(600));
              frame.depth_unit_in_millimeters = 1;
              frame.depth_map_2_image_scale_x = frame.depth_map_2_image_scale_y = 1;
              const RawSample sample = eyesSample();
              base->estimateLivenessImpl(&sample, frame);
            }),
            0x9a953d65u);
}
