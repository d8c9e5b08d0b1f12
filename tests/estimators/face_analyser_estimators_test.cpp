// The CNN face analysers and the estimators built on them (age-gender V1 and
// V2, emotions V1), run on generated constant-output networks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "estimators/age_gender_estimator.hpp"
#include "estimators/age_gender_v2.hpp"
#include "estimators/emotions_estimator.hpp"
#include "estimators/face_analyser.hpp"
#include "inference/model_keys.hpp"
#include "support/test_paths.hpp"
#include "support/error_capture.hpp"
#include "support/face_analyser_writer.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/network_file_writer.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::AgeGenderEstimator;
using zorb::lumivex::apiException;
using zorb::lumivex::EmotionsEstimator;
using zorb::lumivex::RawSample;
namespace nf = lumivex_test::netfile;

namespace {

using lumivex_test::analysers::analyserFile;
using lumivex_test::analysers::emotionFile;
using lumivex_test::analysers::geometry;
using lumivex_test::analysers::Geometry;
using lumivex_test::analysers::kAge;
using lumivex_test::analysers::kGender;

// Builds a network with the given input shape whose outputs are always the listed values.
std::string constantNet(nf::Shape input, const std::vector<float>& outputs) {
  return lumivex_test::fittermodels::constantNetwork(input, outputs);
}

// A distribution folder: <root>/conf/est/<ini> with models under <root>/models.
struct Distribution {
  std::string root;
  // Each name gets its own root, so tests do not share models or ini files.
  explicit Distribution(const std::string& name) : root(lumivex_test::makeTempDir() + "/face_analysers_" + name + "/") {
    std::filesystem::create_directories(root + "conf/est");
    std::filesystem::create_directories(root + "models");
  }
  std::string model(const std::string& name, const std::string& bytes) const {
    nf::writeFile(root + "models/" + name, bytes);
    // The returned path is relative to root and goes into ini bodies. The factory resolves it from
    // the ini's folder two levels up, as the conf/est/../../models path in the V2 error message
    // shows.
    return "models/" + name;
  }
  std::string ini(const std::string& body) const {
    // Every call overwrites the same est.yml and returns its path.
    const std::string path = root + "conf/est/est.yml";
    std::ofstream(path) << "%YAML:1.0\n---\n" << body;
    return path;
  }
};

template <class A>
std::string loadMessage(const std::string& bytes) {
  const std::string path = lumivex_test::makeTempDir() + "/face_analyser_load.bin";
  nf::writeFile(path, bytes);
  std::ifstream file(path, std::ios::binary);
  A analyser;
  return messageOf([&] { analyser.load(file); });
}

NyxKeyPoints fda21(float cx, float cy) {
  std::vector<cv::Point2f> p;
  // 21 points spaced 1.5 px apart across 30 px around (cx, cy), with rows cycling through seven
  // offsets.
  for (int i = 0; i < 21; ++i) p.emplace_back(cx - 15 + 1.5f * i, cy - 10 + 1.f * (i % 7));
  return nyx::fitter::keyPointsFromFda21(p, {});
}

RawSample sample(bool colour = false) {
  // Random pixels, grey by default or 3-channel when colour is set, with landmarks and a 40 x 40
  // face box centred on the 64 x 64 image.
  cv::Mat m(64, 64, colour ? CV_8UC3 : CV_8UC1);
  cv::randu(m, 0, 255);
  bool too_small = true;
  return RawSample(imaget::makeImageFromMat(m, false, false), fda21(32, 32),
                   cv::RotatedRect(cv::Point2f(32, 32), cv::Size2f(40, 40), 0), 1, 0, too_small, NyxKeyPoints(), 0,
                   0, 0, 0.9f, 0.9f);
}

// A sample with an image and no landmarks.
RawSample withoutLandmarks() {
  RawSample s;
  s._image = sample()._image;
  return s;
}

bool endsWith(const std::string& text, const std::string& end) {
  // The size check comes first because the offset size() - end.size() is unsigned and would wrap
  // if end were longer.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void writeAgeModel(const std::string& path, nf::Shape input, float age) {
  // Age V2 models are enciphered with the AGE_MODEL_SECOND key of length kModelKeyLength.
  lumivex_test::fittermodels::writeEnciphered(
      path, constantNet(input, {age}), nyx::inference::modelKey(nyx::inference::ModelKeyId::AGE_MODEL_SECOND),
      nyx::inference::kModelKeyLength);
}

}  // namespace

TEST(FaceAnalyserTest, LoadChecksInOrder) {
  // Each case below breaks one part of an otherwise valid analyser file and expects the exact
  // assertion it trips.
  Geometry level;
  // Eyes one row apart break the rule that both input eyes share y.
  level.ly = 40;
  level.ry = 41;
  Geometry left_out;
  // A left-eye x of 0 fails the strict check x > 0.
  left_out.lx = 0;
  // Dropping the last two bytes must make loading fail, whatever the message.
  std::string truncated = analyserFile(kAge, {30});
  truncated.resize(truncated.size() - 2);
  // The second case is written by hand: an age type followed by the gender second code 0x64fa4789,
  // which the type-and-code check refuses.
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {analyserFile(0x12345678, {30}), "Error 'wrong cnn type', error code: 0x00000000."},
      {nf::i32(static_cast<std::int32_t>(kAge)) + geometry(Geometry()) + nf::i32(0x64fa4789) +
           constantNet({1, 32, 32}, {1}) + nf::i32(0x4b70625b),
       "Assertion '(_cnn_type == GENDER_CNN && code_2 == 0x64fa4789) || (_cnn_type == AGE_CNN && code_2 == "
       "0xe7b7bb91)' failed, error code: 0x00000000."},
      {analyserFile(kGender, {0, 0}, 0.5f, level, {1, 32, 32}),
       "Assertion '_input_left_eye.y == _input_right_eye.y' failed, error code: 0x00000000."},
      {analyserFile(kGender, {0, 0}, 0.5f, left_out, {1, 32, 32}),
       "Assertion '_input_left_eye.x > 0' failed, error code: 0x00000000."},
      {analyserFile(kAge, {30}, 0, Geometry(), {1, 31, 32}),
       "Assertion '_cnn->input_size().rows == _input_size.height' failed, error code: 0x00000000."},
      {analyserFile(kAge, {30}, 0, Geometry(), {3, 32, 32}),
       "Assertion '_cnn->input_size().channels == 1' failed, error code: 0x00000000."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loadMessage<nyx::analysis::FaceAnalyser_CNN>(c.bytes), c.message) << c.message;
  EXPECT_EQ(loadMessage<nyx::analysis::FaceAnalyser_CNN>(analyserFile(kAge, {30})), "<no throw>");
  EXPECT_NE(loadMessage<nyx::analysis::FaceAnalyser_CNN>(truncated), "<no throw>");
  // An age analyser file fails the emotion analyser's leading-code check.
  EXPECT_EQ(loadMessage<nyx::analysis::FaceEmotionAnalyser_CNN>(analyserFile(kAge, {30})),
            "Assertion 'nyx::utils::binaryio::loadIntBin(file) == 0xac9413a9' failed, error code: 0x00000000.");
  nyx::analysis::FaceAnalyser_CNN analyser;
  // The batch form throws for FaceAnalyser_CNN even on empty input.
  EXPECT_EQ(messageOf([&] { analyser.analyseBatch({}, {}); }), "Error 'not implemented', error code: 0x00000000.");
}

TEST(FaceAnalyserTest, GenderDecisionAndStableSoftmax) {
  // (o0, o1, threshold) -> gender; p(0, 0) is exactly 0.5.
  const struct {
    float o0, o1, threshold;
    std::int32_t gender;
  } cases[] = {{0, 0, 0.5f, 0}, {0, 0, 0.49f, 1}, {200, 0, 0.9f, 1}, {0, 200, 0.1f, 0}};
  const RawSample s = sample();
  for (const auto& c : cases) {
    const std::string path = lumivex_test::makeTempDir() + "/face_analyser_gender.bin";
    nf::writeFile(path, analyserFile(kGender, {c.o0, c.o1}, c.threshold));
    std::ifstream file(path, std::ios::binary);
    // A fresh analyser per case loads the rewritten file.
    nyx::analysis::FaceAnalyser_CNN analyser;
    analyser.load(file);
    const nyx::analysis::AnalysisData d = analyser.analyse(s.image(), s.keypoints());
    EXPECT_TRUE(d.gender_data.gender_determined);
    EXPECT_FALSE(d.age_data.age_determined);
    EXPECT_EQ(d.gender_data.gender, c.gender) << c.o0 << " " << c.o1 << " " << c.threshold;
  }
  // exp(100) is about 2.7e43, above the float maximum of about 3.4e38, so a direct softmax would
  // overflow. Here the winner comes out as exactly 1 and the others are still numbers.
  const std::vector<float> p = nyx::analysis::stableSoftmax({100, 0, 0, 0});
  EXPECT_EQ(p[0], 1.f);
  EXPECT_FALSE(std::isnan(p[1]));
  // Equal logits split exactly into quarters.
  EXPECT_EQ(nyx::analysis::stableSoftmax({3, 3, 3, 3}), std::vector<float>(4, 0.25f));
}

TEST(FaceAnalyserTest, EmotionAnalyseNeedsAClearWinner) {
  const RawSample s = sample();
  // Logits of probabilities 0.5, 0.25, 0.15, 0.10 and 0.51, 0.25, 0.14, 0.10.
  const struct {
    std::vector<float> p;
    bool determined;
  } cases[] = {{{0.5f, 0.25f, 0.15f, 0.10f}, false}, {{0.10f, 0.25f, 0.14f, 0.51f}, true}};
  for (const auto& c : cases) {
    std::vector<float> logits;
    // The logs of probabilities that sum to 1 are logits whose softmax gives those probabilities
    // back.
    for (float v : c.p) logits.push_back(std::log(v));
    const std::string path = lumivex_test::makeTempDir() + "/face_analyser_emotion.bin";
    nf::writeFile(path, emotionFile(logits));
    std::ifstream file(path, std::ios::binary);
    nyx::analysis::FaceEmotionAnalyser_CNN analyser;
    analyser.load(file);
    const nyx::analysis::AnalysisData d = analyser.analyse(s.image(), s.keypoints());
    EXPECT_EQ(d.emotion_data.emotion_determined, c.determined);
    if (c.determined) {
      EXPECT_EQ(d.emotion_data.emotion, 5);
    }
  }
}

TEST(AgeGenderEstimatorV1Test, AgeClassesGenderAndSwappedFiles) {
  Distribution d("v1");
  // Gender logits (2, 0) give the first output about 0.88, above 0.5, so every case expects gender
  // 1.
  const std::string gender = d.model("gender.bin", analyserFile(kGender, {2, 0}, 0.5f));
  const struct {
    float years;
    std::int32_t age;
  } cases[] = {{17.99f, 0}, {18.f, 1}, {37.f, 2}, {55.f, 3}};
  const RawSample s = sample();
  for (const auto& c : cases) {
    // The age file and the ini are rewritten per case, so each created estimator reads that case's
    // years.
    const std::string age = d.model("age.bin", analyserFile(kAge, {c.years}));
    const std::string ini =
        d.ini("age_gender_impl_name: the_one\nanalysisa: \"" + age + "\"\nanalysisg: \"" + gender + "\"\n");
    std::unique_ptr<AgeGenderEstimator> e(AgeGenderEstimator::create(ini.c_str()));
    const AgeGenderEstimator::AgeGender r = e->estimateAgeGender(s);
    EXPECT_EQ(r.age, c.age) << c.years;
    // The raw model output comes back unchanged as age_years.
    EXPECT_EQ(r.age_years, c.years);
    EXPECT_EQ(r.gender, 1);
  }
  const std::string age = d.model("age.bin", analyserFile(kAge, {30}));
  // Swapped files still load; the mix-up only shows when estimating, because the age analyser then
  // reports no age.
  std::unique_ptr<AgeGenderEstimator> swapped(AgeGenderEstimator::create(
      d.ini("age_gender_impl_name: the_one\nanalysisa: \"" + gender + "\"\nanalysisg: \"" + age + "\"\n").c_str()));
  EXPECT_EQ(messageOf([&] { swapped->estimateAgeGender(s); }),
            "Assertion 'age_data.age_determined' failed, error code: 0x99964903.");
  std::unique_ptr<AgeGenderEstimator> two_ages(AgeGenderEstimator::create(
      d.ini("age_gender_impl_name: the_one\nanalysisa: \"" + age + "\"\nanalysisg: \"" + age + "\"\n").c_str()));
  EXPECT_EQ(messageOf([&] { two_ages->estimateAgeGender(s); }),
            "Assertion 'gender_data.gender_determined' failed, error code: 0xe13bb229.");

  // Sample without landmarks through the interface form: outputs untouched.
  std::int32_t out_age = -7, out_gender = -7;
  float out_years = -7;
  apiException* exception = nullptr;
  RawSample empty = withoutLandmarks();
  // With no landmarks, the interface form reports the error through exception and leaves the
  // outputs at their -7 sentinels.
  swapped->estimateAgeGender(&empty, &out_age, &out_gender, &out_years, &exception);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x229242c5u);
  delete exception;
  EXPECT_EQ(out_age, -7);
}

TEST(AgeGenderEstimatorV1Test, ConstructionFailures) {
  Distribution d("v1_fail");
  const std::string age = d.model("age.bin", analyserFile(kAge, {30}));
  // A missing key and a missing file each have their own message and code, and the key name
  // appears inside the message text.
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"analysisa: \"" + age + "\"\n",
       "Assertion '!path.empty()' failed (error creating AgeGenderEstimator: analysisganalysis not specified. Check "
       "config ), error code: 0x76a64f29."},
      {"analysisa: \"" + age + "\"\nanalysisg: \"models/none.bin\"\n",
       "Assertion 'file.is_open() && file.good()' failed (error creating AgeGenderEstimator: analysisganalysis file "
       "not opened.System error description: No such file or directory ), error code: 0xa9aa892b."},
  };
  for (const auto& c : cases) {
    const std::string ini = d.ini("age_gender_impl_name: the_one\n" + c.body);
    EXPECT_EQ(messageOf([&] { AgeGenderEstimator::create(ini.c_str()); }), c.message);
  }
}

TEST(AgeGenderEstimatorV2Test, AgeModelReadsTheCropAndRefusesOtherInputs) {
  Distribution d("v2");
  // Gender logits (0, 2) give the first output about 0.12, below 0.5, so every result expects
  // gender 0.
  const std::string gender = d.model("gender.bin", analyserFile(kGender, {0, 2}, 0.5f));
  writeAgeModel(d.root + "models/age2.bin", {3, 112, 112}, 42.f);
  const std::string ini = d.ini("age_gender_impl_name: the_two\nanalysisa: models/age2.bin\nanalysisg: \"" + gender +
                                "\"\nage_second_impl: age_model_second\n");
  std::unique_ptr<AgeGenderEstimator> e(AgeGenderEstimator::create(ini.c_str()));
  // Grey and colour samples give the same result: 42 years, in class 2.
  for (bool colour : {false, true}) {
    const AgeGenderEstimator::AgeGender r = e->estimateAgeGender(sample(colour));
    EXPECT_EQ(r.age_years, 42.f);
    EXPECT_EQ(r.age, 2);
    EXPECT_EQ(r.gender, 0);
  }

  writeAgeModel(d.root + "models/age2.bin", {3, 120, 120}, 42.f);
  std::unique_ptr<AgeGenderEstimator> wide(AgeGenderEstimator::create(ini.c_str()));
  // A 120 x 120 model is accepted at creation and refused only when estimating.
  EXPECT_EQ(codeOf([&] { wide->estimateAgeGender(sample()); }), 0x5b1e7c42u);
  writeAgeModel(d.root + "models/age2.bin", {3, 112, 112}, std::numeric_limits<float>::quiet_NaN());
  std::unique_ptr<AgeGenderEstimator> nan(AgeGenderEstimator::create(ini.c_str()));
  // A NaN age output is refused rather than returned.
  EXPECT_EQ(codeOf([&] { nan->estimateAgeGender(sample()); }), 0x7f3ac2d1u);

  const std::string wrong = d.ini("age_gender_impl_name: the_two\nanalysisa: models/age2.bin\nanalysisg: \"" +
                                  gender + "\"\nage_second_impl: age_model_first\n");
  // Naming age_model_first instead fails creation.
  EXPECT_EQ(messageOf([&] { AgeGenderEstimator::create(wrong.c_str()); }), "Assertion failed, error code: 0x9fe076b.");
  const std::string missing = d.ini("age_gender_impl_name: the_two\nanalysisa: models/age2.bin\nanalysisg: \"" +
                                    gender + "\"\n");
  // Leaving out age_second_impl fails creation with a different code.
  EXPECT_EQ(codeOf([&] { AgeGenderEstimator::create(missing.c_str()); }), 0x4ec92c46u);
  const std::string no_gender = d.ini(
      "age_gender_impl_name: the_two\nanalysisa: models/age2.bin\nanalysisg: models/none.bin\nage_second_impl: "
      "age_model_second\n");
  // A missing gender file is reported with its full resolved path.
  EXPECT_EQ(messageOf([&] { AgeGenderEstimator::create(no_gender.c_str()); }),
            "Assertion 'file_gender.is_open() && file_gender.good()' failed (An error occurred while opening the "
            "file: " +
                d.root + "conf/est/../../models/none.bin. System error description: No such file or directory. "
                         "\"\") Error code: 0xe83d578b.");
  const std::string no_age = d.ini("age_gender_impl_name: the_two\nanalysisa: models/none.bin\nanalysisg: \"" +
                                   gender + "\"\nage_second_impl: age_model_second\n");
  // A missing age file fails with a bare assertion and its own code.
  EXPECT_EQ(messageOf([&] { AgeGenderEstimator::create(no_age.c_str()); }), "Assertion failed, error code: 0xe21001ba.");
}

TEST(EmotionsEstimatorV1Test, WritesPairsFromTheHighestConfidence) {
  Distribution d("emotions");
  struct Case {
    std::vector<float> logits;
    std::vector<std::int32_t> ids;
    std::vector<float> confidences;
  };
  // ids give the expected order of the written pairs. Equal probabilities still come out as 3, 2,
  // 0, 1. A logit of 100 on output 0 puts id 1 first with confidence 1. Two logits of 1000 share
  // 0.5 each without overflow.
  const Case cases[] = {
      {{0, 0, 0, 0}, {3, 2, 0, 1}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {{100, 0, 0, 0}, {1, 3, 2, 0}, {1.f, 0.f, 0.f, 0.f}},
      {{0, 0, 1000, 1000}, {3, 2, 0, 1}, {0.5f, 0.5f, 0.f, 0.f}},
  };
  for (const auto& c : cases) {
    // Each case rewrites the model and builds a new estimator from it.
    d.model("emotions.bin", emotionFile(c.logits));
    std::unique_ptr<EmotionsEstimator> e(
        EmotionsEstimator::create(d.ini("emotion_impl_name: the_one\nanalysis: models/emotions.bin\n").c_str()));
    struct Bytes : zorb::stl_wraps::WrapOStream {
      void write(const char* data, std::size_t size) override { bytes.append(data, size); }
      std::string bytes;
    } stream;
    RawSample s = sample();
    apiException* exception = nullptr;
    ASSERT_EQ(e->estimateEmotions(&s, stream, &exception), 4);
    ASSERT_EQ(exception, nullptr);
    // Four pairs of 8 bytes.
    ASSERT_EQ(stream.bytes.size(), 32u);
    for (int i = 0; i < 4; ++i) {
      std::int32_t id;
      float confidence;
      std::memcpy(&id, stream.bytes.data() + 8 * i, 4);
      std::memcpy(&confidence, stream.bytes.data() + 8 * i + 4, 4);
      EXPECT_EQ(id, c.ids[i]) << i;
      EXPECT_NEAR(confidence, c.confidences[i], 1e-6) << i;
    }
    RawSample empty = withoutLandmarks();
    stream.bytes.clear();
    EXPECT_EQ(e->estimateEmotions(&empty, stream, &exception), 0);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->code, 0x229242c5u);
    // The message ends with the wrap code and version suffix that the interface form appends.
    EXPECT_TRUE(endsWith(exception->message, " wrap code: 0x6e9b43c0. sdk version: 3.26.0."));
    delete exception;
    EXPECT_TRUE(stream.bytes.empty());
  }

  // Five outputs load, but estimation then fails the four-output check.
  d.model("emotions.bin", emotionFile({0, 0, 0, 0, 0}));
  std::unique_ptr<EmotionsEstimator> five(
      EmotionsEstimator::create(d.ini("emotion_impl_name: the_one\nanalysis: models/emotions.bin\n").c_str()));
  EXPECT_EQ(messageOf([&] { five->estimateEmotions(sample()); }),
            "Assertion 'result.size() == 4' failed, error code: 0x00000000.");
  const struct {
    std::string body;
    std::uint32_t code;
  } failures[] = {{"emotion_impl_name: the_one\n", 0x4e4ce806},
                  {"emotion_impl_name: the_one\nanalysis: models/none.bin\n", 0x8c654468}};
  for (const auto& f : failures) {
    const std::string ini = d.ini(f.body);
    EXPECT_EQ(codeOf([&] { EmotionsEstimator::create(ini.c_str()); }), f.code) << f.body;
  }
}
