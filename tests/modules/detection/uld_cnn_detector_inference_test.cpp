/*
 * Tests the ULD face detector stage. uld::generatePriors builds the anchor table for an input
 * size, and prepareInput letterboxes the request image into a float tensor under "objects@input".
 * decode turns rows of six numbers per prior into entries appended to "objects@data".
 * UldCNNDetectorInference chains these around a model, and the cases here run echo and
 * short-output test models. The tests pin prior counts, letterbox geometry, pixel scaling, the
 * threshold and min-size rules, and show that a failing call leaves the request as it was.
 */
#include "modules/detection/uld_cnn_detector_inference.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "support/error_capture.hpp"

namespace {

namespace uld = nyx::modules::uld;
using block_test::blockConfig;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::UldCNNDetectorInference;

// Batch 1, 240 rows, 320 columns and 3 channels: the network size that prepareInput and decode are
// given.
const std::vector<std::int64_t> kShape320{1, 240, 320, 3};

Context withImage(const cv::Mat& image) {
  Context request;
  nyx::data::cvMatToBsm(request["image"], image, true);
  return request;
}

TEST(UldCNNDetectorInference, PriorTablesByInputWidth) {
  // As a trace of the first prior: 0.0125 x 320 = 4 and 0.016666668 x 240 = 4 place its centre 4
  // pixels in, while 0.03125 x 320 and 0.041666668 x 240 both give a 10-pixel box.
  EXPECT_EQ(uld::generatePriors(320, 240).size(), 4420u);
  EXPECT_EQ(uld::generatePriors(640, 480).size(), 17640u);
  EXPECT_EQ(uld::generatePriors(1280, 960).size(), 70500u);
  const uld::Prior first = uld::generatePriors(320, 240).front();
  EXPECT_EQ(first.cx, 0.0125f);
  EXPECT_EQ(first.cy, 0.016666668f);
  EXPECT_EQ(first.w, 0.03125f);
  EXPECT_EQ(first.h, 0.041666668f);

  // Through the model's input shape.
  EXPECT_EQ(UldCNNDetectorInference(blockConfig("uld_640")).priorCount(), 17640);
  // A model input width of 480 is looked up in a std::map with at(), so construction throws
  // std::out_of_range.
  try {
    UldCNNDetectorInference stage(blockConfig("uld_480"));
    FAIL() << "a width of 480 has no tables";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

TEST(UldCNNDetectorInference, LetterboxAndPixelValues) {
  struct Case {
    int width, height;
    float left, top, w, h;
  };
  // For the portrait case, the scale is min(320/480, 240/640) = 0.375. That gives 180 x 240
  // content, centred with (320 - 180) / 2 = 70 columns of margin on the left.
  for (const Case& c : {Case{480, 640, 70, 0, 180, 240}, Case{640, 480, 0, 0, 320, 240}, Case{320, 240, 0, 0, 320, 240}}) {
    Context working = withImage(cv::Mat(c.height, c.width, CV_8UC3, cv::Scalar::all(127)));
    const uld::Letterbox box = uld::prepareInput(working, kShape320);
    EXPECT_EQ(box.left, c.left) << c.width;
    EXPECT_EQ(box.top, c.top);
    EXPECT_EQ(box.width, c.w);
    EXPECT_EQ(box.height, c.h);
  }

  cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(127));
  image.at<cv::Vec3b>(0, 0) = cv::Vec3b(127, 255, 0);
  Context working = withImage(image);
  uld::prepareInput(working, kShape320);
  const Context& entry = working.at("objects@input")[0];
  // The tensor is float, so its byte count is 240 x 320 x 3 x 4.
  EXPECT_EQ(entry.at("input_bytes").get<unsigned long>(), 240ul * 320 * 3 * sizeof(float));
  float values[3];
  std::memcpy(values, entry.at("input_ptr").get<std::shared_ptr<unsigned char>>().get(), sizeof(values));
  // Pixels map as (v - 127) / 128: 127 gives 0, 255 gives 1 and 0 gives -0.9921875. The values
  // follow the pixel's stored channel order.
  EXPECT_EQ(values[0], 0.f);
  EXPECT_EQ(values[1], 1.f);
  EXPECT_EQ(values[2], -0.9921875f);
  // The request's pixels are left as they were.
  EXPECT_EQ(nyx::data::bsmToCvMat(working.at("image"), false).at<cv::Vec3b>(0, 0), cv::Vec3b(127, 255, 0));
}

TEST(UldCNNDetectorInference, RefusesImagesTheNetworkCannotTake) {
  // The refused types are 16-bit, float, one-channel and four-channel images. Each gets the same
  // code, and no "objects@input" entry may be left behind.
  for (const int type : {CV_16UC3, CV_32FC3, CV_8UC1, CV_8UC4}) {
    Context working = withImage(cv::Mat(24, 32, type, cv::Scalar::all(1)));
    EXPECT_EQ(codeOf([&] { uld::prepareInput(working, kShape320); }), 0x5e1c7a42u) << type;
    EXPECT_FALSE(working.contains("objects@input"));
  }
}

// Decoding straight from rows of six: prior i of the width-320 table.
struct Decoded {
  std::vector<std::vector<float>> boxes;
  std::vector<float> scores;
};

// Zero-filled rows mean every prior not named in `set` scores 0 and is dropped.
Decoded decodeRows(const std::vector<std::pair<std::size_t, std::vector<float>>>& set, const uld::Letterbox& box,
                   const uld::DecodeSettings& settings, const std::vector<uld::Prior>& priors) {
  std::vector<float> rows(priors.size() * 6, 0.f);
  for (const auto& r : set) std::copy(r.second.begin(), r.second.end(), rows.begin() + static_cast<long>(r.first * 6));
  Context working;
  // The string placed at index 0 must survive, which shows that decode appends to "objects@data"
  // rather than replacing it.
  working["objects@data"].push_back(std::string("earlier"));
  uld::decode(rows.data(), priors, box, kShape320, settings, working);
  const Context& data = working.at("objects@data");
  EXPECT_EQ(data[0].get<std::string>(), "earlier");
  Decoded out;
  for (std::size_t i = 1; i < data.size(); ++i) {
    const Context& e = data[static_cast<std::int64_t>(i)];
    std::vector<float> b;
    for (std::int64_t k = 0; k < 4; ++k) b.push_back(e.at("bbox")[k].get<float>());
    out.boxes.push_back(b);
    out.scores.push_back(e.at("confidence").get<float>());
  }
  return out;
}

TEST(UldCNNDetectorInference, DecodesPriorsAboveTheCoarseThreshold) {
  std::vector<uld::Prior> priors(4, uld::Prior{0.5f, 0.5f, 0.2f, 0.4f});
  const uld::DecodeSettings settings{0.3f, 0.2f, 0.0, 0.0};
  const uld::Letterbox full{0, 0, 320, 240};
  // Equal to the threshold: dropped; above it: kept, offsets applied.
  const Decoded d = decodeRows({{0, {0, 0.3f, 0, 0, 0, 0}}, {2, {0, 0.9f, 1.f, 0, 0, 0}}}, full, settings, priors);
  ASSERT_EQ(d.scores.size(), 1u);
  EXPECT_EQ(d.scores[0], 0.9f);
  // With every prior at (0.5, 0.5, 0.2, 0.4), a dx of 1 moves the centre to 0.52, which is a tenth
  // of the prior width per unit. The box then spans 0.42 to 0.62 across and 0.3 to 0.7 down.
  EXPECT_NEAR(d.boxes[0][0], 0.42f, 1e-6);
  EXPECT_NEAR(d.boxes[0][1], 0.3f, 1e-6);
  EXPECT_NEAR(d.boxes[0][2], 0.62f, 1e-6);
  EXPECT_NEAR(d.boxes[0][3], 0.7f, 1e-6);

  // Letterboxed portrait image: x 0.5 stays 0.5.
  const Decoded p = decodeRows({{1, {0, 0.9f, 0, 0, 0, 0}}}, uld::Letterbox{70, 0, 180, 240}, settings, priors);
  ASSERT_EQ(p.scores.size(), 1u);
  EXPECT_NEAR((p.boxes[0][0] + p.boxes[0][2]) / 2, 0.5f, 1e-6);
  // Mapping the 180-pixel content back to full width widens the box to 0.2 x 320 / 180, about
  // 0.356. Its left edge therefore lies below 0.4.
  EXPECT_LT(p.boxes[0][0], 0.5f - 0.1f);

  // min_size 100 network pixels: a 0.2-wide box (64 pixels) is left out.
  const Decoded small = decodeRows({{1, {0, 0.9f, 0, 0, 0, 0}}}, full, {0.3f, 0.2f, 100.0, 0.0}, priors);
  EXPECT_TRUE(small.scores.empty());
}

TEST(UldCNNDetectorInference, EchoModelRunsEndToEnd) {
  Context config = blockConfig("uld_echo_320");
  UldCNNDetectorInference stage(config);
  ASSERT_EQ(stage.priorCount(), 4420);
  // Row i is read from pixels 2i and 2i+1: (bg, score, dx) and (dy, dw, dh).
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(127));
  image.at<cv::Vec3b>(0, 2 * 7) = cv::Vec3b(127, 255, 127);  // prior 7: score 1
  // As a check of the threshold: (165 - 127) / 128 = 0.296875.
  image.at<cv::Vec3b>(0, 2 * 9) = cv::Vec3b(127, 165, 127);  // prior 9: score 0.296875, below 0.3
  Context request = withImage(image);
  stage.process(request);
  const Context& data = request.at("objects@data");
  ASSERT_EQ(data.size(), 1u);
  const uld::Prior& p = stage.priorList()[7];
  EXPECT_EQ(data[0].at("confidence").get<float>(), 1.f);
  // With zero offsets, the decoded box is prior 7's own box, from corner cx - w/2 to corner cy +
  // h/2.
  EXPECT_NEAR(data[0].at("bbox")[0].get<float>(), p.cx - p.w / 2, 1e-6);
  EXPECT_NEAR(data[0].at("bbox")[3].get<float>(), p.cy + p.h / 2, 1e-6);
  // The scratch tensor entry is removed once the stage has run.
  EXPECT_FALSE(request.contains("objects@input"));
}

TEST(UldCNNDetectorInference, ShortOutputFailsAndLeavesTheRequest) {
  UldCNNDetectorInference stage(blockConfig("uld_short_320"));
  Context request = withImage(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(127)));
  const Context before(request);
  EXPECT_EQ(messageOf([&] { stage.process(request); }),
            "Assertion failed (unsupported output shape), error code: 0x7b64809c.");
  // The shape assertion fires before anything is written, so neither the scratch keys nor
  // "objects@data" appear.
  EXPECT_TRUE(request == before);
  EXPECT_FALSE(request.contains("objects@data"));
}

}  // namespace
