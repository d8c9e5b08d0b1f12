#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "lumivex_detect/input_file.hpp"
#include "support/file_bytes.hpp"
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
// given arguments, without LUMIVEX_DATA_ROOT unless `env_extra` sets it, and
// without the variables named in `env_unset`.
ToolRun detect(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {},
               std::vector<std::string> env_unset = {}) {
  std::vector<std::string> words = lumivex_test::commandWords(LUMIVEX_DETECT_EMULATOR);
  words.push_back(LUMIVEX_DETECT_PATH);
  words.insert(words.end(), args.begin(), args.end());
  env_unset.push_back("LUMIVEX_DATA_ROOT");
  return lumivex_test::runProgram(words, env_extra, env_unset);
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
  const nlohmann::json result = nlohmann::json::parse(run.out);
  // The size of the decoded picture the fractions refer to, beside the objects.
  EXPECT_EQ(result.at("image"), (nlohmann::json{{"exif_orientation", "applied to JPEG only"},
                                                {"height", 512},
                                                {"width", 512}}));
  const nlohmann::json& objects = result.at("objects");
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

// What the runtime's telemetry writes under /tmp for every process that runs
// it: one file, shared by all of them, rewritten by each.
struct SharedTelemetryFile {
  bool exists = false;
  fs::file_time_type written{};
  std::string text;
  bool operator==(const SharedTelemetryFile& o) const {
    return exists == o.exists && written == o.written && text == o.text;
  }
};

SharedTelemetryFile sharedTelemetryFile() {
  SharedTelemetryFile file;
  std::error_code error;
  file.exists = fs::exists("/tmp/.ses", error);
  if (file.exists) {
    file.written = fs::last_write_time("/tmp/.ses", error);
    file.text = readText("/tmp/.ses");
  }
  return file;
}

// A detection runs the model on ONNX Runtime, whose telemetry, left alone,
// makes a cache folder with a database and a device id under the home folder,
// a debug log /tmp/mat-debug-<pid>.log, a session file /tmp/.ses and a thread
// that queues reports of the program for upload. The library turns it off
// itself: an application sets nothing (or the variable with no value, as a
// shell or a service unit may), and nothing is written outside what the
// caller asked for.
TEST_F(LumivexDetectTest, ADetectionWritesNothingToTheHomeFolderOrTmp) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {{"unset", {}}, {"empty", {"ORT_DISABLE_TELEMETRY="}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = lumivex_test::makeTempDir();
    std::vector<std::string> extra = c.extra;
    extra.push_back("HOME=" + home);
    const SharedTelemetryFile session_before = sharedTelemetryFile();
    const ToolRun run =
        detect({photo_, "--data-root", root_}, extra, {"HOME", "XDG_CACHE_HOME", "ORT_DISABLE_TELEMETRY"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(nlohmann::json::parse(run.out).at("objects").size(), 1u) << run.out;
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(home)) written.push_back(entry.path().string());
    EXPECT_TRUE(written.empty()) << "written under the home folder: " << ::testing::PrintToString(written);
    ASSERT_GT(run.pid, 0);
    const std::string debug_log = "/tmp/mat-debug-" + std::to_string(run.pid) + ".log";
    EXPECT_FALSE(fs::exists(debug_log)) << debug_log;
    EXPECT_TRUE(sharedTelemetryFile() == session_before) << "/tmp/.ses was written";
    std::error_code ignored;
    fs::remove(debug_log, ignored);
  }
}

TEST_F(LumivexDetectTest, JsonFileAndDataRootFromTheEnvironment) {
  const std::string json = root_ + "/detections.json";
  const ToolRun run = detect({photo_, "--json", json}, {"LUMIVEX_DATA_ROOT=" + root_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(nlohmann::json::parse(readText(json)).at("objects").size(), 1u);
}

TEST_F(LumivexDetectTest, ThresholdAndTheBackModel) {
  // Above the face's confidence nothing is reported.
  ToolRun run = detect({photo_, "--data-root", root_, "--threshold", "0.999"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out).at("objects"), nlohmann::json::array());
  run = detect({photo_, "--data-root", root_, "--detector", "blf_back"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(nlohmann::json::parse(run.out).at("objects").is_array());
}

// A 16-bit PNG is decoded to 8-bit colour like any other photo.
TEST_F(LumivexDetectTest, SixteenBitPhotoIsReadAsEightBit) {
  cv::Mat deep;
  cv::imread(photo_, cv::IMREAD_COLOR).convertTo(deep, CV_16UC3, 257.0);
  const std::string path = root_ + "/astronaut16.png";
  ASSERT_TRUE(cv::imwrite(path, deep));
  const ToolRun run = detect({path, "--data-root", root_});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json objects = nlohmann::json::parse(run.out).at("objects");
  ASSERT_EQ(objects.size(), 1u) << run.out;
  EXPECT_GT(objects[0].at("confidence").get<double>(), 0.8);
}

TEST_F(LumivexDetectTest, AnImageWithoutFacesGivesAnEmptyList) {
  const std::string plain = root_ + "/plain.png";
  ASSERT_TRUE(cv::imwrite(plain, cv::Mat(256, 320, CV_8UC3, cv::Scalar(90, 120, 150))));
  const ToolRun run = detect({plain, "--data-root", root_, "--draw", root_ + "/plain_drawn.png"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result.at("objects"), nlohmann::json::array());
  EXPECT_EQ(result.at("image").at("width"), 320);
  EXPECT_EQ(result.at("image").at("height"), 256);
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

  // A data root with the models but no conf/lumivex: the missing directory
  // is named, not the model.
  const std::string no_conf = lumivex_test::makeTempDir();
  fs::create_directory_symlink(models_ + "/share", no_conf + "/share");
  run = detect({photo_, "--data-root", no_conf});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the data root " + no_conf + " has no configuration directory conf/lumivex (" + no_conf +
                         "/conf/lumivex is missing)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Can't find model file"), std::string::npos) << run.err;
}

// A PNG's bytes with an eXIf chunk (orientation `orientation`) after its
// header chunk.
std::string withExifChunk(const std::string& png, unsigned char orientation) {
  const unsigned char exif[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0,
                                0,   1,   0, orientation, 0, 0, 0, 0, 0, 0};
  std::string chunk = "eXIf" + std::string(reinterpret_cast<const char*>(exif), sizeof exif);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : chunk) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  std::string bytes;
  for (std::uint32_t v : {static_cast<std::uint32_t>(sizeof exif)})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(v >> shift));
  bytes += chunk;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(crc >> shift));
  return png.substr(0, 33) + bytes + png.substr(33);  // signature (8) and IHDR (25) first
}

// The tool draws the pixels the library looked at: a PNG whose eXIf chunk
// says "turn a quarter" is decoded as stored (the library reads the EXIF
// orientation of JPEG files only), so its result and drawing are those of
// the same photo without the chunk, not of the picture OpenCV's own reader
// turns.
TEST_F(LumivexDetectTest, PngWithExifOrientationIsDrawnAsTheLibrarySawIt) {
  const cv::Mat photo = cv::imread(photo_, cv::IMREAD_COLOR)(cv::Rect(0, 0, 512, 400)).clone();
  std::vector<unsigned char> encoded;
  ASSERT_TRUE(cv::imencode(".png", photo, encoded));
  const std::string upright = root_ + "/upright.png", turned = root_ + "/exif6.png";
  std::ofstream(upright, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()),
                                                 static_cast<std::streamsize>(encoded.size()));
  std::ofstream(turned, std::ios::binary)
      << withExifChunk(std::string(encoded.begin(), encoded.end()), 6);
  // OpenCV's reader honours the chunk: the reason for this test.
  ASSERT_EQ(cv::imread(turned, cv::IMREAD_COLOR).size(), cv::Size(400, 512));

  const ToolRun plain = detect({upright, "--data-root", root_, "--draw", root_ + "/upright_drawn.png"});
  const ToolRun exif = detect({turned, "--data-root", root_, "--draw", root_ + "/exif6_drawn.png"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(exif.status, 0) << exif.err;
  const nlohmann::json result = nlohmann::json::parse(exif.out);
  EXPECT_EQ(result, nlohmann::json::parse(plain.out));
  EXPECT_EQ(result.at("image").at("width"), 512);
  EXPECT_EQ(result.at("image").at("height"), 400);
  ASSERT_EQ(result.at("objects").size(), 1u) << exif.out;

  const cv::Mat drawn = cv::imread(root_ + "/exif6_drawn.png", cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  const cv::Mat reference = cv::imread(root_ + "/upright_drawn.png", cv::IMREAD_COLOR);
  ASSERT_EQ(drawn.size(), photo.size());
  EXPECT_EQ(cv::norm(drawn, reference, cv::NORM_INF), 0.0);
  // The box's left edge is drawn on the face of the stored picture.
  const auto& box = result.at("objects")[0].at("bbox");
  const int x = static_cast<int>(box[0].get<double>() * photo.cols + 0.5);
  const int y = static_cast<int>((box[1].get<double>() + box[3].get<double>()) / 2 * photo.rows);
  EXPECT_NE(drawn.at<cv::Vec3b>(y, x), photo.at<cv::Vec3b>(y, x));
}

// Inputs users get wrong: each ends with a message and exit 1, nothing
// escapes the program (no abort).
TEST_F(LumivexDetectTest, BadInputFilesExitOneWithAMessage) {
  const std::string dir = root_ + "/d.png";
  fs::create_directory(dir);
  const std::string empty = root_ + "/empty.png";
  std::ofstream(empty).close();
  const std::string text = root_ + "/text.png";
  std::ofstream(text) << "this is a text file, not a picture\n";
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::imread(photo_, cv::IMREAD_COLOR), jpeg));
  const std::string truncated = root_ + "/truncated.jpg";
  std::ofstream(truncated, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), 200);

  struct Case {
    std::string path;
    std::string expected;  // in the message
  };
  const Case cases[] = {
      {dir, dir + " is a directory, not an image file"},
      // The library's code (its image-decoding wrap code) and message.
      {empty, "lumivex_detect: error 0x56234802: " + empty + ": "},
      {text, "lumivex_detect: error 0x56234802: " + text + ": "},
      {truncated, "lumivex_detect: error 0x56234802: " + truncated + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ToolRun run = detect({c.path, "--data-root", root_});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// A PNG cut in half: the decoder's own lines (libpng's complaint of the
// incomplete data) come once, before the tool's line: the bytes are decoded
// once.
TEST_F(LumivexDetectTest, ACutPngIsDecodedOnce) {
  const std::string png = lumivex_test::readFileBytes(photo_);
  const std::string path = root_ + "/half.png";
  std::ofstream(path, std::ios::binary) << png.substr(0, png.size() / 2);
  const ToolRun run = detect({path, "--data-root", root_});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  const std::string tool_line = "lumivex_detect: error 0x56234802: " + path + ": not an image that can be decoded";
  std::vector<std::string> lines;
  std::istringstream err(run.err);
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  ASSERT_EQ(std::count(lines.begin(), lines.end(), tool_line), 1) << run.err;
  // The decoder's lines, before the tool's: each once, the complaint among them.
  const std::vector<std::string> decoder(lines.begin(), std::find(lines.begin(), lines.end(), tool_line));
  EXPECT_EQ(std::count_if(decoder.begin(), decoder.end(),
                          [](const std::string& l) { return l.find("PNG input buffer is incomplete") != std::string::npos; }),
            1)
      << run.err;
  for (const std::string& line : decoder) EXPECT_EQ(std::count(decoder.begin(), decoder.end(), line), 1) << line;
}

// A JPEG cut after its header is no failure: the decoder fills in the
// missing part of the picture without a word, and the tool reports on the
// whole picture's size and exits 0.
TEST_F(LumivexDetectTest, AJpegCutAfterItsHeaderIsDecodedWithTheRestFilledIn) {
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::imread(photo_, cv::IMREAD_COLOR), jpeg));
  const std::string path = root_ + "/half.jpg";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size() / 2);
  const ToolRun run = detect({path, "--data-root", root_});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result.at("image").at("width"), 512);
  EXPECT_EQ(result.at("image").at("height"), 512);
}

// Files that are no image: the tool says so in its own words beside the
// library's code (its image-decoding wrap code), never the decoder's
// assertion text. No data root is needed: the file is refused first.
TEST(LumivexDetectInput, FilesThatAreNoImageAreSaidToBeUndecodable) {
  const std::string dir = lumivex_test::makeTempDir();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"text.png", "this is a text file, not a picture\n"},
      {"zeros.jpg", std::string(4096, '\0')},
      {"empty.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    const ToolRun run = detect({path, "--data-root", dir});
    EXPECT_EQ(run.status, 1);
    // The tool's one line (a sanitizer build may report after it).
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
              "lumivex_detect: error 0x56234802: " + path + ": not an image that can be decoded\n");
    EXPECT_EQ(run.out, "");
  }
}

// The reading of the input against a small bound: a regular file beyond it
// is refused with its size before it is read; a pipe, whose size is not
// known, is refused once more than the bound has come through, and is said
// to hold more than the bound (what was read is not its size).
TEST(LumivexDetectInput, InputsBeyondTheBoundAreRefusedWithWhatIsKnownOfTheirSize) {
  const std::string dir = lumivex_test::makeTempDir();
  struct Case {
    bool pipe;
    std::size_t size;
    const char* expected;  // the message after the path; empty: read whole
  };
  const Case cases[] = {
      {false, 100, " is too large: 100 bytes, and the library takes at most 64 bytes"},
      {true, 100, " is too large: more than 64 bytes, and the library takes at most 64 bytes"},
      {true, 65, " is too large: more than 64 bytes, and the library takes at most 64 bytes"},
      {false, 64, ""},
      {true, 64, ""},
      {true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pipe ? "pipe of " : "file of ") + std::to_string(c.size) + " bytes");
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    std::string path;
    int ends[2] = {-1, -1};
    if (c.pipe) {
      // Written whole before it is read (far below a pipe's capacity), then
      // closed, so the reader meets its end.
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      ASSERT_EQ(write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(ends[1]);
      path = "/dev/fd/" + std::to_string(ends[0]);
    } else {
      path = dir + "/input" + std::to_string(c.size);
      std::ofstream(path, std::ios::binary) << content;
    }
    std::vector<char> bytes;
    std::string error;
    const bool read = lumivex_detect::readInputFile(path, bytes, error, 64);
    if (c.pipe) close(ends[0]);
    if (*c.expected == '\0') {
      EXPECT_TRUE(read) << error;
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(error, path + c.expected);
    }
    EXPECT_LE(bytes.capacity(), 64u);
  }
}

// A device read past the bound, in reads of 64 KiB, the bound not a multiple
// of them: the room taken grows up to the bound, never past it, so what
// reading costs stays within the bound (a buffer left to double would take
// 256 KiB here, and 4 GiB for the library's bound of 2 GiB).
TEST(LumivexDetectInput, ReadingPastTheBoundTakesNoRoomBeyondIt) {
  constexpr std::uint64_t kBound = 200000;
  std::vector<char> bytes;
  std::string error;
  EXPECT_FALSE(lumivex_detect::readInputFile("/dev/zero", bytes, error, kBound));
  EXPECT_EQ(error, "/dev/zero is too large: more than 200000 bytes, and the library takes at most 200000 bytes");
  EXPECT_LE(bytes.capacity(), kBound);
}

// A TIFF header claiming 12000 x 12000 pixels (a few hundred bytes) is
// refused before its pixels are allocated.
TEST_F(LumivexDetectTest, ImagesBeyondThePixelLimitAreRefusedBeforeDecoding) {
  // A complete header of an 8-bit grey strip image, whose strip is not there:
  // the decoder would allocate the picture and fail only while reading it.
  std::string tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    const unsigned char e[] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                               static_cast<unsigned char>(type), 0, 1, 0, 0, 0,
                               static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                               static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    tiff.append(reinterpret_cast<const char*>(e), sizeof e);
  };
  entry(256, 4, 12000);
  entry(257, 4, 12000);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, 200);
  entry(277, 3, 1);
  entry(278, 4, 12000);
  entry(279, 4, 144000000);
  tiff.append(4, '\0');
  const std::string path = root_ + "/huge.tif";
  std::ofstream(path, std::ios::binary) << tiff;
  const ToolRun run = detect({path, "--data-root", root_});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the image declares 12000 x 12000 pixels"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("error code: 0x4b7e2d19"), std::string::npos) << run.err;
  // The decoded picture alone would take 12000 * 12000 * 3 bytes (412 MiB).
  EXPECT_LT(run.max_rss_kb, 300 * 1024) << "peak resident memory " << run.max_rss_kb << " KiB";
}

// A modification that needs configuration keys the tool does not set: the
// library's code, and which key is missing.
TEST_F(LumivexDetectTest, CascadeDetectorNamesTheMissingConfigurationKey) {
  const ToolRun run = detect({photo_, "--data-root", root_, "--detector", "cascade"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("lumivex_detect: error 0x"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("needs the configuration key face_detectors"), std::string::npos) << run.err;
}

TEST(LumivexDetectUsage, WrongArgumentsExitWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"a.png", "b.png"},
                                                       {"a.png", "--threshold", "x"},
                                                       {"a.png", "--threshold", "2"},
                                                       {"a.png", "--threshold", "-1"},
                                                       {"a.png", "--threshold", "1e300"},
                                                       {"a.png", "--json"},
                                                       {"a.png", "--frobnicate"}};
  for (const auto& args : cases) {
    const ToolRun run = detect(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: lumivex_detect"), std::string::npos) << run.err;
  }
  const ToolRun help = detect({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--data-root"), std::string::npos);
  EXPECT_NE(help.out.find("the installed tree this program"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("0 to 1"), std::string::npos) << help.out;
}

}  // namespace
