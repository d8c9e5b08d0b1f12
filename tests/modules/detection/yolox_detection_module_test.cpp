/*
 * Tests the YOLOX detector. letterboxTopLeft scales the image into a grey canvas at the top left,
 * and normalizeToPlanarRgb turns it into mean/std-normalized RGB planes. gridCells lists the cells
 * of the output grid, and decodeGrid thresholds and suppresses rows of six numbers per cell. The
 * module runs a one-cell test model end to end, writing "objects" with id, score and bbox. The
 * failure cases show that unsupported image depths and output shapes throw before the request
 * changes.
 */
#include "modules/detection/yolox_detection_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

namespace yolox = nyx::modules::yolox;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::YoloXCandidate;
using nyx::modules::YoloXDetectionModule;

Context withImage(const cv::Mat& image) {
  Context request;
  nyx::data::cvMatToBsm(request["image"], image, true);
  return request;
}

TEST(YoloXDetectionModule, LetterboxTopLeft) {
  float ratio = 0;
  const cv::Mat canvas = yolox::letterboxTopLeft(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3)), 640, 640, ratio);
  // 1280 x 720 into 640 x 640 scales by 0.5 to 640 x 360. Rows from 360 down are filled with 114.
  EXPECT_EQ(ratio, 0.5f);
  EXPECT_EQ(canvas.at<cv::Vec3b>(359, 639), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(canvas.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(canvas.at<cv::Vec3b>(360, 0), cv::Vec3b(114, 114, 114));
  EXPECT_EQ(canvas.at<cv::Vec3b>(639, 639), cv::Vec3b(114, 114, 114));

  // A float image is taken as 0..1.
  const cv::Mat fromFloat = yolox::letterboxTopLeft(cv::Mat(32, 32, CV_32FC3, cv::Scalar(0.5, 1, 0)), 32, 32, ratio);
  // A value of 0.5 x 255 = 127.5 lands as 128, and 1 becomes 255.
  EXPECT_EQ(fromFloat.at<cv::Vec3b>(5, 5), cv::Vec3b(128, 255, 0));

  // Other channel counts cannot be copied into the canvas.
  EXPECT_THROW(yolox::letterboxTopLeft(cv::Mat(32, 32, CV_8UC1, cv::Scalar::all(0)), 32, 32, ratio), cv::Exception);

  cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(0, 0, 255));  // blue, green, red
  const std::vector<float> planes = yolox::normalizeToPlanarRgb(pixel);
  // The stored BGR pixel is read as RGB, so plane 0 holds red. Red is scaled to 1 and normalized
  // with the first mean and standard deviation.
  EXPECT_EQ(planes[0], (1.f - 0.485f) / 0.229f);
  EXPECT_EQ(planes[1], (0.f - 0.456f) / 0.224f);
  EXPECT_EQ(planes[2], (0.f - 0.406f) / 0.225f);
}

TEST(YoloXDetectionModule, GridDecodingAndSuppression) {
  // With strides 8, 16 and 32, a 64 x 64 input has 64 + 16 + 4 = 84 cells, and a 640 x 640 input
  // has 6400 + 1600 + 400 = 8400.
  EXPECT_EQ(yolox::gridCells(64, 64).size(), 84u);
  EXPECT_EQ(yolox::gridCells(640, 640).size(), 8400u);
  std::vector<float> out(84 * 6, 0.f);
  const auto setCell = [&](int k, std::vector<float> v) { std::copy(v.begin(), v.end(), out.begin() + 6 * k); };
  // Cells 0 and 1: 8-pixel boxes 4 pixels apart, IoU exactly 1/3.
  setCell(0, {0.5f, 0.5f, 0, 0, 1, 0.6f});
  setCell(1, {0.f, 0.5f, 0, 0, 1, 0.5f});
  setCell(2, {0.f, 0.5f, 0, 0, 1, 0.1f});  // equal to the threshold: dropped
  const float third = static_cast<float>(1.0 / 3.0);
  // At an IoU limit of exactly 1/3, the second box is not suppressed, and results come back in
  // descending score.
  std::vector<YoloXCandidate> kept = yolox::decodeGrid(out.data(), 64, 64, 1.f, 0.1f, third);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].score, 0.6f);
  EXPECT_EQ(kept[1].left, 4.f);
  // A limit of 0.3 drops the 0.5 box. A ratio of 0.5 maps the 8-pixel width back to 16 pixels in
  // the source image.
  kept = yolox::decodeGrid(out.data(), 64, 64, 0.5f, 0.1f, 0.3f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].left, 0.f);
  EXPECT_EQ(kept[0].width, 16.f);  // divided by the ratio
}

TEST(YoloXDetectionModule, ObjectsThroughTheModel) {
  YoloXDetectionModule block(block_test::blockConfig("yolox_cell17_64"));
  Context request = withImage(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(7)));
  request["objects"].push_back(std::string("old"));
  block.process(request);
  const Context& objects = request.at("objects");
  ASSERT_EQ(objects.size(), 1u);
  const Context& o = objects[0];
  EXPECT_EQ(o.size(), 3u);
  EXPECT_TRUE(o.at("id").is<std::int32_t>());
  EXPECT_EQ(o.at("id").get<std::int32_t>(), 0);
  // The score is the float 0.9 widened to double.
  EXPECT_EQ(o.at("score").get<double>(), 0.8999999761581421);
  std::vector<double> bbox;
  for (std::int64_t k = 0; k < 4; ++k) bbox.push_back(o.at("bbox")[k].get<double>());
  EXPECT_EQ(bbox, (std::vector<double>{0.125, 0.25, 0.25, 0.375}));
  EXPECT_FALSE(request.contains("objects@input"));

  Context config = block_test::blockConfig("yolox_cell17_64");
  config["confidence_threshold"] = 0.95;
  YoloXDetectionModule strict(config);
  Context none = withImage(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(7)));
  none["objects"].push_back(std::string("old"));
  strict.process(none);
  // Even when every candidate falls below the threshold, the old entry is cleared and "objects" is
  // left empty.
  EXPECT_TRUE(none.at("objects").isEmpty());
}

TEST(YoloXDetectionModule, Failures) {
  YoloXDetectionModule block(block_test::blockConfig("yolox_cell17_64"));
  Context deep = withImage(cv::Mat(64, 64, CV_16UC3, cv::Scalar::all(7)));
  const Context deepBefore(deep);
  EXPECT_EQ(messageOf([&] { block.process(deep); }),
            "Assertion failed (only 8U and 32F image types are suported), error code: 0x9efa41cd.");
  EXPECT_TRUE(deep == deepBefore);

  // Two models with unsupported output shapes each trip the same assertion after inference and
  // still leave the request equal to its copy.
  for (const char* model : {"yolox_short_64", "yolox_h48"}) {
    YoloXDetectionModule bad(block_test::blockConfig(model));
    Context request = withImage(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(7)));
    const Context before(request);
    EXPECT_EQ(messageOf([&] { bad.process(request); }),
              "Assertion failed (unsupported output shape), error code: 0x7b64809c.")
        << model;
    EXPECT_TRUE(request == before);
  }
}

}  // namespace
