/*
 * Tests the eye openness block. It covers the crops taken around each face's left_eye and
 * right_eye keypoints, the standardised grey blob fed to the network, the per-eye verdicts written
 * to every face, and the requests the block refuses. Keypoints are stored as "proj" pairs divided
 * by the image width and height. This brings eyeFace's pixel positions back to the same pixels
 * inside the block. Every refusal, thrown or silent, must leave the request equal to a copy taken
 * before the call.
 */
#include "modules/estimation/eye_openess_estimation_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

namespace eye = nyx::modules::eye_openness;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::EyeOpenessEstimationModule;

// A face whose eyes are at pixels (x, y) and (x + 63, y) of a w x h image.
Context eyeFace(double x, double y, int w, int h) {
  Context face;
  face["class"] = std::string("face");
  // The right eye sits 63 pixels right of the left one, on the same row.
  for (const auto& eyePoint : {std::make_pair("left_eye", x), std::make_pair("right_eye", x + 63)}) {
    Context& proj = face["keypoints"][eyePoint.first]["proj"];
    proj.push_back(eyePoint.second / w);
    proj.push_back(y / h);
  }
  return face;
}

Context request(int faces) {
  Context r;
  // The image is 300 x 200 with three channels, the same 300 and 200 that eyeFace divides by.
  nyx::data::cvMatToBsm(r["image"], cv::Mat(200, 300, CV_8UC3, cv::Scalar(10, 90, 200)), true);
  r["objects"] = std::vector<Context>();
  // Faces step 10 pixels right, so two faces put their left eyes at x 100 and 110, both at y 60.
  for (int i = 0; i < faces; ++i) r["objects"].push_back(eyeFace(100 + 10 * i, 60, 300, 200));
  return r;
}

TEST(EyeOpenessEstimationModule, CropsAroundTheEyes) {
  // Each pixel holds its own column and row.
  cv::Mat image(200, 300, CV_32FC2);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c) image.at<cv::Vec2f>(r, c) = cv::Vec2f(static_cast<float>(c), static_cast<float>(r));
  const int x = 100, y = 60;
  const auto crops = eye::cropEyes(image, cv::Point2f(x, y), cv::Point2f(x + 63, y));
  // Both crops are 53 x 53. The left one spans columns x - 28 to x + 24 and rows y - 29 to y + 23.
  // The right one spans columns x + 42 to x + 94, which is 21 columns left and 31 right of the
  // right eye at x + 63, so neither eye is centred in its window.
  ASSERT_EQ(crops.first.size(), cv::Size(53, 53));
  ASSERT_EQ(crops.second.size(), cv::Size(53, 53));
  const auto near = [](const cv::Vec2f& v, float col, float row) {
    EXPECT_NEAR(v[0], col, 1e-2);
    EXPECT_NEAR(v[1], row, 1e-2);
  };
  near(crops.first.at<cv::Vec2f>(0, 0), x - 28, y - 29);
  near(crops.first.at<cv::Vec2f>(52, 52), x + 24, y + 23);
  near(crops.second.at<cv::Vec2f>(0, 0), x + 42, y - 29);
  near(crops.second.at<cv::Vec2f>(0, 52), x + 94, y - 29);
}

TEST(EyeOpenessEstimationModule, InputBlobIsStandardisedGrey) {
  cv::Mat crop(2, 2, CV_8UC3, cv::Scalar::all(0));
  crop.at<cv::Vec3b>(0, 0) = cv::Vec3b(255, 255, 255);
  crop.at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 255, 255);
  // With one input channel asked for, the three-channel crop is made grey. Two white pixels over
  // two black ones give mean 127.5 and deviation 127.5. That makes (255 - 127.5) / 127.5 = 1 and
  // (0 - 127.5) / 127.5 = -1.
  const cv::Mat blob = eye::makeEyeInputBlob(crop, 1, CV_32F);
  ASSERT_EQ(blob.total(), 4u);
  const float* v = blob.ptr<float>();
  EXPECT_NEAR(v[0], 1.f, 1e-6);
  EXPECT_NEAR(v[3], -1.f, 1e-6);
  // A uniform crop has no deviation: zeros, not a division by zero.
  const cv::Mat flat = eye::makeEyeInputBlob(cv::Mat(2, 2, CV_8UC1, cv::Scalar::all(7)), 1, CV_32F);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(flat.ptr<float>()[i], 0.f);
  // Asking for three input channels is refused with this coded message instead of building a
  // colour blob.
  EXPECT_EQ(messageOf([&] { eye::makeEyeInputBlob(crop, 3, CV_32F); }),
            "Assertion failed (Need 1 channel image (Gray)), error code: 0x11561385.");
}

TEST(EyeOpenessEstimationModule, VerdictsPerEye) {
  struct Case {
    const char* model;
    bool open;
    double confidence;
  };
  // The first network judges both eyes open with confidence 0.8. The second judges them closed
  // with 0.5, so an even 0.5 counts as closed under the default threshold.
  for (const Case& c : {Case{"eye_const_0_2", true, 0.8}, Case{"eye_const_0_5", false, 0.5}}) {
    EyeOpenessEstimationModule block(block_test::blockConfig(c.model));
    Context r = request(2);
    const Context image(r.at("image"));
    block.process(r);
    // Cropping must not alter the request's image.
    EXPECT_TRUE(r.at("image") == image);
    for (std::int64_t i = 0; i < 2; ++i) {
      for (const char* key : {"is_left_eye_open", "is_right_eye_open"}) {
        const Context& verdict = r.at("objects")[i].at(key);
        EXPECT_EQ(verdict.at("value").get<bool>(), c.open) << c.model << " " << key;
        EXPECT_NEAR(verdict.at("confidence").get<double>(), c.confidence, 1e-7);
      }
    }
    // None of the block's working keys may remain in the request after processing.
    for (const char* key : {"objects@current_id", "objects@input", "cv_mat_image"}) EXPECT_FALSE(r.contains(key));
  }
}

TEST(EyeOpenessEstimationModule, Refusals) {
  EyeOpenessEstimationModule block(block_test::blockConfig("eye_const_0_2"));
  Context noObjects = request(0);
  // With the "objects" key missing the block throws. With an empty list, below, it does nothing
  // and the request stays equal to its copy.
  noObjects.erase("objects");
  EXPECT_EQ(messageOf([&] { block.process(noObjects); }), "Assertion failed (need objects), error code: 0x824dc576.");

  Context empty = request(0);
  const Context before(empty);
  block.process(empty);
  EXPECT_TRUE(empty == before);

  EyeOpenessEstimationModule threeChannels(block_test::blockConfig("eye_input_c3"));
  Context r = request(2);
  const Context original(r);
  EXPECT_EQ(messageOf([&] { threeChannels.process(r); }),
            "Assertion failed (Need 1 channel image (Gray)), error code: 0x11561385.");
  // The blob builder refuses before any verdict is written, so the request still equals its copy.
  EXPECT_TRUE(r == original);

  // The second face has no keypoints: nothing of the first face's verdicts stays.
  Context partly = request(2);
  partly["objects"][1].erase("keypoints");
  const Context partlyBefore(partly);
  EXPECT_THROW(block.process(partly), std::exception);
  EXPECT_TRUE(partly == partlyBefore);

  Context config = block_test::blockConfig("eye_const_0_2");
  // An integer threshold is refused at construction, because the setting must be stored as a
  // double.
  config["openness_threshold"] = 1L;
  EXPECT_EQ(messageOf([&] { EyeOpenessEstimationModule b(config); }), "Context type mismatch: d was requested");
}

}  // namespace
