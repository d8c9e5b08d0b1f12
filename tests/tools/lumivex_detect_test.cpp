#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/test_paths.hpp"

namespace fs = std::filesystem;

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs lumivex_detect (through the cross-compiling emulator, if any) with the
// given arguments and environment additions; standard output and error are
// collected through files.
ToolRun detect(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {}) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::string out_path = dir + "/out.txt", err_path = dir + "/err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words;
  const std::string emulator = LUMIVEX_DETECT_EMULATOR;
  for (std::size_t start = 0; start < emulator.size();) {
    std::size_t end = emulator.find('|', start);
    if (end == std::string::npos) end = emulator.size();
    words.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  words.push_back(LUMIVEX_DETECT_PATH);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("LUMIVEX_DATA_ROOT=", 0) != 0) env_words.push_back(*e);
  env_words.insert(env_words.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ToolRun run;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readText(out_path);
  run.err = readText(err_path);
  return run;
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
