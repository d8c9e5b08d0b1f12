/*
 * Tests the IR liveness model and the estimator that wraps it, using enciphered constant-score
 * networks written to a temporary directory and a scripted fitter. The model tests cover load
 * failures, call order and how the score compares with the class threshold. The estimator is built
 * from a YAML file whose three thresholds are replaced by the Keys overrides. The estimator tests
 * then check its configuration checks and how it fits the IR frame. They also check that agreement
 * between the IR fit and the colour key points decides whether the model's verdict comes back.
 */
#include "estimators/ir_liveness_estimator_cnn.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "estimators/ir_liveness_model.hpp"
#include "fitters/cnn_fitter_base.hpp"
#include "inference/model_keys.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/overridable_config.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::IRLivenessModel;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::IRLivenessEstimator;
using zorb::lumivex::IRLivenessEstimatorCNN;
using zorb::lumivex::RawSample;

namespace {

// An IR model whose network scores every input `score`.
std::string writeIrModel(const std::string& dir, float score, lumivex_test::netfile::Shape input = {3, 112, 112}) {
  // Each call overwrites the same file, so a model must be loaded before the next write.
  const std::string path = dir + "/ir.enc";
  lumivex_test::fittermodels::writeEnciphered(
      path, lumivex_test::fittermodels::constantNetwork(input, {score}),
      nyx::inference::modelKey(nyx::inference::ModelKeyId::IR_LIVENESS_MODEL), 128);
  return path;
}

// 21 points of a face around (100, 100), shifted by (dx, dy) and stretched.
std::vector<cv::Point2f> facePoints(float dx = 0, float dy = 0, float stretch = 1) {
  // x spans 60 × stretch around 100 + dx in steps of 3 × stretch. y cycles through seven rows from
  // 80 + dy to 92 + dy.
  std::vector<cv::Point2f> p;
  for (int i = 0; i < 21; ++i)
    p.emplace_back(100 + dx + stretch * (-30 + 3.0f * i), 100 + dy + (-20 + 2.0f * (i % 7)));
  return p;
}

NyxKeyPoints fda(const std::vector<cv::Point2f>& points) {
  // Every point gets confidence 1.
  return nyx::fitter::keyPointsFromFda21(points, std::vector<float>(points.size(), 1.0f));
}

// The pixels are random; only the key points and the 100 × 100 rectangle centred at (100, 100)
// carry meaning.
RawSample colourSample(const NyxKeyPoints& kp) {
  cv::Mat image(200, 200, CV_8UC3);
  cv::randu(image, 0, 255);
  RawSample s;
  s._image = imaget::makeImageFromMat(image, false, false);
  s._keypoints = kp;
  s._rrect = cv::RotatedRect({100, 100}, {100, 100}, 0);
  return s;
}

// A fitter that answers every fit with the given points.
class ScriptedFitter : public nyx::fitter::IFitter {
 public:
  explicit ScriptedFitter(std::vector<cv::Point2f> points) : points_(std::move(points)) {}
  // Every fit returns the scripted points inside the rectangle it was given.
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect rect, float) override { return shape(rect); }
  cv::Ptr<nyx::fitter::IShape> fitWithParams(imaget::ImagePtr image, cv::RotatedRect rect, NyxKeyPoints kp,
                                             float) override {
    // Records what the estimator handed to the fitter so the tests can check the IR preprocessing.
    ++fits;
    image_type = image->getOriginal().type();
    max_value = 0;
    cv::minMaxLoc(image->getOriginal(), nullptr, &max_value);
    width = rect.size.width;
    prior_empty = kp.empty();
    return shape(rect);
  }
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float) override {
    return shape({});
  }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override { return nullptr; }
  std::int32_t fitterId() const override { return 0; }

  // Call count, plus the last call's image type, brightest pixel, rectangle width and whether the
  // prior key points were empty.
  int fits = 0;
  int image_type = -1;
  double max_value = 0;
  float width = 0;
  bool prior_empty = false;

 private:
  cv::Ptr<nyx::fitter::IShape> shape(const cv::RotatedRect& rect) const {
    return cv::makePtr<nyx::fitter::CNNFitterBase::Shape>(rect, points_, nyx::fitter::Pose{},
                                                          std::vector<float>(21, 1.0f), cv::Vec3f(0, -1, 0),
                                                          cv::Vec3f(0, 0, 1), 0, 1.0f);
  }
  std::vector<cv::Point2f> points_;
};

struct Keys {
  // Overrides passed to OverridableConfig. They replace the 1s written in the YAML file, which is
  // why setting one to 0 below trips a check.
  std::vector<const char*> names{"avg_kps_dist_threshold", "max_kps_dist_threshold", "class_threshold"};
  std::vector<double> values{0.05, 0.1, 0.5};
};

std::unique_ptr<IRLivenessEstimatorCNN> estimatorWith(const std::string& root, cv::Ptr<nyx::fitter::IFitter> fitter,
                                                      const Keys& keys = Keys()) {
  const std::string ini = root + "/ir.yml";
  // model_path names the ir.enc that writeIrModel puts in root, the directory passed as the second
  // constructor argument.
  std::ofstream(ini) << "%YAML:1.0\n---\nmodel_path: ir.enc\nir_liveness_impl: ir_liveness_model\nfda_file: fda.bin\n"
                        "avg_kps_dist_threshold: 1\nmax_kps_dist_threshold: 1\nclass_threshold: 1\n";
  cv::FileStorage storage(ini, cv::FileStorage::READ);
  const nyx::utils::OverridableConfig config(&storage, 3, keys.names.data(), keys.values.data());
  return std::make_unique<IRLivenessEstimatorCNN>(config, root + "/", false, fitter);
}

}  // namespace

TEST(IRLivenessModelTest, PrepareAndEstimate) {
  const std::string dir = lumivex_test::makeTempDir();
  const cv::Mat ir(200, 200, CV_8UC1, cv::Scalar(80));
  const cv::Mat colour(200, 200, CV_8UC3, cv::Scalar(1, 2, 3));
  const NyxKeyPoints kp = fda(facePoints());
  // A score equal to the threshold gives verdict 1, and only the next float above it gives 2, so
  // the comparison is strict.
  const struct {
    float score;
    float threshold;
    std::int32_t verdict;
  } cases[] = {{0.5f, 0.5f, 1}, {std::nextafter(0.5f, 1.0f), 0.5f, 2}, {0.1f, 0.5f, 1}};
  for (const auto& c : cases) {
    IRLivenessModel model(writeIrModel(dir, c.score), "ir_liveness_model", nyx::utils::InferenceSettings(),
                          c.threshold);
    // Calling estimate before any prepareInput fails with its own code.
    EXPECT_EQ(codeOf([&] { model.estimate(); }), 0x94e2f540u);
    // Passing the colour image as the first argument is refused.
    EXPECT_EQ(codeOf([&] { model.prepareInput(colour, kp, colour, kp); }), 0x054b4cffu);
    model.prepareInput(ir, kp, colour, kp);
    EXPECT_EQ(model.estimate(), c.verdict) << c.score;
  }
  // A NaN score is reported as an error rather than mapped to a verdict.
  IRLivenessModel nan_model(writeIrModel(dir, NAN), "ir_liveness_model", nyx::utils::InferenceSettings(), 0.5f);
  nan_model.prepareInput(ir, kp, colour, kp);
  EXPECT_EQ(codeOf([&] { nan_model.estimate(); }), 0x4a7d2e19u);
}

TEST(IRLivenessModelTest, LoadChecks) {
  const std::string dir = lumivex_test::makeTempDir();
  const nyx::utils::InferenceSettings settings;
  // The implementation name is refused although the file is also missing, so the name is checked
  // first.
  EXPECT_EQ(messageOf([&] { IRLivenessModel(dir + "/none.enc", "liveness_x", settings, 0.5f); }),
            "Assertion failed, error code: 0x6cd229d5.");
  const std::string missing = messageOf([&] { IRLivenessModel(dir + "/none.enc", "ir_liveness_model", settings, 0.5f); });
  EXPECT_NE(missing.find(dir + "/none.enc. System error description: No such file or directory"), std::string::npos);
  EXPECT_NE(missing.find("Error code: 0xb809c619."), std::string::npos);
  // A network whose input is 64 × 64 is refused at load time.
  const std::string small = writeIrModel(dir, 0.5f, {3, 64, 64});
  EXPECT_EQ(codeOf([&] { IRLivenessModel(small, "ir_liveness_model", settings, 0.5f); }), 0x2b95d6c3u);
}

TEST(IRLivenessEstimatorTest, ConfigurationChecks) {
  const std::string root = lumivex_test::makeTempDir();
  writeIrModel(root, 0.2f);
  const auto fitter = cv::makePtr<ScriptedFitter>(facePoints());
  const struct {
    int key;
    double value;
    std::uint32_t code;
  } cases[] = {{0, 0, 0x54f3adb9}, {1, 0, 0x54f3adb9}, {2, -1, 0x9a81c350}};
  for (const auto& c : cases) {
    Keys keys;
    keys.values[c.key] = c.value;
    EXPECT_EQ(codeOf([&] { estimatorWith(root, fitter, keys); }), c.code) << keys.names[c.key];
  }
  Keys keys;
  keys.values[1] = 0;
  EXPECT_EQ(messageOf([&] { estimatorWith(root, fitter, keys); }),
            "Assertion 'max_kps_dist_threshold > 0' failed (error creating IRLivenessEstimator: max_kps_dist_threshold "
            "must be a greater then 0 ), error code: 0x54f3adb9.");
}

TEST(IRLivenessEstimatorTest, LandmarkAgreementGatesTheModel) {
  const std::string root = lumivex_test::makeTempDir();
  writeIrModel(root, 0.7f);  // above the class threshold 0.5: FAKE
  const struct {
    std::vector<cv::Point2f> fitted;
    std::int32_t verdict;
  } cases[] = {
      {facePoints(15, -7), zorb::lumivex::FAKE},               // same shape, moved: distances 0
      {facePoints(0, 0, 1.5f), zorb::lumivex::NOT_ENOUGH_DATA},  // another shape
  };
  for (const auto& c : cases) {
    const auto fitter = cv::makePtr<ScriptedFitter>(c.fitted);
    const auto estimator = estimatorWith(root, fitter);
    // The colour key points are always the unshifted face; the IR fit comes from the scripted
    // fitter.
    const RawSample sample = colourSample(fda(facePoints()));
    // A 16-bit IR frame that holds 1000 everywhere.
    cv::Mat ir16(200, 200, CV_16UC1, cv::Scalar(1000));
    EXPECT_EQ(estimator->estimateLivenessImpl(&sample, ir16), c.verdict);
    // The IR frame is fitted once, as 8-bit single-channel data. The fit uses a rectangle 110
    // wide, not the sample's 100, and gets no prior key points.
    EXPECT_EQ(fitter->fits, 1);
    EXPECT_EQ(fitter->image_type, CV_8UC1);
    EXPECT_EQ(fitter->max_value, 255);  // saturated to 8 bits
    EXPECT_FLOAT_EQ(fitter->width, 110);
    EXPECT_TRUE(fitter->prior_empty);
  }
}

TEST(IRLivenessEstimatorTest, NonFdaSampleIsRefused) {
  const std::string root = lumivex_test::makeTempDir();
  writeIrModel(root, 0.7f);
  const auto estimator = estimatorWith(root, cv::makePtr<ScriptedFitter>(facePoints()));
  // Eye features are marked on points 36 and 45. The set is still refused because it does not hold
  // 21 points.
  NyxKeyPoints kp68;
  kp68.points_source = NyxKeyPoints::PS_LBF68;
  std::vector<NyxKeyPoints::Point> points(68);
  for (int i = 0; i < 68; ++i) {
    points[i].x = 50 + i;
    points[i].y = 80 + (i % 9);
  }
  points[36].feature = NyxKeyPoints::FF_LEFT_EYE;
  points[45].feature = NyxKeyPoints::FF_RIGHT_EYE;
  kp68.setPoints(points);
  const RawSample sample = colourSample(kp68);
  EXPECT_EQ(messageOf([&] { estimator->estimateLivenessImpl(&sample, cv::Mat(200, 200, CV_8UC1, cv::Scalar(9))); }),
            "Assertion 'rgb_keypoints.size() == 21' failed (IRLivenessEstimator only supports fda fitter ), error "
            "code: 0x405f8249.");
}
