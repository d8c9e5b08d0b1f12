#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/program_run.hpp"
#include "support/test_paths.hpp"

namespace fs = std::filesystem;

namespace {

using ToolRun = lumivex_test::ProgramRun;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs lumivex_detect (through the cross-compiling emulator, if any) with the
// given arguments, without LUMIVEX_DATA_ROOT unless `env_extra` sets it.
ToolRun detect(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {}) {
  std::vector<std::string> words = lumivex_test::commandWords(LUMIVEX_DETECT_EMULATOR);
  words.push_back(LUMIVEX_DETECT_PATH);
  words.insert(words.end(), args.begin(), args.end());
  return lumivex_test::runProgram(words, env_extra, {"LUMIVEX_DATA_ROOT"});
}

// A distribution for the tool: conf/lumivex and the real BLF models' share/.
class LumivexDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = lumivex_test::dataDir() + "/blf_real";
    photo_ = models_ + "/astronaut.png";
    if (!fs::exists(models_ + "/share/processing_block/face_detector/blf_front/1.enc") || !fs::exists(photo_))
      GTEST_FAIL() << "the real BLF models are missing in " << models_ << ": run scripts/setup-deps.sh";
    root_ = lumivex_test::makeTempDir();
    fs::create_directories(root_ + "/conf/lumivex");
    fs::create_directory_symlink(models_ + "/share", root_ + "/share");
  }

  std::string models_, photo_, root_;
};

TEST_F(LumivexDetectTest, FindsTheOneFaceOfThePhotoAndDrawsIt) {
  const std::string picture = root_ + "/detections.png";
  const ToolRun run = detect({photo_, "--data-root", root_, "--draw", picture});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json objects = nlohmann::json::parse(run.out);
  ASSERT_TRUE(objects.is_array());
  ASSERT_EQ(objects.size(), 1u) << run.out;
  const auto& face = objects[0];
  EXPECT_EQ(face.at("class"), "face");
  EXPECT_GT(face.at("confidence").get<double>(), 0.8);
  const auto& box = face.at("bbox");
  ASSERT_EQ(box.size(), 4u);
  const double cx = (box[0].get<double>() + box[2].get<double>()) / 2;
  const double cy = (box[1].get<double>() + box[3].get<double>()) / 2;
  EXPECT_GT(cx, 0.35);
  EXPECT_LT(cx, 0.53);
  EXPECT_GT(cy, 0.16);
  EXPECT_LT(cy, 0.34);

  // The drawn picture is the photo with the box drawn in green: some pixels
  // on the box's left edge changed, the corners far from the face did not.
  const cv::Mat original = cv::imread(photo_, cv::IMREAD_COLOR);
  const cv::Mat drawn = cv::imread(picture, cv::IMREAD_COLOR);
  ASSERT_FALSE(drawn.empty());
  ASSERT_EQ(drawn.size(), original.size());
  const int x = static_cast<int>(box[0].get<double>() * original.cols + 0.5);
  const int y = static_cast<int>(cy * original.rows);
  EXPECT_NE(drawn.at<cv::Vec3b>(y, x), original.at<cv::Vec3b>(y, x));
  EXPECT_EQ(drawn.at<cv::Vec3b>(original.rows - 1, original.cols - 1),
            original.at<cv::Vec3b>(original.rows - 1, original.cols - 1));
}

TEST_F(LumivexDetectTest, JsonFileAndDataRootFromTheEnvironment) {
  const std::string json = root_ + "/detections.json";
  const ToolRun run = detect({photo_, "--json", json}, {"LUMIVEX_DATA_ROOT=" + root_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(nlohmann::json::parse(readText(json)).size(), 1u);
}

TEST_F(LumivexDetectTest, ThresholdAndTheBackModel) {
  // Above the face's confidence nothing is reported.
  ToolRun run = detect({photo_, "--data-root", root_, "--threshold", "0.999"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::array());
  run = detect({photo_, "--data-root", root_, "--detector", "blf_back"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(nlohmann::json::parse(run.out).is_array());
}

// A 16-bit PNG is decoded to 8-bit colour like any other photo.
TEST_F(LumivexDetectTest, SixteenBitPhotoIsReadAsEightBit) {
  cv::Mat deep;
  cv::imread(photo_, cv::IMREAD_COLOR).convertTo(deep, CV_16UC3, 257.0);
  const std::string path = root_ + "/astronaut16.png";
  ASSERT_TRUE(cv::imwrite(path, deep));
  const ToolRun run = detect({path, "--data-root", root_});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json objects = nlohmann::json::parse(run.out);
  ASSERT_EQ(objects.size(), 1u) << run.out;
  EXPECT_GT(objects[0].at("confidence").get<double>(), 0.8);
}

TEST_F(LumivexDetectTest, AnImageWithoutFacesGivesAnEmptyList) {
  const std::string plain = root_ + "/plain.png";
  ASSERT_TRUE(cv::imwrite(plain, cv::Mat(256, 320, CV_8UC3, cv::Scalar(90, 120, 150))));
  const ToolRun run = detect({plain, "--data-root", root_, "--draw", root_ + "/plain_drawn.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::array());
  EXPECT_TRUE(fs::exists(root_ + "/plain_drawn.png"));
}

TEST_F(LumivexDetectTest, FailuresExitNonZeroWithTheLibraryText) {
  // A file that does not exist.
  ToolRun run = detect({root_ + "/missing.png", "--data-root", root_});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing.png"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");

  // Bytes that are no image: the library's code and message.
  const std::string junk = root_ + "/junk.png";
  std::ofstream(junk) << "not an image";
  run = detect({junk, "--data-root", root_});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("lumivex_detect: error 0x"), std::string::npos) << run.err;

  // A distribution without the model: the library's text and where the model is looked for.
  const std::string empty = lumivex_test::makeTempDir();
  fs::create_directories(empty + "/conf/lumivex");
  run = detect({photo_, "--data-root", empty});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Can't find model file for unit_type: FACE_DETECTOR with modification: blf_front"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(empty + "/share/processing_block/face_detector/blf_front/"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("make detect"), std::string::npos) << run.err;
}

TEST(LumivexDetectUsage, WrongArgumentsExitWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a.png", "b.png"}, {"a.png", "--threshold", "x"}, {"a.png", "--json"}, {"a.png", "--frobnicate"}};
  for (const auto& args : cases) {
    const ToolRun run = detect(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: lumivex_detect"), std::string::npos) << run.err;
  }
  const ToolRun help = detect({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--data-root"), std::string::npos);
}

}  // namespace
