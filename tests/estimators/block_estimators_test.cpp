// The block-backed age-gender (version_3.0) and emotions (version_2.0)
// estimators, running the real blocks on generated constant models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimators/age_gender_estimator_v3.hpp"
#include "estimators/emotions_estimator_v2.hpp"
#include "inference/adapter_onnx.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::AgeGenderEstimator;
using zorb::lumivex::AgeGenderEstimatorV3;
using zorb::lumivex::apiException;
using zorb::lumivex::EmotionsEstimator;
using zorb::lumivex::EmotionsEstimatorV2;
using zorb::lumivex::RawSample;

namespace {

// The generated distribution: <root>/share/processing_block/...; ini files
// go to <root>/conf/estimators so that the data root is <root>/.
std::string root() { return lumivex_test::dataDir() + "/blocks_root/"; }

// These paths are relative to root(). The ini files below name them, so the estimators resolve
// them against the data root root().
const char* kAgeModel = "share/processing_block/age_estimator/light/1.enc";
const char* kGenderModel = "share/processing_block/gender_estimator/light/1.enc";
const char* kEmotionModel = "share/processing_block/emotion_estimator/heavy/1.enc";

// Creates conf/estimators if needed, truncates any file of the same name and writes the OpenCV
// YAML header before body. The failures loop reuses one name, so each iteration overwrites the
// last file.
std::string writeIni(const std::string& name, const std::string& body) {
  std::filesystem::create_directories(root() + "conf/estimators");
  const std::string path = root() + "conf/estimators/" + name;
  std::ofstream(path, std::ios::trunc) << "%YAML:1.0\n---\n" << body;
  return path;
}

// Builds a version_3.0 config: the age model goes under analysisa, the gender model under
// analysisg, and onnx_dir is the test library directory. extra is appended after these keys.
std::string v3Ini(const std::string& name, const std::string& extra = "") {
  return writeIni(name, "age_gender_impl_name: \"version_3.0\"\nanalysisa: \"" + std::string(kAgeModel) +
                            "\"\nanalysisg: \"" + kGenderModel + "\"\nonnx_dir: \"" + lumivex_test::libraryDir() +
                            "\"\n" + extra);
}

cv::FileStorage storage(const std::string& body) {
  // MEMORY makes FileStorage parse the string itself, so no file is written.
  return cv::FileStorage("%YAML:1.0\n---\n" + body, cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

NyxKeyPoints fda21(float cx, float cy) {
  std::vector<cv::Point2f> p;
  // The 21 points span x from cx-15 to cx+15 in steps of 1.5, with y cycling over seven rows from
  // cy-10 to cy-4.
  for (int i = 0; i < 21; ++i) p.emplace_back(cx - 15 + 1.5f * i, cy - 10 + 1.f * (i % 7));
  return nyx::fitter::keyPointsFromFda21(p, {});
}

// The image is a 64 x 64 three-channel square of one grey value. By default the box is a 40 x 40
// unrotated square centred at (32, 32), and the key points share that centre.
RawSample uniformSample(int pixel, cv::RotatedRect box = cv::RotatedRect(cv::Point2f(32, 32), cv::Size2f(40, 40), 0)) {
  RawSample s;
  s._image = imaget::makeImageFromMat(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(pixel)), false, false);
  s._rrect = box;
  s._keypoints = fda21(32, 32);
  return s;
}

}  // namespace

TEST(AgeGenderEstimatorV3Test, BlockConfigurations) {
  // The global ONNX library directory is saved and set to "/recorded/", so cases without onnx_dir
  // show it copied into library_path. It is restored at the end of the test.
  const std::string saved = nyx::cnn::onnxLibraryDirectory();
  nyx::cnn::setOnnxLibraryDirectory("/recorded/");
  const struct {
    std::string body;
    bool gender_cuda, age_cuda, gender_legacy, age_legacy;
    std::string library;
  } cases[] = {
      {"age_use_cuda: \"True\"\ngender_use_cuda: \"1\"\n", false, false, false, false, "/recorded/"},
      {"age_use_cuda: \"true\"\ngender_use_legacy: \"true\"\nonnx_dir: \"/opt/ort/\"\n", false, true, true, false,
       "/opt/ort/"},
  };
  for (const auto& c : cases) {
    // first holds the gender context and second the age context. Each model path is joined onto
    // the data root, so a.onnx becomes /data/a.onnx.
    const auto configs = AgeGenderEstimatorV3::blockConfigurations(
        storage("analysisa: a.onnx\nanalysisg: g.onnx\n" + c.body), "/data/");
    const Context& g = configs.first;
    const Context& a = configs.second;
    EXPECT_EQ(g["model_path"].get<std::string>(), "/data/g.onnx");
    EXPECT_EQ(a["model_path"].get<std::string>(), "/data/a.onnx");
    EXPECT_EQ(g["use_cuda"].get<bool>(), c.gender_cuda) << c.body;
    EXPECT_EQ(a["use_cuda"].get<bool>(), c.age_cuda) << c.body;
    EXPECT_EQ(g["use_legacy"].get<bool>(), c.gender_legacy) << c.body;
    EXPECT_EQ(a["use_legacy"].get<bool>(), c.age_legacy) << c.body;
    EXPECT_EQ(g["ONNXRuntime"]["library_path"].get<std::string>(), c.library);
    EXPECT_EQ(a["ONNXRuntime"]["library_path"].get<std::string>(), c.library);
    EXPECT_FALSE(a.contains("model_version"));
  }
  // With an empty global directory and no onnx_dir, neither context gets an ONNXRuntime section.
  // The check is guarded in case the setter does not leave the directory empty.
  nyx::cnn::setOnnxLibraryDirectory("");
  if (nyx::cnn::onnxLibraryDirectory().empty()) {
    const auto none = AgeGenderEstimatorV3::blockConfigurations(storage("analysisa: a\nanalysisg: g\n"), "/d/");
    EXPECT_FALSE(none.first.contains("ONNXRuntime"));
    EXPECT_FALSE(none.second.contains("ONNXRuntime"));
  }
  nyx::cnn::setOnnxLibraryDirectory(saved);
  // Each body omits one of the two model keys, and both omissions raise the same assertion text
  // and code.
  for (const char* body : {"analysisa: a\n", "analysisg: g\n"})
    EXPECT_EQ(messageOf([&] { AgeGenderEstimatorV3::blockConfigurations(storage(body), "/d/"); }),
              "Assertion '(!path_age.empty() && !path_gender.empty())' failed (error creating AgeGenderEstimator: "
              "params not specified (analysisa, analysisg). Check config ), error code: 0x4ec92c46.")
        << body;
}

TEST(AgeGenderEstimatorV3Test, CropRotationAndClipping) {
  cv::Mat image(60, 80, CV_8UC3, cv::Scalar::all(0));
  // The bar lies only in the left half of the box, so any rotation of the crop changes its pixels.
  image(cv::Rect(20, 10, 20, 40)).setTo(cv::Scalar::all(200));  // a tall bar in the box
  const cv::RotatedRect box(cv::Point2f(30, 30), cv::Size2f(40, 40), 0);
  const struct {
    double roll;
    bool rotated;
  } cases[] = {{19.99, false}, {-19.99, false}, {20.0, true}, {-20.0, true}};
  const cv::Mat upright = AgeGenderEstimatorV3::faceCrop(image, box, 0);
  for (const auto& c : cases) {
    const cv::Mat crop = AgeGenderEstimatorV3::faceCrop(image, box, c.roll);
    EXPECT_EQ(crop.size(), upright.size());
    EXPECT_EQ(cv::norm(crop, upright, cv::NORM_INF) > 0, c.rotated) << c.roll;
  }
  const cv::Mat clipped =
      AgeGenderEstimatorV3::faceCrop(image, cv::RotatedRect(cv::Point2f(75, 30), cv::Size2f(20, 20), 0), 0);
  EXPECT_EQ(clipped.cols, 80 - 65);  // box columns 65..85
  // A box lying wholly outside the image raises an error instead of giving an empty crop.
  EXPECT_EQ(codeOf([&] {
              AgeGenderEstimatorV3::faceCrop(image, cv::RotatedRect(cv::Point2f(300, 30), cv::Size2f(20, 20), 0), 0);
            }),
            0x52e8c0f3u);
  EXPECT_EQ(AgeGenderEstimatorV3::genderOfLabel("FEMALE"), 0);
  EXPECT_EQ(AgeGenderEstimatorV3::genderOfLabel("MALE"), 1);
  // The label match is case-sensitive: only upper-case "FEMALE" and "MALE" are accepted.
  EXPECT_EQ(codeOf([] { AgeGenderEstimatorV3::genderOfLabel("female"); }), 0x1b9d6a42u);
}

TEST(AgeGenderEstimatorV3Test, RealBlocksGiveAgeClassesAndGender) {
  std::unique_ptr<AgeGenderEstimator> estimator(AgeGenderEstimator::create(v3Ini("v3.yml").c_str()));
  // The age model gives 100 x (2 p / 255 - 1) for a uniform pixel p.
  const struct {
    int age;
    std::int32_t age_class;
  } cases[] = {{17, 0}, {18, 1}, {36, 1}, {37, 2}, {54, 2}, {55, 3}, {42, 2}};
  for (const auto& c : cases) {
    // This inverts the model formula, p = (age + 100) * 255 / 200, and rounds. For age 42: 142 *
    // 1.275 = 181.05, so p = 181.
    const int pixel = static_cast<int>(std::lround((c.age + 100) * 1.275));
    const AgeGenderEstimator::AgeGender r = estimator->estimateAgeGender(uniformSample(pixel));
    EXPECT_EQ(r.age_years, static_cast<float>(c.age)) << pixel;
    EXPECT_EQ(r.age, c.age_class) << c.age;
  }
  // The gender score is the mean: below 0.5 is MALE.
  EXPECT_EQ(estimator->estimateAgeGender(uniformSample(0)).gender, 1);
  EXPECT_EQ(estimator->estimateAgeGender(uniformSample(255)).gender, 0);

  // Through the interface form.
  std::int32_t age = -1, gender = -1;
  float years = -1;
  apiException* exception = nullptr;
  RawSample sample = uniformSample(181);
  // The pointer form writes the age class, gender and years through out-parameters. Pixel 181
  // gives 42 years, class 2 and gender 1.
  estimator->estimateAgeGender(&sample, &age, &gender, &years, &exception);
  ASSERT_EQ(exception, nullptr);
  EXPECT_EQ(years, 42.f);
  EXPECT_EQ(age, 2);
  EXPECT_EQ(gender, 1);

  const std::string missing = writeIni("v3_missing.yml", "age_gender_impl_name: \"version_3.0\"\nanalysisa: \"" +
                                                             std::string(kAgeModel) +
                                                             "\"\nanalysisg: \"share/none.enc\"\n");
  // The gender model path does not exist, so creation must throw.
  EXPECT_NE(messageOf([&] { AgeGenderEstimator::create(missing.c_str()); }), "<no throw>");
}

TEST(EmotionsEstimatorV2Test, BlockOrderCapacityAndLabels) {
  const std::string ini =
      writeIni("emotions_v2.yml", "emotion_impl_name: \"version_2.0\"\nanalysis: \"" + std::string(kEmotionModel) +
                                      "\"\nonnx_dir: \"" + lumivex_test::libraryDir() + "\"\n");
  std::unique_ptr<EmotionsEstimator> estimator(EmotionsEstimator::create(ini.c_str()));
  for (int pixel : {40, 250}) {
    const EmotionsEstimator::Emotions r = estimator->estimateEmotions(uniformSample(pixel));
    // The same seven ids in the same order are expected for both pixel values, and the confidences
    // must sum to 1.
    ASSERT_EQ(r.count, 7);
    const std::int32_t ids[7] = {2, 4, 5, 1, 0, 6, 3};
    float sum = 0;
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(r.emotion[i], ids[i]) << i;
      sum += r.confidence[i];
    }
    EXPECT_NEAR(sum, 1.f, 1e-5);
  }
  RawSample no_eyes = uniformSample(40);
  no_eyes._keypoints = NyxKeyPoints();
  // Without key points the estimator fails with this code instead of cropping.
  EXPECT_EQ(codeOf([&] { estimator->estimateEmotions(no_eyes); }), 0x229242c5u);

  auto entries = [](const std::vector<std::string>& labels) {
    Context array;
    array.reserve(0);
    for (const std::string& label : labels) {
      Context e;
      e["emotion"] = label;
      e["confidence"] = 0.125;
      array.push_back(e);
    }
    return array;
  };
  // An empty array gives a count of 0. Eight entries overflow the result's capacity, and an
  // unknown label throws std::out_of_range.
  EXPECT_EQ(EmotionsEstimatorV2::emotionsOf(entries({})).count, 0);
  const std::vector<std::string> eight(8, "SAD");
  EXPECT_EQ(messageOf([&] { EmotionsEstimatorV2::emotionsOf(entries(eight)); }),
            "Assertion 'to_return.count < to_return.max_count' failed, error code: 0x757e4367.");
  EXPECT_THROW(EmotionsEstimatorV2::emotionsOf(entries({"CONFUSED"})), std::out_of_range);

  const struct {
    std::string body;
    std::uint32_t code;
  } failures[] = {{"emotion_impl_name: \"version_2.0\"\n", 0x4e4ce806},
                  {"emotion_impl_name: \"version_2.0\"\nanalysis: \"share/none.enc\"\n", 0x8c654468}};
  for (const auto& f : failures) {
    const std::string path = writeIni("emotions_v2_fail.yml", f.body);
    EXPECT_EQ(codeOf([&] { EmotionsEstimator::create(path.c_str()); }), f.code) << f.body;
  }
}
