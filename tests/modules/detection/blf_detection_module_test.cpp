/*
 * Tests BLFDetectionModule, which reads a prior table stored in its model file and decodes one
 * regression row and logit per prior. It filters faces by score and suppresses overlaps, then
 * reports each face with a box built from its keypoints. Most tests use a 4-prior echo network fed
 * with a 4 x 17 float image whose pixels are the network output. The others use tiny fixed models,
 * the public networks behind the factory modifications, or models made to be refused at
 * construction or during a call. Every failing call must leave the caller's request as it was.
 */
#include "modules/detection/blf_detection_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context.hpp"
#include "data/context_json.hpp"
#include "data/image_blob.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::BLFDetectionModule;
using FrontEnd = zorb::lumivex::xev::ProcessingBlock;

// A plain model file written by tests/support/make_onnx_models.py.
Context blfConfig(const std::string& model) {
  // Unlike blockConfig, the file name here includes its extension.
  Context config;
  config["model_path"] = lumivex_test::dataDir() + "/onnx/" + model;
  config["key_len"] = 0L;
  config["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  return config;
}

Context withImage(const cv::Mat& image) {
  Context request;
  nyx::data::cvMatToBsm(request["image"], image, true);
  return request;
}

// Configuration for the factory front end; the modification selects the model variant and its
// defaults.
Context factoryConfig(const std::string& modification) {
  Context config;
  config["unit_type"] = std::string("FACE_DETECTOR");
  config["modification"] = modification;
  config["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  return config;
}

// The four items of "bbox", each a double.
std::vector<double> bboxOf(const Context& object) {
  const Context& bbox = object.at("bbox");
  std::vector<double> values;
  for (std::size_t i = 0; i < bbox.size(); ++i) values.push_back(bbox[static_cast<std::int64_t>(i)].get<double>());
  return values;
}

// The echo network (tests/support: blf_echo_4*) reads a 4 x 17 float image as
// four rows of 51 values: a row's values 0..15 are the regressions of prior
// i, value 16 its logit. Every prior is centred at (0.5, 0.5) with size 1;
// the network input is 17 wide and 4 high.
constexpr int kEchoPriors = 4;
// Regression values are multiplied by these sizes, so the network reports offsets in input pixels.
constexpr float kEchoWidth = 17.f;
constexpr float kEchoHeight = 4.f;

struct EchoRow {
  float x1, y1, x2, y2;  // regressed box, image fractions
  float score;           // 0: the row stays out (logit -100)
  float face;            // keypoints of a face whose bbox is `face` wide, centred; 0: all at the centre
};

// Inverse of the logistic function; p = 0.5 gives a logit of 0.
float logitOf(float p) { return static_cast<float>(std::log(static_cast<double>(p) / (1.0 - p))); }

cv::Mat echoImage(const std::vector<EchoRow>& rows) {
  cv::Mat image(kEchoPriors, 17, CV_32FC3, cv::Scalar::all(0));
  for (int i = 0; i < kEchoPriors; ++i) {
    // Rows that are not given keep a logit of -100, which keeps them out at any threshold tested.
    std::vector<float> values(51, 0.f);
    values[16] = -100.f;
    if (i < static_cast<int>(rows.size()) && rows[i].score > 0) {
      const EchoRow& r = rows[static_cast<std::size_t>(i)];
      // The regression is the box centre relative to the prior centre 0.5, scaled to input pixels.
      // For x1 0.2 and x2 0.8 it is 0 for the centre and 0.6 x 17 = 10.2 for the width.
      values[0] = ((r.x1 + r.x2) / 2 - 0.5f) * kEchoWidth;
      values[1] = ((r.y1 + r.y2) / 2 - 0.5f) * kEchoHeight;
      values[2] = (r.x2 - r.x1) * kEchoWidth;
      values[3] = (r.y2 - r.y1) * kEchoHeight;
      // Eyes, nose, mouth, ear points of a face `face` wide around the centre.
      const float s = r.face / 0.5f;
      const float points[6][2] = {{-0.125f, -0.125f}, {0.125f, -0.125f}, {0.f, 0.f},
                                  {0.f, 0.125f},      {-0.25f, -0.0625f}, {0.25f, -0.0625f}};
      for (int j = 0; j < 6; ++j) {
        values[4 + 2 * j] = s * points[j][0] * kEchoWidth;
        values[5 + 2 * j] = s * points[j][1] * kEchoHeight;
      }
      values[16] = logitOf(r.score);
    }
    // The block reverses the channel order before the network reads them.
    for (int k = 0; k < 51; ++k) image.at<cv::Vec3f>(i, k / 3)[2 - k % 3] = values[static_cast<std::size_t>(k)];
  }
  return image;
}

// What a test checks of one reported entry.
struct Found {
  std::int64_t id;
  float confidence;
  float width;  // bbox width
};

// Collects id, confidence and bbox width of each reported face, in the block's order.
std::vector<Found> found(const Context& request) {
  std::vector<Found> out;
  const Context& objects = request.at("objects");
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Context& o = objects[static_cast<std::int64_t>(i)];
    const std::vector<double> b = bboxOf(o);
    out.push_back({o.at("id").get<std::int64_t>(), static_cast<float>(o.at("confidence").get<double>()),
                   static_cast<float>(b[2] - b[0])});
  }
  return out;
}

// The public BlazeFace networks made into BLF models (tests/modules/CMakeLists.txt)
// find the one face of the photo, about 93 x 93 pixels at (179, 82); with the
// channels the other way round the front network's score falls below 0.8.
TEST(BLFDetectionModule, FindsTheAstronautsFaceThroughTheFactory) {
  const std::string root = lumivex_test::dataDir() + "/blf_real";
  cv::Mat photo = cv::imread(root + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty()) << root << "/astronaut.png is missing: run scripts/setup-deps.sh and build again";
  ASSERT_EQ(photo.size(), cv::Size(512, 512));
  ASSERT_EQ(photo.type(), CV_8UC3);
  // Red, green, blue, as in a request Context made from a photo.
  cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);

  for (const char* modification : {"blf_front", "blf_back"}) {
    SCOPED_TRACE(modification);
    FrontEnd block(factoryConfig(modification), root);
    Context request = withImage(photo);
    block.process(request);
    const Context& objects = request.at("objects");
    ASSERT_EQ(objects.size(), 1u) << nyx::data::contextToJson(objects);
    const Context& face = objects[0];
    EXPECT_EQ(face.at("id").get<std::int64_t>(), 0);
    EXPECT_EQ(face.at("class").get<std::string>(), "face");
    EXPECT_FALSE(face.contains("score"));
    EXPECT_GE(face.at("confidence").get<double>(), 0.8);
    const std::vector<double> b = bboxOf(face);
    // Only the box centre is checked, within a range around the known face, because the two
    // networks differ slightly.
    const double cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2;
    EXPECT_GE(cx, 0.35);
    EXPECT_LE(cx, 0.53);
    EXPECT_GE(cy, 0.16);
    EXPECT_LE(cy, 0.34);
  }
}

TEST(BLFDetectionModule, ReportedBoxComesFromTheKeypoints) {
  BLFDetectionModule block(blfConfig("blf_one_prior_128.model"));
  Context request = withImage(cv::Mat(256, 256, CV_8UC3, cv::Scalar(10, 20, 30)));
  request["objects"] = std::string("old");
  block.process(request);
  const Context& objects = request.at("objects");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("id").get<std::int64_t>(), 0);
  EXPECT_EQ(objects[0].at("class").get<std::string>(), "face");
  // The expected confidence is the logistic of 3 rounded to float and then widened to double.
  EXPECT_EQ(objects[0].at("confidence").get<double>(), static_cast<double>(static_cast<float>(1.0 / (1.0 + std::exp(-3.0)))));
  EXPECT_EQ(bboxOf(objects[0]), (std::vector<double>{0.25, 0.1875, 0.75, 0.7250000238418579}));
  EXPECT_FALSE(request.contains("objects@input"));
}

TEST(BLFDetectionModule, FrontDefaultsComeFromTheFactoryAndBackUsesItsOwn) {
  // Both default model files hold one face of score 0.6.
  const std::string root = lumivex_test::dataDir() + "/blocks_root";
  const cv::Mat image(128, 128, CV_8UC3, cv::Scalar::all(0));
  FrontEnd front(factoryConfig("blf_front"), root);
  Context request = withImage(image);
  front.process(request);
  ASSERT_EQ(request.at("objects").size(), 1u);
  EXPECT_NEAR(request.at("objects")[0].at("confidence").get<double>(), 0.6, 1e-6);

  FrontEnd back(factoryConfig("blf_back"), root);
  Context again = withImage(image);
  back.process(again);
  // The back modification's own defaults leave out the same 0.6 face, so "objects" is an empty
  // array.
  EXPECT_TRUE(again.at("objects").isArray());
  EXPECT_EQ(again.at("objects").size(), 0u);
}

TEST(BLFDetectionModule, ScoreMustBeAboveTheConfidenceThreshold) {
  Context config = blfConfig("blf_echo_4.model");
  config["confidence_threshold"] = 0.5;
  BLFDetectionModule block(config);
  // A logit of 0 is a score of exactly 0.5.
  const EchoRow row{0.2f, 0.2f, 0.8f, 0.8f, 0.5f, 0.5f};
  Context request = withImage(echoImage({row}));
  request["objects"].push_back(Context());
  block.process(request);
  EXPECT_TRUE(request.at("objects").isArray());
  EXPECT_EQ(request.at("objects").size(), 0u);
}

struct SuppressionCase {
  const char* name;
  double confidence;
  double iou;
  double minSize;
  std::vector<EchoRow> rows;
  std::vector<Found> expected;
};

class BLFSuppression : public ::testing::TestWithParam<SuppressionCase> {};

TEST_P(BLFSuppression, KeepsTheExpectedFaces) {
  const SuppressionCase& c = GetParam();
  // Each case runs on both echo models, one with its two outputs in the other order, and must give
  // the same faces.
  for (const char* model : {"blf_echo_4.model", "blf_echo_4_swapped.model"}) {
    SCOPED_TRACE(model);
    Context config = blfConfig(model);
    config["confidence_threshold"] = c.confidence;
    config["iou_threshold"] = c.iou;
    config["min_size"] = c.minSize;
    BLFDetectionModule block(config);
    Context request = withImage(echoImage(c.rows));
    block.process(request);
    const std::vector<Found> got = found(request);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.expected[i].id) << i;
      // The sigmoid and box arithmetic run in float, so the comparison allows a small tolerance.
      EXPECT_NEAR(got[i].confidence, c.expected[i].confidence, 1e-6) << i;
      EXPECT_NEAR(got[i].width, c.expected[i].width, 1e-5) << i;
    }
  }
}

// For the first case, using the rows' x ranges: A and C meet over 0.2..0.45, which is 0.25 out of
// a union of 0.8, giving IoU 0.3125. C and B also reach 0.3125. Both are above 0.2.
const SuppressionCase kSuppression[] = {
    // C (0.7) overlaps A (0.9) and B (0.5), which do not overlap: C is
    // rejected by A and still removes B.
    {"RejectedCandidateStillRemovesLowerKeptBoxes",
     0.3,
     0.2,
     0,
     {{0.f, 0.f, 0.45f, 1.f, 0.9f, 0.3f}, {0.55f, 0.f, 1.f, 1.f, 0.5f, 0.4f}, {0.2f, 0.f, 0.8f, 1.f, 0.7f, 0.5f}},
     {{0, 0.9f, 0.3f}}},
    {"EqualScoresKeepTheLowerPrior",
     0.3,
     0.5,
     0,
     {{0.1f, 0.1f, 0.9f, 0.9f, 0.8f, 0.3f}, {0.1f, 0.1f, 0.9f, 0.9f, 0.8f, 0.4f}},
     {{0, 0.8f, 0.3f}}},
    {"HigherLaterScoreReplacesTheKeptBox",
     0.3,
     0.5,
     0,
     {{0.1f, 0.1f, 0.9f, 0.9f, 0.6f, 0.3f}, {0.1f, 0.1f, 0.9f, 0.9f, 0.8f, 0.4f}},
     {{0, 0.8f, 0.4f}}},
    {"NegativeIouThresholdReportsEveryCandidate",
     0.3,
     -1,
     0,
     {{0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.3f}, {0.1f, 0.1f, 0.9f, 0.9f, 0.8f, 0.4f}, {0.2f, 0.2f, 0.8f, 0.8f, 0.7f, 0.5f}},
     {{0, 0.9f, 0.3f}, {1, 0.8f, 0.4f}, {2, 0.7f, 0.5f}}},
    {"BoxClampedToZeroWidthIsSkipped",
     0.3,
     0.5,
     0,
     {{-0.6f, 0.1f, -0.1f, 0.9f, 0.95f, 0.3f}, {0.1f, 0.1f, 0.9f, 0.9f, 0.6f, 0.4f}},
     {{0, 0.6f, 0.4f}}},
    {"SizeFilterLeavesGapsInTheIds",
     0.3,
     -1,
     0.1,
     {{0.f, 0.f, 0.3f, 0.3f, 0.9f, 0.5f}, {0.3f, 0.3f, 0.6f, 0.6f, 0.8f, 0.05f}, {0.6f, 0.6f, 0.9f, 0.9f, 0.7f, 0.4f}},
     {{0, 0.9f, 0.5f}, {2, 0.7f, 0.4f}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BLFSuppression, ::testing::ValuesIn(kSuppression),
                         [](const ::testing::TestParamInfo<SuppressionCase>& info) { return info.param.name; });

TEST(BLFDetectionModule, LeavesTheCallersPixelsUnchanged) {
  BLFDetectionModule block(blfConfig("blf_one_prior_128.model"));
  cv::Mat colour(128, 128, CV_8UC3), grey(128, 128, CV_32FC1);
  cv::randu(colour, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::randu(grey, cv::Scalar::all(0), cv::Scalar::all(1));
  // Both an 8-bit colour image and a float grey image must come back byte for byte as before.
  for (const cv::Mat& image : {colour, grey}) {
    Context request = withImage(image);
    const cv::Mat before = nyx::data::bsmToCvMat(request.at("image"), true);
    block.process(request);
    const cv::Mat after = nyx::data::bsmToCvMat(request.at("image"), false);
    ASSERT_EQ(after.type(), before.type());
    EXPECT_EQ(std::memcmp(after.data, before.data, before.total() * before.elemSize()), 0);
    EXPECT_EQ(request.at("objects").size(), 1u);
  }
}

struct CallFailure {
  const char* name;
  const char* model;
  std::function<Context()> request;
  const char* message;
};

class BLFCallFailure : public ::testing::TestWithParam<CallFailure> {};

TEST_P(BLFCallFailure, ReportsTheErrorAndKeepsTheCallersContext) {
  const CallFailure& c = GetParam();
  BLFDetectionModule block(blfConfig(c.model));
  Context request = c.request();
  // Copied before the call so the Context can be compared after the failure.
  const Context original = request;
  EXPECT_EQ(messageOf([&] { block.process(request); }), c.message);
  EXPECT_EQ(request, original);
}

Context colourRequest(int side) {
  Context r = withImage(cv::Mat(side, side, CV_8UC3, cv::Scalar::all(7)));
  r["objects"] = std::string("kept");
  return r;
}

// In order: a 16-bit image is refused, the batch-2 model's output is refused, a model whose output
// has more rows than the table has priors is refused, and an array of requests is refused as a
// whole.
const CallFailure kCallFailures[] = {
    {"SixteenBitImage", "blf_one_prior_128.model", [] { return withImage(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1))); },
     "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333."},
    {"BatchOfTwo", "blf_batch2.model", [] { return colourRequest(128); },
     "Assertion failed (batch output not supported yet), error code: 0x7b64809c."},
    {"MoreRowsThanPriors", "blf_echo_4_three_priors.model", [] { return withImage(echoImage({})); },
     "Assertion failed (unsupported output shape), error code: 0x7b64809c."},
    {"ArrayOfImages", "blf_one_prior_128.model",
     [] {
       Context r;
       r.push_back(colourRequest(128));
       r.push_back(colourRequest(128));
       return r;
     },
     "multiple input is not supported"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BLFCallFailure, ::testing::ValuesIn(kCallFailures),
                         [](const ::testing::TestParamInfo<CallFailure>& info) { return info.param.name; });

TEST(BLFDetectionModule, SwappedOutputsGiveTheSameObjects) {
  const std::vector<EchoRow> rows = {{0.1f, 0.1f, 0.5f, 0.5f, 0.9f, 0.3f}, {0.5f, 0.5f, 0.9f, 0.9f, 0.7f, 0.2f}};
  Context a = withImage(echoImage(rows)), b = withImage(echoImage(rows));
  // Each temporary block is built and used once.
  BLFDetectionModule(blfConfig("blf_echo_4.model")).process(a);
  BLFDetectionModule(blfConfig("blf_echo_4_swapped.model")).process(b);
  EXPECT_EQ(a.at("objects").size(), 2u);
  EXPECT_EQ(a.at("objects"), b.at("objects"));
}

TEST(BLFDetectionModule, ConstructionRefusals) {
  struct Case {
    const char* model;
    std::function<void(Context&)> edit;
    // Library failures are checked for their code as well; other failures are checked only by
    // message.
    std::uint32_t code;  // 0: not the library error
    const char* message;
  };
  const auto none = [](Context&) {};
  const Case cases[] = {
      {"blf_echo_4_no_header.onnx", none, 0x3c5e8a61u,
       "Assertion failed (the model file has no prior table), error code: 0x3c5e8a61."},
      {"blf_echo_4_empty_extra.model", none, 0x3c5e8a61u,
       "Assertion failed (the model file has no prior table), error code: 0x3c5e8a61."},
      {"blf_echo_4_short_table.model", none, 0x3c5e8a61u,
       "Assertion failed (the prior table of 4 priors needs 68 bytes, the model has 64), error code: 0x3c5e8a61."},
      {"blf_echo_4_negative_count.model", none, 0, "vector::reserve"},
      {"blf_input_c4.model", none, 0x6a9d2e14u,
       "Assertion failed (the network input must be [1, H, W, 3] of 32-bit floats; the model's is [1, 8, 8, 4] of "
       "4-byte elements), error code: 0x6a9d2e14."},
      {"blf_input_nchw.model", none, 0x6a9d2e14u,
       "Assertion failed (the network input must be [1, H, W, 3] of 32-bit floats; the model's is [1, 3, 8, 8] of "
       "4-byte elements), error code: 0x6a9d2e14."},
      {"blf_input_uint8.model", none, 0x6a9d2e14u,
       "Assertion failed (the network input must be [1, H, W, 3] of 32-bit floats; the model's is [1, 8, 8, 3] of "
       "1-byte elements), error code: 0x6a9d2e14."},
      {"blf_echo_4.model", [](Context& c) { c["iou_threshold"] = 1L; }, 0, "Context type mismatch: d was requested"},
      {"blf_echo_4.model", [](Context& c) { c["confidence_threshold"] = 0.5f; }, 0,
       "Context type mismatch: d was requested"},
      {"blf_echo_4.model", [](Context& c) { c["min_size"] = std::string("big"); }, 0,
       "(retype_as): Bad conversion error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Context config = blfConfig(c.model);
    c.edit(config);
    // The block is built inside the lambda so that messageOf and codeOf each build it again.
    const auto make = [&] { BLFDetectionModule block(config); };
    EXPECT_EQ(messageOf(make), c.message);
    if (c.code != 0) {
      EXPECT_EQ(codeOf(make), c.code);
    }
  }
}

}  // namespace
