/*
 * Tests the tddfa fitter pieces: reading the model's trailing data blocks, splitting the 62
 * network parameters, taking pose angles from a scaled rotation, and building the input blob. It
 * also runs FitterModule end to end on small test models. trailer builds length-prefixed float
 * blocks, so the reader's size checks can be hit byte for byte. Failures are checked by error code
 * or by message prefix. The FitterModule tests call process on a Context from
 * estimation_test::withImage and read back objects, keypoints, roi_bbox and pose.
 */
#include "modules/fitting/tddfa_fitter_inference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "modules/estimation_test_util.hpp"
#include "modules/fitting/fitter_module.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

Context tddfaConfig(const std::string& file) {
  Context c;
  // Models are loaded from the onnx folder of the test data directory, and the ONNX Runtime
  // library comes from the test library directory.
  c["model_path"] = lumivex_test::dataDir() + "/onnx/" + file + ".model";
  // A key_len of 0 loads the model without asking for a key.
  c["key_len"] = 0L;
  c["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  c["model_version"] = 2L;
  return c;
}

// Blocks of the given byte lengths, block k filled with k + 1; `cut` bytes
// fewer at the end.
std::vector<char> trailer(const std::vector<std::int32_t>& lengths, std::size_t cut = 0) {
  // Each block is written as its int32 byte length in native byte order, followed by length / 4
  // floats. For example, trailer({8}) is 12 bytes: the length 8 and then two floats of 1.0.
  std::vector<char> out;
  float value = 1;
  for (const std::int32_t length : lengths) {
    const char* p = reinterpret_cast<const char*>(&length);
    out.insert(out.end(), p, p + 4);
    for (std::int32_t i = 0; i < length / 4; ++i) {
      const char* v = reinterpret_cast<const char*>(&value);
      out.insert(out.end(), v, v + 4);
    }
    value += 1;
  }
  // cut drops bytes from the end, so the last block is shorter than its header claims.
  out.resize(out.size() - cut);
  return out;
}

TEST(TddfaModelData, ReadsTheFiveBlocks) {
  // The sizes are 816 bytes = 204 mean floats; 32640 = 204 x 40 shape basis; 8160 = 204 x 10
  // expression basis; and 248 = 62 floats each for the scales and the offsets.
  const std::vector<char> data = trailer({816, 32640, 8160, 248, 248});
  const m::TddfaModelData d = m::readTddfaModelData(data.data(), data.size());
  EXPECT_EQ(d.meanVertices.size(), cv::Size(1, 204));
  EXPECT_EQ(d.shapeBasis.size(), cv::Size(40, 204));
  EXPECT_EQ(d.expressionBasis.size(), cv::Size(10, 204));
  EXPECT_EQ(d.paramScale.size(), 62u);
  EXPECT_EQ(d.paramOffset.size(), 62u);
  // The shape basis is block 2, so each of its values is 2; the offsets are block 5, so each is 5.
  EXPECT_EQ(d.shapeBasis.at<float>(203, 39), 2.f);
  EXPECT_EQ(d.paramOffset[61], 5.f);
}

TEST(TddfaModelData, RefusesShortOrMissizedBlocks) {
  const std::vector<std::vector<char>> cases = {
      trailer({816, 32640, 8160, 248, 248}, 4),  // last block cut short
      trailer({812, 32640, 8160, 248, 248}),     // mean shape of 203 floats
      trailer({816}),                            // mean shape only
      trailer({816, 32640, 8160, 248}),          // no offsets
      {},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Every malformed trailer gives the same error code.
    EXPECT_EQ(codeOf([&] { m::readTddfaModelData(cases[i].data(), cases[i].size()); }), 0x6d3a0f15u);
  }
  // A null pointer with size 0 is refused with that same code.
  EXPECT_EQ(codeOf([&] { m::readTddfaModelData(nullptr, 0); }), 0x6d3a0f15u);
}

TEST(TddfaParameters, SplitsPoseShapeAndExpression) {
  std::vector<float> params(62);
  for (int i = 0; i < 62; ++i) params[static_cast<std::size_t>(i)] = static_cast<float>(i);
  const m::TddfaParameters p = m::parseTddfaParameters(params);
  // Row r of R holds params 4r..4r+2, and t(r) is param 4r+3. The first 12 values therefore form a
  // 3x4 pose, followed by shape at 12..51 and expression at 52..61.
  const float R[3][3] = {{0, 1, 2}, {4, 5, 6}, {8, 9, 10}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(p.R.at<float>(r, c), R[r][c]);
  EXPECT_EQ(p.t.at<float>(0), 3.f);
  EXPECT_EQ(p.t.at<float>(1), 7.f);
  EXPECT_EQ(p.t.at<float>(2), 11.f);
  ASSERT_EQ(p.shape.rows, 40);
  ASSERT_EQ(p.expression.rows, 10);
  EXPECT_EQ(p.shape.at<float>(0), 12.f);
  EXPECT_EQ(p.shape.at<float>(39), 51.f);
  EXPECT_EQ(p.expression.at<float>(0), 52.f);
  EXPECT_EQ(p.expression.at<float>(9), 61.f);
  params.resize(61);
  // One parameter short of 62 is refused with its own code.
  EXPECT_EQ(codeOf([&] { m::parseTddfaParameters(params); }), 0x6d3a0f16u);
}

TEST(TddfaPose, AnglesOfScaledRotations) {
  // k converts degrees to radians.
  const double k = M_PI / 180;
  struct Case {
    const char* name;
    cv::Matx33f R;
    float yaw, pitch, roll;
  };
  const float c30 = static_cast<float>(std::cos(30 * k)), s30 = static_cast<float>(std::sin(30 * k));
  const float c20 = static_cast<float>(std::cos(20 * k)), s20 = static_cast<float>(std::sin(20 * k));
  const Case cases[] = {
      {"identity", cv::Matx33f::eye(), 0, 0, 0},
      {"twice 30 degrees about the vertical axis", cv::Matx33f(c30, 0, s30, 0, 1, 0, -s30, 0, c30) * 2.f, 30, 0, 0},
      {"20 degrees about the horizontal axis", cv::Matx33f(1, 0, 0, 0, c20, -s20, 0, s20, c20), 0, -20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat R = cv::Mat(c.R).clone();
    const m::PoseAngles a = m::poseAnglesFromRotation(m::rotationFromPoseRows(R));
    EXPECT_NEAR(a.yaw, c.yaw, 1e-4);
    EXPECT_NEAR(a.pitch, c.pitch, 1e-4);
    EXPECT_NEAR(a.roll, c.roll, 1e-4);
    EXPECT_NEAR(cv::norm(R.row(0)), 1.0, 1e-6);  // normalised in place
  }
}

TEST(TddfaFitter, WholeImageMakesOneNewFace) {
  m::FitterModule block(tddfaConfig("tddfa_identity_120"));
  // With no objects in the input, the whole image becomes one face with id 0 and no roi_bbox.
  Context r = estimation_test::withImage(cv::Mat(120, 120, CV_8UC3, cv::Scalar::all(50)));
  block.process(r);
  ASSERT_EQ(r["objects"].size(), 1u);
  const Context& f = r["objects"][0];
  EXPECT_EQ(f["id"].get<long>(), 0);
  EXPECT_EQ(f["class"].get<std::string>(), "face");
  EXPECT_FALSE(f.contains("roi_bbox"));
  const Context& points = f["keypoints"]["points"];
  ASSERT_EQ(points.size(), 68u);
  EXPECT_EQ(f["keypoints"]["fitter_type"].get<std::string>(), "tddfa");
  // Point 0 comes out at the centre of the image.
  EXPECT_EQ(points[0]["proj"][0].get<double>(), 0.5);
  EXPECT_EQ(points[0]["proj"][1].get<double>(), 0.5);
  EXPECT_NEAR(points[0]["z"].get<double>(), -0.0416667, 1e-7);
  EXPECT_NEAR(points[1]["z"].get<double>(), -0.1, 1e-7);
  for (const char* angle : {"yaw", "pitch", "roll"}) EXPECT_EQ(f["pose"][angle].get<double>(), 0.0) << angle;
  EXPECT_TRUE(f["keypoints"].contains("left_eye"));
  // The block's objects@input working key is gone after the run.
  EXPECT_FALSE(r.contains("objects@input"));
}

TEST(TddfaFitter, FaceBoxGivesTheSquareAndARefitReplacesIt) {
  m::FitterModule block(tddfaConfig("tddfa_identity_120"));
  Context r = estimation_test::withImage(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(50)));
  // The face box spans 200..300 pixels in x and 100..160 in y, so it is 100 x 60.
  r["objects"].push_back(estimation_test::face({200.0 / 640, 100.0 / 480, 300.0 / 640, 160.0 / 480}));
  // One empty point is already present, so the fit must replace the points rather than append to
  // them; there are 68 after two runs.
  r["objects"][0]["keypoints"]["points"].push_back(Context());
  block.process(r);
  // A second run must give the same roi_bbox and point count as the first.
  block.process(r);
  const Context& f = r["objects"][0];
  // The roi is a 126-pixel square centred at x 250, y 141.2. That is larger than the box and
  // centred below the box's own centre at y 130.
  const double expected[4] = {187.0 / 640, 78.2 / 480, 313.0 / 640, 204.2 / 480};
  ASSERT_EQ(f["roi_bbox"].size(), 4u);
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_NEAR(f["roi_bbox"][i].get<double>(), expected[i], 1e-12);
  ASSERT_EQ(f["keypoints"]["points"].size(), 68u);
  // Mean point 0 lies at the middle of the 120-pixel crop.
  EXPECT_NEAR(f["keypoints"]["points"][0]["proj"][0].get<double>(), 250.0 / 640, 1e-6);
  EXPECT_NEAR(f["keypoints"]["points"][0]["proj"][1].get<double>(), 141.2 / 480, 1e-6);
}

TEST(TddfaFitter, RefusedModels) {
  struct Case {
    const char* model;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"tddfa_mean_only_120", "Assertion failed (the face model data ends"},
      {"tddfa_short_scale_120", "Assertion failed (the face model data holds 61 scales"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string message = messageOf([&] { m::FitterModule block(tddfaConfig(c.model)); });
    // Only the start of each message is compared.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message);
  }
  // The batch of the output shows once the network has run.
  m::FitterModule batch2(tddfaConfig("tddfa_batch2_120"));
  Context r = estimation_test::withImage(cv::Mat(120, 120, CV_8UC3, cv::Scalar::all(50)));
  const Context before(r);
  EXPECT_EQ(messageOf([&] { batch2.process(r); }),
            "Assertion failed (batch output not supported yet), error code: 0xcb64809c.");
  // The failed run leaves the Context unchanged.
  EXPECT_TRUE(r == before);
}

TEST(TddfaFitter, InputBlobSwapsTheOuterChannelsOnce) {
  struct Case {
    cv::Mat crop;
    bool bgrToRgb;
    float planes[3];
  };
  // This maps 8-bit values to about [-1, 1]: 127.5 goes to 0 and 255 to about 0.996.
  const auto v = [](float x) { return (x - 127.5f) / 128.f; };
  // A grey crop is repeated into all three planes. With bgrToRgb false the planes come out in
  // reversed channel order; with true they keep the crop's order. A float crop is copied without
  // normalising.
  const Case cases[] = {
      {cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(200)), false, {v(200), v(200), v(200)}},
      {cv::Mat(4, 4, CV_8UC3, cv::Scalar(10, 20, 30)), false, {v(30), v(20), v(10)}},
      {cv::Mat(4, 4, CV_8UC3, cv::Scalar(10, 20, 30)), true, {v(10), v(20), v(30)}},
      {cv::Mat(4, 4, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75)), false, {0.75f, 0.5f, 0.25f}},
  };
  for (const Case& c : cases) {
    cv::Mat crop = c.crop.clone();
    const cv::Mat blob = m::tddfa::makeInputBlob(crop, 3, c.bgrToRgb);
    // Three 4x4 planes make 48 floats, and k / 16 picks the plane.
    ASSERT_EQ(blob.total(), 48u);
    for (int k = 0; k < 48; ++k) EXPECT_FLOAT_EQ(blob.ptr<float>()[k], c.planes[k / 16]) << k;
  }
}

}  // namespace
