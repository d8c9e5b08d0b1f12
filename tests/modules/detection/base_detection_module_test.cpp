/*
 * Tests the detection blocks that share BaseDetectionModule, using small ONNX echo models so that
 * each network output row is known. For most tests the image is built at the network's size, so a
 * box given in network pixels becomes a known image fraction. The tests cover how rows are decoded
 * into "objects" (thresholds, overlap suppression, clamping, the size filter, id order), raw
 * output, input conversion and channel order, RKNN mode, and the errors raised by construction and
 * by calls. One test shows that a failed call leaves the caller's Context as it was and the block
 * still usable.
 */
#include "modules/detection/base_detection_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/context_json.hpp"
#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "modules/detection/body_detection_module.hpp"
#include "modules/detection/face_detection_module.hpp"
#include "modules/detection/hand_detection_module.hpp"
#include "modules/detection/head_detection_module.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/error_capture.hpp"
#include "support/rknn_standin_model.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using block_test::blockConfig;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using FrontEnd = zorb::lumivex::xev::ProcessingBlock;

// A request whose "image" entry holds the given pixels.
Context withImage(const cv::Mat& image) {
  Context request;
  nyx::data::cvMatToBsm(request["image"], image, true);
  return request;
}

// A row of the network output: box centre, size (network pixels), score.
struct Row {
  float cx, cy, w, h, score;
};

// The echo networks (tests/support: ssyv_echo_d6, ssyv_echo_d21) read their
// planar input [1, 3, 4, W] as rows of D values. The image, of the network's
// size, holds the rows' values where the planar input puts them.
cv::Mat echoImage(const std::vector<Row>& rows, int D) {
  // D == 6 uses a 4 x 4 network input of 48 values, which is 8 rows of 6. D == 21 uses 4 x 7,
  // which is 84 values or 4 rows of 21. Only the first five values of a row are set, and the rest
  // stay zero.
  const int W = D == 6 ? 4 : 7, H = 4, plane = H * W;
  std::vector<float> values(static_cast<std::size_t>(3 * plane), 0.f);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const float v[5] = {rows[r].cx, rows[r].cy, rows[r].w, rows[r].h, rows[r].score};
    for (int i = 0; i < 5; ++i) values[r * static_cast<std::size_t>(D) + static_cast<std::size_t>(i)] = v[i];
  }
  cv::Mat image(H, W, CV_32FC3);
  for (int k = 0; k < 3 * plane; ++k)
    image.at<cv::Vec3f>((k % plane) / W, k % W)[k / plane] = values[static_cast<std::size_t>(k)];
  return image;
}

// One reported object as a test compares it: id, score and the four bbox fractions.
struct Entry {
  long id;
  float score;
  std::vector<double> bbox;
};

// Every object must be of the expected class and carry equal "confidence" and "score". The entries
// are returned in the order the block wrote them.
std::vector<Entry> entriesOf(const Context& request, const std::string& className) {
  std::vector<Entry> out;
  const Context& objects = request.at("objects");
  EXPECT_TRUE(objects.isArray());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Context& o = objects[static_cast<std::int64_t>(i)];
    EXPECT_EQ(o.at("class").get<std::string>(), className);
    EXPECT_EQ(o.at("confidence").get<double>(), o.at("score").get<double>());
    Entry e{o.at("id").get<long>(), static_cast<float>(o.at("score").get<double>()), {}};
    for (std::size_t j = 0; j < 4; ++j) e.bbox.push_back(o.at("bbox")[static_cast<std::int64_t>(j)].get<double>());
    out.push_back(e);
  }
  return out;
}

// Records the prepared Context's resize_offset of the last request.
class RecordingFaceDetector : public m::FaceDetectionModule {
 public:
  using FaceDetectionModule::FaceDetectionModule;
  // Reads the offset from the prepared Context before the base postprocessing runs, then hands
  // every argument on unchanged.
  void postprocessSingle(std::shared_ptr<unsigned char> output, Context& request, Context& prepared,
                         std::int64_t index) override {
    offset = prepared.at("resize_offset").get<m::BaseDetection::ResizeOffset>();
    FaceDetectionModule::postprocessSingle(std::move(output), request, prepared, index);
  }
  m::BaseDetection::ResizeOffset offset;
};

TEST(BaseDetectionModule, LetterboxedImageMapsBackToItsFractions) {
  RecordingFaceDetector block(blockConfig("ssyv_one_box_100"), nullptr);
  Context request = withImage(cv::Mat(100, 200, CV_8UC3, cv::Scalar::all(9)));
  request["objects"] = std::string("old");
  block.process(request);
  // The 100 x 200 image is not square, so the recorded offset carries a nonzero shift. The one box
  // still maps back to the whole image.
  EXPECT_EQ(block.offset, m::BaseDetection::ResizeOffset(0, 50, 2.0));
  const Context& objects = request.at("objects");
  ASSERT_EQ(objects.size(), 1u);
  const Context& face = objects[0];
  EXPECT_EQ(face.at("id").get<long>(), 0);
  EXPECT_EQ(face.at("class").get<std::string>(), "face");
  // The network's float score, widened to double, is written to both "confidence" and "score".
  EXPECT_EQ(face.at("confidence").get<double>(), 0.8999999761581421);
  EXPECT_EQ(face.at("score").get<double>(), 0.8999999761581421);
  EXPECT_EQ(nyx::data::contextToJson(face.at("bbox")), "[0.0,0.0,1.0,1.0]");
}

// One parameterised decoding case: the row width D chooses the echo model, settings edits the
// configuration, and rows are the network output.
struct DecodingCase {
  const char* name;
  int D;
  std::function<void(Context&)> settings;
  std::vector<Row> rows;
  std::vector<Entry> expected;
};

class BaseDetectionDecoding : public ::testing::TestWithParam<DecodingCase> {};

TEST_P(BaseDetectionDecoding, WritesTheExpectedObjects) {
  const DecodingCase& c = GetParam();
  // Each case runs with the default thresholds except for whatever its settings change.
  Context config = blockConfig(c.D == 6 ? "ssyv_echo_d6" : "ssyv_echo_d21");
  if (c.settings) c.settings(config);
  m::BodyDetectionModule block(config, nullptr);
  Context request = withImage(echoImage(c.rows, c.D));
  // A stale object is placed in the array so the test shows the block replaces "objects" rather
  // than appending to it.
  request["objects"].push_back(Context());
  block.process(request);
  const std::vector<Entry> got = entriesOf(request, "body");
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, c.expected[i].id) << i;
    EXPECT_EQ(got[i].score, c.expected[i].score) << i;
    EXPECT_EQ(got[i].bbox, c.expected[i].bbox) << i;
  }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Row values are in network pixels of a 4-wide, 4-high input (7 wide for D = 21). For example,
// centre 2, 2 and size 2, 2 spans 1..3, which is 0.25..0.75 in fractions. Ids follow descending
// score.
const DecodingCase kDecoding[] = {
    {"ScoreEqualToTheThresholdIsKept", 6, nullptr, {{2, 2, 2, 2, 0.5f}}, {{0, 0.5f, {0.25, 0.25, 0.75, 0.75}}}},
    {"RowsOf21Values", 21, nullptr, {{2, 2, 2, 2, 0.5f}}, {{0, 0.5f, {1 / 7.0f, 0.25, 3 / 7.0f, 0.75}}}},
    {"ZeroAndNaNScoresAreNeverReported",
     6,
     [](Context& c) { c["confidence_threshold"] = 0.0; },
     {{1, 1, 2, 2, 0.f}, {2, 2, 2, 2, kNaN}, {3, 3, 2, 2, 0.25f}},
     {{0, 0.25f, {0.5, 0.5, 1, 1}}}},
    {"IouEqualToTheThresholdKeepsBoth",
     6,
     nullptr,
     {{2.5f, 0.5f, 3, 1, 0.75f}, {1.5f, 0.5f, 3, 1, 0.875f}},
     {{0, 0.875f, {0, 0, 0.75, 0.25}}, {1, 0.75f, {0.25, 0, 1, 0.25}}}},
    {"GreaterIouKeepsTheHigherScore",
     6,
     [](Context& c) { c["iou_threshold"] = 0.4; },
     {{2.5f, 0.5f, 3, 1, 0.75f}, {1.5f, 0.5f, 3, 1, 0.875f}},
     {{0, 0.875f, {0, 0, 0.75, 0.25}}}},
    {"EqualScoresKeepTheRowOrder",
     6,
     nullptr,
     {{3, 3, 2, 2, 0.75f}, {1, 1, 2, 2, 0.75f}},
     {{0, 0.75f, {0.5, 0.5, 1, 1}}, {1, 0.75f, {0, 0, 0.5, 0.5}}}},
    {"EdgesAreClamped", 6, nullptr, {{0, 4, 2, 2, 0.75f}}, {{0, 0.75f, {0, 0.75, 0.25, 1}}}},
    {"SizeFilterLeavesGapsInTheIds",
     6,
     [](Context& c) { c["min_size"] = 0.1; },
     {{1, 1, 2, 2, 0.875f}, {3, 1, 0.25f, 2, 0.75f}, {3, 3, 2, 2, 0.625f}},
     {{0, 0.875f, {0, 0, 0.5, 0.5}}, {2, 0.625f, {0.5, 0.5, 1, 1}}}},
    {"PixelSizeFilter",
     6,
     [](Context& c) { c["min_size"] = 2L; },
     {{1, 1, 2, 2, 0.875f}, {3, 1, 1, 2, 0.75f}},
     {{0, 0.875f, {0, 0, 0.5, 0.5}}}},
    {"NothingFoundLeavesAnEmptyArray",
     6,
     [](Context& c) { c["confidence_threshold"] = 0.9; },
     {{2, 2, 2, 2, 0.875f}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BaseDetectionDecoding, ::testing::ValuesIn(kDecoding),
                         [](const ::testing::TestParamInfo<DecodingCase>& info) { return info.param.name; });

TEST(BaseDetectionModule, FailedCallKeepsTheCallersContextAndTheBlockGoesOn) {
  {
    // Heap-held so the block can be destroyed at a chosen point after the failures.
    auto block = std::make_unique<m::FaceDetectionModule>(blockConfig("ssyv_one_box_100"), nullptr);
    Context request = withImage(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(3)));
    request["objects"] = std::string("kept");
    const Context original = request;
    const auto call = [&] { block->process(request); };
    // messageOf and codeOf each run the call again, so the request must come back unchanged from
    // every failure.
    EXPECT_EQ(messageOf(call), "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.");
    EXPECT_EQ(codeOf(call), 0x11113333u);
    EXPECT_EQ(request, original);
    EXPECT_TRUE(request.contains("image"));

    // The same block still processes a valid image after the failure.
    Context good = withImage(cv::Mat(100, 200, CV_8UC3, cv::Scalar::all(9)));
    block->process(good);
    EXPECT_EQ(good.at("objects").size(), 1u);
    // A failed call leaves the block idle: destruction does not wait.
    EXPECT_EQ(messageOf(call), "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.");
    block.reset();
  }
}

TEST(BaseDetectionModule, OutputRefusals) {
  struct Case {
    const char* model;
    const char* message;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"ssyv_echo_d7", "Assertion failed (unsupported output shape), error code: 0x7b64809c.", 0x7b64809cu},
      {"ssyv_echo_int32", "unsupported output type", 0xed26ca12u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The model's output is refused during process, not at construction, so the block is built
    // normally first.
    m::FaceDetectionModule block(blockConfig(c.model), nullptr);
    const cv::Mat image(4, 7, CV_8UC3, cv::Scalar::all(1));
    Context request = withImage(image);
    EXPECT_EQ(messageOf([&] { block.process(request); }), c.message);
    EXPECT_EQ(codeOf([&] { block.process(request); }), c.code);
  }
}

TEST(BaseDetectionModule, ModelInputsTheBlockCannotFillAreRefused) {
  for (const char* model : {"ssyv_input_c1", "ssyv_input_3d", "ssyv_input_nhwc"}) {
    SCOPED_TRACE(model);
    // Each model's input differs from [1, 3, H, W] and is refused while the block is being built.
    EXPECT_EQ(codeOf([&] { m::BodyDetectionModule block(blockConfig(model), nullptr); }), 0x4d1c93e7u);
  }
  EXPECT_EQ(messageOf([] { m::BodyDetectionModule block(blockConfig("ssyv_input_c1"), nullptr); }),
            "Assertion failed (the network input must be [1, 3, H, W] of 4-byte elements; the model's is "
            "[1, 1, 4, 4] of 4-byte elements), error code: 0x4d1c93e7.");
}

// The echo network's 48 input values, read back through raw output.
std::vector<float> networkInput(m::FaceDetectionModule& block, const cv::Mat& image) {
  Context request = withImage(image);
  block.process(request);
  std::vector<float> values;
  for (const std::vector<float>& row : request.at("body_boxes").get<std::vector<std::vector<float>>>())
    values.insert(values.end(), row.begin(), row.end());
  EXPECT_FALSE(request.contains("objects"));
  return values;
}

Context rawEchoConfig() {
  Context config = blockConfig("ssyv_echo_d6");
  config["raw_output"] = true;
  return config;
}

TEST(FaceDetectionModule, NeedBgrSwapsTheFirstAndThirdChannels) {
  struct Case {
    const char* name;
    std::function<void(Context&)> set;
    bool swapped;
  };
  const Case cases[] = {
      {"absent", [](Context&) {}, false},
      {"false", [](Context& c) { c["need_bgr"] = false; }, false},
      {"0", [](Context& c) { c["need_bgr"] = 0L; }, false},
      {"true", [](Context& c) { c["need_bgr"] = true; }, true},
      {"1", [](Context& c) { c["need_bgr"] = 1; }, true},
      {"0.5", [](Context& c) { c["need_bgr"] = 0.5f; }, true},
  };
  const cv::Mat image(4, 4, CV_8UC3, cv::Scalar(51, 102, 153));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context config = rawEchoConfig();
    c.set(config);
    m::FaceDetectionModule block(config, nullptr);
    const std::vector<float> values = networkInput(block, image);
    ASSERT_EQ(values.size(), 48u);
    // The colour 51, 102, 153 over 255 gives 0.2, 0.4, 0.6. Indices 0, 16 and 32 are the first
    // pixel of each 16-value plane.
    const float first = c.swapped ? 0.6f : 0.2f, third = c.swapped ? 0.2f : 0.6f;
    EXPECT_FLOAT_EQ(values[0], first);
    EXPECT_FLOAT_EQ(values[16], 0.4f);
    EXPECT_FLOAT_EQ(values[32], third);
  }
}

TEST(FaceDetectionModule, ConfigurationRefusals) {
  Context text = rawEchoConfig();
  text["need_bgr"] = std::string("true");
  // A string need_bgr cannot be converted, while any nonzero number, including 0.5f, counts as
  // true.
  EXPECT_EQ(messageOf([&] { m::FaceDetectionModule block(text, nullptr); }), "(retype_as): Bad conversion error!");
  Context integer = rawEchoConfig();
  // iou_threshold must be stored as a double, so a long is refused.
  integer["iou_threshold"] = 1L;
  EXPECT_EQ(messageOf([&] { m::FaceDetectionModule block(integer, nullptr); }),
            "Context type mismatch: d was requested");
}

TEST(BaseDetectionModule, FloatAndGreyImagesReachTheNetworkInTheirOwnValues) {
  m::FaceDetectionModule block(rawEchoConfig(), nullptr);
  // 32-bit float pixels reach the network without being scaled.
  EXPECT_EQ(networkInput(block, cv::Mat(4, 4, CV_32FC3, cv::Scalar::all(0.25))), std::vector<float>(48, 0.25f));
  // A grey 8-bit value of 51 becomes 0.2 in all three planes.
  const std::vector<float> grey = networkInput(block, cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(51)));
  ASSERT_EQ(grey.size(), 48u);
  for (float v : grey) EXPECT_FLOAT_EQ(v, 0.2f);
  // A float image of half the network height: letterboxed as floats, rows 1
  // and 2 of every plane.
  const std::vector<float> half = networkInput(block, cv::Mat(2, 4, CV_32FC1, cv::Scalar::all(0.25)));
  ASSERT_EQ(half.size(), 48u);
  for (int k = 0; k < 48; ++k) {
    // y is the row inside each 4 x 4 plane. The two image rows fill rows 1 and 2, and the padding
    // rows stay zero.
    const int y = (k % 16) / 4;
    EXPECT_EQ(half[static_cast<std::size_t>(k)], y == 1 || y == 2 ? 0.25f : 0.f) << k;
  }
}

// In RKNN mode the network reads the 8-bit three-channel canvas in the
// image's channel order (the stand-in runtime echoes its input bytes).
TEST(BaseDetectionModule, RknnModeHandsOverTheEightBitCanvas) {
  const std::string path = lumivex_test::makeTempDir() + "/standin.rknn";
  const std::string model = lumivex_test::makeRknnStandInModel({{1, {1, 4, 4, 3}}}, {{1, 8, 6}});
  std::ofstream(path, std::ios::binary).write(model.data(), static_cast<std::streamsize>(model.size()));
  Context config;
  config["model_path"] = path;
  config["key_len"] = 0L;
  config["use_rknn"] = true;
  config["raw_output"] = true;
  config["need_bgr"] = true;
  config["ONNXRuntime"]["library_path"] = lumivex_test::rknnStandInDir();
  m::FaceDetectionModule block(config, nullptr);
  struct Case {
    cv::Mat image;
    float first, second, third;
  };
  const Case cases[] = {
      {cv::Mat(4, 4, CV_8UC3, cv::Scalar(10, 20, 30)), 10, 20, 30},
      {cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(40)), 40, 40, 40},
      {cv::Mat(4, 4, CV_32FC3, cv::Scalar(1.4, 2.6, 300)), 1, 3, 255},
  };
  for (const Case& c : cases) {
    const std::vector<float> values = networkInput(block, c.image);
    ASSERT_EQ(values.size(), 48u);
    for (int k = 0; k < 48; k += 3) {
      EXPECT_EQ(values[static_cast<std::size_t>(k)], c.first) << k;
      EXPECT_EQ(values[static_cast<std::size_t>(k + 1)], c.second) << k;
      EXPECT_EQ(values[static_cast<std::size_t>(k + 2)], c.third) << k;
    }
  }
}

TEST(BaseDetectionModule, RawOutputKeepsEveryRowAndLeavesObjectsAlone) {
  m::HeadDetectionModule block(rawEchoConfig(), nullptr);
  Context request = withImage(echoImage({{2, 2, 2, 2, 0.5f}}, 6));
  request["objects"] = std::string("kept");
  block.process(request);
  const auto rows = request.at("body_boxes").get<std::vector<std::vector<float>>>();
  ASSERT_EQ(rows.size(), 8u);
  // Raw output keeps every row, including the seven zero rows, with the unset sixth value at 0.
  EXPECT_EQ(rows[0], (std::vector<float>{2, 2, 2, 2, 0.5f, 0}));
  EXPECT_EQ(request.at("objects").get<std::string>(), "kept");
}

// An array request is processed element by element, and each element gets its own "objects".
TEST(BaseDetectionModule, ArrayOfImagesGivesResultsInOrder) {
  m::FaceDetectionModule block(blockConfig("ssyv_echo_d6"), nullptr);
  Context request;
  request.push_back(withImage(echoImage({{1, 1, 2, 2, 0.75f}}, 6)));
  request.push_back(withImage(echoImage({{3, 3, 2, 2, 0.875f}, {1, 1, 2, 2, 0.625f}}, 6)));
  block.process(request);
  ASSERT_TRUE(request.isArray());
  ASSERT_EQ(request.size(), 2u);
  EXPECT_EQ(entriesOf(request[0], "face").size(), 1u);
  const std::vector<Entry> second = entriesOf(request[1], "face");
  ASSERT_EQ(second.size(), 2u);
  // The 0.875 row comes first; centre 3, 3 and size 2 span 0.5..1.
  EXPECT_EQ(second[0].bbox, (std::vector<double>{0.5, 0.5, 1, 1}));
}

TEST(BaseDetectionModule, BodyHeadAndHandBlocksWriteTheSameBoxes) {
  const cv::Mat image = echoImage({{1, 1, 2, 2, 0.75f}, {3, 3, 2, 2, 0.875f}}, 6);
  std::vector<std::unique_ptr<m::ProcessingBlock>> blocks;
  blocks.push_back(std::make_unique<m::BodyDetectionModule>(blockConfig("ssyv_echo_d6"), nullptr));
  blocks.push_back(std::make_unique<m::HeadDetectionModule>(blockConfig("ssyv_echo_d6"), nullptr));
  blocks.push_back(std::make_unique<m::HandDetectionModule>(blockConfig("ssyv_echo_d6"), nullptr));
  std::vector<Context> results;
  for (auto& block : blocks) {
    Context request = withImage(image);
    block->process(request);
    results.push_back(request.at("objects"));
  }
  const char* names[] = {"body", "head", "hand"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i].size(), 2u);
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(results[i][static_cast<std::int64_t>(j)].at("class").get<std::string>(), names[i]);
      // Once "class" is removed, the three blocks must agree on every other field.
      results[i][static_cast<std::int64_t>(j)].erase("class");
    }
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(FaceDetectionModule, FactoryDefaultLoadsTheEncipheredModel) {
  Context config;
  config["unit_type"] = std::string("FACE_DETECTOR");
  config["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  // There is no model_path here, so the factory loads the default model for FACE_DETECTOR under
  // the given root.
  FrontEnd block(config, lumivex_test::dataDir() + "/blocks_root");
  Context request = withImage(cv::Mat(100, 200, CV_8UC3, cv::Scalar::all(9)));
  block.process(request);
  const std::vector<Entry> faces = entriesOf(request, "face");
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].bbox, (std::vector<double>{0, 0, 1, 1}));
}

}  // namespace
