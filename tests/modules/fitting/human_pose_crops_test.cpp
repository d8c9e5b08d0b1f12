/*
 * Tests the helpers around pose fitting: reading a JSON label map into index-to-name pairs,
 * widening boxes to a model aspect, cropping with black padding outside the image, letterbox
 * resizing, and turning pixel keypoints into a named Context. Each case pins exact numbers, so a
 * change to the arithmetic shows up.
 */
#include "modules/fitting/human_pose_crops.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

// Writes the text to labels.json in a temporary folder and returns its path.
std::string writeFile(const std::string& text) {
  const std::string path = lumivex_test::makeTempDir() + "/labels.json";
  std::ofstream(path) << text;
  return path;
}

TEST(HumanPoseCrops, ReadLabelMap) {
  // Keys are read as integers: "1" and "01" both give 1, and only "a" is kept, while " 7x" gives
  // 7. A top-level array fails in Context iteration, and a key with no digits throws
  // std::invalid_argument.
  EXPECT_EQ(m::readLabelMap(writeFile(R"({"1":"a","01":"b"})")), (std::map<int, std::string>{{1, "a"}}));
  EXPECT_EQ(m::readLabelMap(writeFile(R"({" 7x":"seven","0":"nose"})")),
            (std::map<int, std::string>{{0, "nose"}, {7, "seven"}}));
  EXPECT_EQ(messageOf([] { m::readLabelMap(writeFile(R"(["a"])")); }),
            "kvbegin() is not applicable for the called Context");
  EXPECT_THROW(m::readLabelMap(writeFile(R"({"x":"a"})")), std::invalid_argument);
}

TEST(HumanPoseCrops, BoxAspectAndPaddedCrop) {
  std::vector<m::PoseBox> boxes{m::PoseBox(0, 0, 100, 100)};
  // The 100 x 100 box is widened by 1.25 to 125, and the height follows 256 / 192: 125 * 256 / 192
  // = 166.67. x0 + x1 stays 100, so the centre (50, 50) is kept.
  m::fitBoxToAspect(boxes, {192, 256}, 1.25);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NEAR(boxes[0][2] - boxes[0][0], 125.0, 1e-9);
  EXPECT_NEAR(boxes[0][3] - boxes[0][1], 166.66666666666666, 1e-9);
  EXPECT_NEAR(boxes[0][0] + boxes[0][2], 100.0, 1e-9);

  // Half outside the image: black where the image is missing.
  cv::Mat image(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  // The box spans x from -5 to 5, so crop columns 0 to 4 are black padding and column 5 is image
  // column 0.
  const cv::Mat crop = m::cropBoxWithPadding(image, {m::PoseBox(-5, 0, 5, 10)});
  ASSERT_EQ(crop.size(), cv::Size(10, 10));
  EXPECT_EQ(crop.at<cv::Vec3b>(0, 4), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(crop.at<cv::Vec3b>(0, 5), cv::Vec3b(1, 2, 3));
  // A box 1e12 pixels wide is refused with an error code.
  EXPECT_EQ(lumivex_test::codeOf([&] { m::cropBoxWithPadding(image, {m::PoseBox(0, 0, 1e12, 10)}); }), 0x3e81b5d5u);
}

TEST(HumanPoseCrops, LetterboxResize) {
  cv::Mat tall(400, 100, CV_8UC3, cv::Scalar(9, 9, 9));
  // 100 x 400 into 192 x 256 scales by 256 / 400 = 0.64 to 64 x 256, leaving (192 - 64) / 2 = 64
  // padded columns each side. The result is offset (64, 0) and the inverse scale 1 / 0.64 =
  // 1.5625, with padding (200, 0, 0).
  EXPECT_EQ(m::letterboxResize(tall, 192, 256), (std::vector<double>{64, 0, 1.5625}));
  ASSERT_EQ(tall.size(), cv::Size(192, 256));
  EXPECT_EQ(tall.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 0, 0));
  EXPECT_EQ(tall.at<cv::Vec3b>(0, 64), cv::Vec3b(9, 9, 9));
  EXPECT_EQ(tall.at<cv::Vec3b>(0, 191), cv::Vec3b(200, 0, 0));
  cv::Mat exact(256, 192, CV_8UC3, cv::Scalar::all(1));
  // An image already at 192 x 256 needs no padding and keeps scale 1; an empty image throws
  // cv::Exception.
  EXPECT_EQ(m::letterboxResize(exact, 192, 256), (std::vector<double>{0, 0, 1}));
  cv::Mat empty;
  EXPECT_THROW(m::letterboxResize(empty, 192, 256), cv::Exception);
}

TEST(HumanPoseCrops, KeypointsToContext) {
  std::map<int, std::string> labels{{0, "nose"}};
  // The shape {100, 200, 3} is read as height 100 and width 200, so pixel (50, 25) becomes 50 /
  // 200 = 0.25 and 25 / 100 = 0.25.
  const Context points = m::keypointsToContext({{50, 25, 0.5f}, {10, 10, 0.25f}}, labels, {100, 200, 3});
  EXPECT_EQ(points.at("nose").at("proj")[0].get<double>(), 0.25);
  EXPECT_EQ(points.at("nose").at("proj")[1].get<double>(), 0.25);
  EXPECT_EQ(points.at("nose").at("confidence").get<double>(), 0.5);
  EXPECT_EQ(points.at("").at("confidence").get<double>(), 0.25);
  // An index with no label is added to the map passed in with an empty name, so the caller's map
  // changes; no keypoints give an empty Context.
  EXPECT_EQ(labels, (std::map<int, std::string>{{0, "nose"}, {1, ""}}));
  EXPECT_TRUE(m::keypointsToContext({}, labels, {1, 1}).isEmpty());
}

}  // namespace
