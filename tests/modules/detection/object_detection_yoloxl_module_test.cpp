/*
 * Tests the YOLOXL object detector in stages. prepareInput pads an image to a square, scales it to
 * the network input and writes the blob together with a ResultOffset (left, top, scale). decode
 * reads output rows of six floats (x1, y1, x2, y2, score, class), maps class numbers to names,
 * applies the confidence threshold and suppression across classes, and writes normalised boxes.
 * The full module is run through test models on a batch, in raw-output mode, with models and
 * outputs it refuses, and as built by the unit factory.
 */
#include "modules/detection/object_detection_yoloxl_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace yoloxl = nyx::modules::yoloxl;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::ObjectDetectionYOLOXLModule;
using FrontEnd = zorb::lumivex::xev::ProcessingBlock;

Context withImage(const cv::Mat& image) {
  Context request;
  nyx::data::cvMatToBsm(request["image"], image, true);
  return request;
}

// NCHW input shape of a 640-pixel square network.
const std::vector<std::int64_t> kShape640{1, 3, 640, 640};

TEST(ObjectDetectionYOLOXLModule, SquarePaddingAndOffset) {
  struct Case {
    int width, height, left, top;
    double scale;
  };
  // Offsets are in image pixels, and scale is the padded side divided by the network side. 640x480
  // pads to 640 with (640-480)/2 = 80 rows on top at scale 1; 100x50 pads to 100 with 25 rows on
  // top at scale 100/640 = 0.15625; 50x100 pads 25 columns on the left.
  for (const Case& c : {Case{640, 480, 0, 80, 1.0}, Case{100, 50, 0, 25, 0.15625}, Case{50, 100, 25, 0, 0.15625}}) {
    const Context request = withImage(cv::Mat(c.height, c.width, CV_8UC3, cv::Scalar::all(9)));
    Context prepared;
    yoloxl::prepareInput(request, prepared, kShape640);
    EXPECT_EQ(prepared.at("result_offset").get<yoloxl::ResultOffset>(), yoloxl::ResultOffset(c.left, c.top, c.scale))
        << c.width << "x" << c.height;
    const cv::Mat& blob = prepared.at("img_blob").get<cv::Mat>();
    EXPECT_EQ(blob.dims, 4);
    EXPECT_EQ(blob.size[1], 3);
    EXPECT_EQ(blob.size[2], 640);
  }
}

TEST(ObjectDetectionYOLOXLModule, NormalizationTypes) {
  // A float image of the network's size keeps its values until the remap.
  cv::Mat image(8, 8, CV_32FC3, cv::Scalar(83.895, 87.21, 90.015));
  image.at<cv::Vec3f>(0, 1)[0] = 113.73f;
  const std::vector<std::int64_t> shape{1, 3, 8, 8};
  struct Case {
    long type;
    float first, second;
  };
  // Channel-0 values at pixels 0 and 1 of the first plane: type 1 changes them, while types 3 and
  // 0 pass them through unchanged.
  for (const Case& c : {Case{1, 103.67971527f, 165.32316342f}, Case{3, 83.895f, 113.73f}, Case{0, 83.895f, 113.73f}}) {
    Context request = withImage(image);
    request["normalization_type"] = c.type;
    Context prepared;
    yoloxl::prepareInput(request, prepared, shape);
    const cv::Mat& blob = prepared.at("img_blob").get<cv::Mat>();
    const float* plane0 = blob.ptr<float>(0, 0);
    EXPECT_NEAR(plane0[0], c.first, 2e-4) << c.type;
    EXPECT_NEAR(plane0[1], c.second, 2e-4) << c.type;
  }
  Context request = withImage(image);
  // The normalization type must be stored as a long; an int32 value fails the typed read.
  request["normalization_type"] = std::int32_t{1};
  Context prepared;
  EXPECT_EQ(messageOf([&] { yoloxl::prepareInput(request, prepared, shape); }),
            "Context type mismatch: l was requested");
  // A 16-bit image is rejected; only 8U and 32F inputs are accepted.
  Context deep = withImage(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1)));
  EXPECT_EQ(messageOf([&] { yoloxl::prepareInput(deep, prepared, shape); }),
            "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.");
}

// Decodes rows for a 100 x 100 image with no padding and scale 1.
Context decodeRows(const std::vector<std::vector<float>>& rows, const yoloxl::Settings& settings) {
  Context request = withImage(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(0)));
  request["objects"] = std::string("old");
  Context prepared;
  // One output of shape 1 x rows x 6; the zero offset at scale 1 makes network coordinates equal
  // image pixels.
  prepared["output_shapes"] = std::vector<std::vector<std::int64_t>>{{1, static_cast<std::int64_t>(rows.size()), 6}};
  prepared["output_types"] = std::vector<int>{1};
  prepared["result_offset"] = yoloxl::ResultOffset(0, 0, 1.0);
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  // The float rows are handed over as raw bytes for output 0.
  yoloxl::decode(reinterpret_cast<const unsigned char*>(flat.data()), request, prepared, 0, settings);
  return request;
}

TEST(ObjectDetectionYOLOXLModule, ClassesScoresAndSuppression) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<float>> rows;
    std::vector<std::string> classes;
  };
  // "classes suppress each other": the boxes have IoU 1444/1600 ≈ 0.90, and the 0.9 "car" (class
  // 2) removes the class-0 box although the classes differ.
  const std::vector<Case> cases = {
      {"unnamed class never reported", {{0, 0, 10, 10, 0.9f, 4}, {50, 50, 60, 60, 0.6f, 67}}, {"phone"}},
      {"classes suppress each other", {{0, 0, 40, 40, 0.7f, 0}, {2, 2, 40, 40, 0.9f, 2}}, {"car"}},
      {"score equal to the threshold kept", {{0, 0, 10, 10, 0.5f, 0}, {50, 50, 60, 60, 0.49f, 0}}, {"body"}},
      {"class outside the table skipped", {{0, 0, 10, 10, 0.9f, 80}, {0, 0, 10, 10, 0.9f, -1}, {0, 0, 10, 10, 0.9f, nan}}, {}},
      {"zero score never reported", {{0, 0, 10, 10, 0.f, 0}}, {}},
  };
  for (const Case& c : cases) {
    yoloxl::Settings settings;
    // Only this case lowers the threshold to 0, so the zero score is dropped by its own rule and
    // not by the threshold.
    if (std::string(c.name) == "zero score never reported") settings.confidenceThreshold = 0;
    const Context request = decodeRows(c.rows, settings);
    const Context& objects = request.at("objects");
    if (c.classes.empty()) {
      EXPECT_TRUE(objects.isEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(objects.size(), c.classes.size()) << c.name;
    for (std::size_t i = 0; i < c.classes.size(); ++i) {
      const Context& o = objects[static_cast<std::int64_t>(i)];
      EXPECT_EQ(o.at("class").get<std::string>(), c.classes[i]) << c.name;
      // Ids count from 0 in output order, and "score" and "confidence" hold the same value.
      EXPECT_EQ(o.at("id").get<std::int64_t>(), static_cast<std::int64_t>(i));
      EXPECT_EQ(o.at("score").get<double>(), o.at("confidence").get<double>());
    }
  }

  // Fractions are truncated before mapping.
  const Context truncated = decodeRows({{10.7f, 20.2f, 50.9f, 60.5f, 0.9f, 0}}, yoloxl::Settings{});
  const Context& bbox = truncated.at("objects")[0].at("bbox");
  EXPECT_EQ(bbox[0].get<double>(), 0.1);
  EXPECT_EQ(bbox[1].get<double>(), 0.2);
  EXPECT_EQ(bbox[2].get<double>(), 0.5);
  EXPECT_EQ(bbox[3].get<double>(), 0.6);
}

Context yoloxlConfig(const std::string& model) { return block_test::blockConfig(model); }

TEST(ObjectDetectionYOLOXLModule, ThroughTheModel) {
  // 640 x 480 in a 64-pixel network: padding 80 above, scale 10; the row box
  // (0, 8, 64, 56) covers the image.
  ObjectDetectionYOLOXLModule block(yoloxlConfig("yoloxl_rows_64"), nullptr, nullptr);
  Context requests;
  // Two requests in one batch; the second is a single-channel image already at the network size
  // and still yields two objects.
  requests.push_back(withImage(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(50))));
  requests.push_back(withImage(cv::Mat(64, 64, CV_8UC1, cv::Scalar::all(50))));
  block.process(requests);
  ASSERT_EQ(requests.size(), 2u);
  const Context& first = requests[0].at("objects");
  // Rows 0 and 1 overlap (IoU about 0.78): only the body (0.9) and the car stay.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].at("class").get<std::string>(), "body");
  EXPECT_EQ(first[1].at("class").get<std::string>(), "car");
  // y1 = 8 network pixels · scale 10 − 80 rows of padding = 0, divided by the height 480.
  EXPECT_EQ(first[0].at("bbox")[1].get<double>(), (8 * 10.0 - 80) / 480);
  EXPECT_EQ(requests[1].at("objects").size(), 2u);

  // Raw output through an echo network: channel 0 of the border is 127, the
  // other channels 0.
  Context raw = yoloxlConfig("yoloxl_echo_8");
  // With raw output the flat network output goes to "body_boxes" as rows of six floats, and
  // "objects" is left as it was.
  raw["raw_output"] = true;
  ObjectDetectionYOLOXLModule echo(raw, nullptr, nullptr);
  Context request = withImage(cv::Mat(4, 8, CV_8UC3, cv::Scalar(10, 20, 30)));
  request["objects"] = std::string("kept");
  echo.process(request);
  EXPECT_EQ(request.at("objects").get<std::string>(), "kept");
  const auto& rows = request.at("body_boxes").get<std::vector<std::vector<float>>>();
  // 3 planes of 8x8 = 192 floats make 32 rows of 6; row r, element k is flat index 6r+k.
  ASSERT_EQ(rows.size(), 32u);
  // The 4x8 image is padded with 2 rows above and below, so image row 0 is network row 2, at flat
  // index 16 of each plane (plane starts 0, 64 and 128).
  EXPECT_EQ(rows[0][0], 127.f);  // plane 0, pixel (0, 0)
  EXPECT_EQ(rows[10][4], 0.f);   // plane 1, pixel (0, 0)
  EXPECT_EQ(rows[21][2], 0.f);   // plane 2, pixel (0, 0)
  EXPECT_EQ(rows[2][4], 10.f);   // plane 0, pixel (2, 0)
  EXPECT_EQ(rows[13][2], 20.f);  // plane 1, pixel (2, 0)
  EXPECT_EQ(rows[24][0], 30.f);  // plane 2, pixel (2, 0)
}

TEST(ObjectDetectionYOLOXLModule, RefusedModelsAndOutputs) {
  // A non-square input and a single-channel input are both refused while the module is built, with
  // the same code.
  EXPECT_EQ(codeOf([] { ObjectDetectionYOLOXLModule b(yoloxlConfig("yoloxl_not_square"), nullptr, nullptr); }),
            0x4d1c93e7u);
  EXPECT_EQ(codeOf([] { ObjectDetectionYOLOXLModule b(yoloxlConfig("ssyv_input_c1"), nullptr, nullptr); }),
            0x4d1c93e7u);
  ObjectDetectionYOLOXLModule d7(yoloxlConfig("yoloxl_d7"), nullptr, nullptr);
  Context request = withImage(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(1)));
  const Context before(request);
  // The unsupported output shape is found only while processing, and the request is left as it was
  // before the call.
  EXPECT_EQ(messageOf([&] { d7.process(request); }),
            "Assertion failed (unsupported output shape), error code: 0x7b64809c.");
  EXPECT_TRUE(request == before);
}

TEST(ObjectDetectionYOLOXLModule, BuiltByTheUnitFactory) {
  Context config = yoloxlConfig("yoloxl_rows_64");
  config["unit_type"] = std::string("OBJECT_DETECTOR");
  // "unit_type" makes the factory build this detector from the same configuration.
  FrontEnd block(config, lumivex_test::dataDir() + "/blocks_root");
  Context request = withImage(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(1)));
  block.process(request);
  EXPECT_EQ(request.at("objects").size(), 2u);
}

}  // namespace
