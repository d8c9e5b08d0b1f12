/*
 * Tests the calibrator on synthetic chessboard views rendered with OpenCV. board() draws the
 * pattern once, view() warps it as a known pinhole camera would see it at a pose from poses(), and
 * add() feeds the result to addImage with sentinel-filled outputs. Calibration must then recover
 * that camera's focal lengths and centre. Other tests cover the engine's construction, argument
 * checks, calls made before initCalibration, and the byte layout of the saved parameter record.
 * Every apiException handed back belongs to the test, which deletes it.
 */
#include "service/camera_calibrator.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "support/error_capture.hpp"
#include "support/memory_streams.hpp"

using lumivex_test::codeOf;
using lumivex_test::MemorySink;
using lumivex_test::MemorySource;
using nyx::calibration::CalibrationSettings;
using nyx::calibration::CameraParameters;
using zorb::lumivex::apiException;
using zorb::lumivex::CameraCalibrator;

namespace {

// A 10 x 7 square chessboard (9 x 6 inner corners) of 40-pixel squares with
// a white margin of one square.
cv::Mat board() {
  // 12 x 9 squares of 40 pixels (the 10 x 7 board plus one margin square on each side) give a 480
  // x 360 image.
  cv::Mat b(9 * 40, 12 * 40, CV_8UC1, cv::Scalar(255));
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 10; ++c)
      if ((r + c) % 2 == 0) b(cv::Rect((c + 1) * 40, (r + 1) * 40, 40, 40)).setTo(0);
  return b;
}

// The board seen by a camera with fx = fy = 500, (cx, cy) = (320, 240),
// 640 x 480, no distortion, at the given pose; board pixels are 1/960 m.
cv::Mat view(const cv::Vec3d& rvec, const cv::Vec3d& tvec) {
  // Rendered once and reused by every call.
  static const cv::Mat b = board();
  // At 1/960 m per board pixel, the 480 x 360 pixel image spans 0.5 x 0.375 m.
  const double k = 1.0 / 960;
  const std::vector<cv::Point2f> corners_px = {{0, 0}, {480, 0}, {480, 360}, {0, 360}};
  std::vector<cv::Point3f> corners_world;
  // Centres the board on the world origin: board pixel (240, 180) maps to (0, 0, 0), and corner
  // (480, 360) maps to (0.25, 0.1875, 0).
  for (const auto& p : corners_px) corners_world.emplace_back((p.x - 240) * k, (p.y - 180) * k, 0.f);
  const cv::Matx33d K(500, 0, 320, 0, 500, 240, 0, 0, 1);
  std::vector<cv::Point2f> projected;
  cv::projectPoints(corners_world, rvec, tvec, K, cv::noArray(), projected);
  // The board is flat, so one homography from its pixels to the four projected corners reproduces
  // the camera's view exactly.
  const cv::Mat H = cv::getPerspectiveTransform(corners_px, projected);
  cv::Mat out;
  // Pixels outside the board are filled with grey 128, so the white margin stays distinct from the
  // background.
  cv::warpPerspective(b, out, H, cv::Size(640, 480), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128));
  return out;
}

const std::vector<std::pair<cv::Vec3d, cv::Vec3d>>& poses() {
  // Each pair is a rotation vector in radians and a translation in metres. For the first pose, the
  // 0.5 m board seen face-on at 0.9 m spans about 500 * 0.5 / 0.9 = 278 pixels of the 640.
  static const std::vector<std::pair<cv::Vec3d, cv::Vec3d>> p = {
      {{0, 0, 0}, {0, 0, 0.9}},
      {{0.5, 0, 0}, {-0.18, -0.12, 0.9}},
      {{-0.5, 0, 0}, {0.18, 0.12, 0.9}},
      {{0, 0.5, 0}, {0.18, -0.12, 0.95}},
      {{0, -0.5, 0}, {-0.18, 0.12, 0.95}},
      {{0.4, 0.4, 0.1}, {-0.15, 0.1, 0.85}},
      {{-0.4, 0.4, -0.1}, {0.15, -0.1, 0.85}},
      {{0.4, -0.4, 0.2}, {0.15, 0.12, 1.0}},
      {{-0.4, -0.4, 0}, {-0.15, -0.12, 1.0}},
      {{0.2, 0, 0.3}, {0.0, 0.15, 0.8}},
      {{0, 0.3, -0.3}, {-0.2, 0.0, 1.1}},
      {{-0.3, 0, 0.5}, {0.2, -0.15, 1.2}}};
  return p;
}

// The sentinels -1 and -5 show which outputs addImage wrote. The 108 floats hold x and y for each
// of the 9 x 6 = 54 inner corners.
struct Added {
  std::int32_t found = -1, stored = -1;
  std::vector<float> points = std::vector<float>(108, -5.f);
  apiException* e = nullptr;
};

Added add(CameraCalibrator& c, const cv::Mat& image) {
  Added a;
  // Passes the single-channel image as format 0 at its own size, with the remaining arguments set
  // to false and -1.
  c.addImage(image.data, image.cols, image.rows, 0, false, -1, -1, -1, -1, &a.found, &a.stored, a.points.data(),
             &a.e);
  return a;
}

void init(CameraCalibrator& c, bool rational = false) {
  apiException* e = nullptr;
  // 640 x 480 images in format 0, with a pattern of 9 x 6 inner corners; rational picks the model
  // that yields 8 distortion coefficients instead of 5.
  c.initCalibration(640, 480, 0, 9, 6, false, false, false, rational, &e);
  // ASSERT inside a void helper only leaves the helper. e->message is streamed only when the check
  // fails, so a null e is never dereferenced.
  ASSERT_EQ(e, nullptr) << e->message;
}

}  // namespace

TEST(CalibrationEngine, ConstructionAndChecks) {
  CalibrationSettings s;
  s.image_size = {640, 480};
  s.pattern_size = {9, 6};
  nyx::calibration::CameraCalibrator engine(s);
  // The base pattern holds one point per inner corner, 9 * 6 = 54.
  EXPECT_EQ(engine.spaceCells().size(), 972u);
  EXPECT_EQ(engine.basePattern().size(), 54u);
  EXPECT_EQ(engine.getPatternSpaceCoverProgress(), 0.f);
  // Cell x values run from 0.1 at the first cell to 0.9 at the last.
  EXPECT_NEAR(engine.spaceCells()[0].x, 0.1f, 1e-6);
  EXPECT_NEAR(engine.spaceCells()[971].x, 0.9f, 1e-5);
  EXPECT_NEAR(engine.spaceCells()[1].skew, 0.85f, 1e-5);
  // The base pattern has size 1 and an even spacing.
  const auto params = engine.computePatternParams(engine.basePattern());
  EXPECT_FLOAT_EQ(params.size, 1.f);
  EXPECT_FLOAT_EQ(params.skew, 1.f);

  CameraCalibrator c;
  apiException* e = nullptr;
  // A pattern only 2 corners wide fails the width > 2 check.
  c.initCalibration(640, 480, 0, 2, 6, false, false, false, false, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x04714993u);
  EXPECT_EQ(e->message,
            "Assertion 'pattern_size.width > 2' failed, error code: 0x04714993. wrap code: 0xa2354287. sdk version: "
            "3.26.0.");
  delete e;
  // Formats 3 and -1 are both refused with the same code.
  for (const int type : {3, -1}) {
    c.initCalibration(640, 480, type, 9, 6, false, false, false, false, &e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 0x299c44aau);
    delete e;
  }
}

// A pattern larger than a printed chessboard (getTip on 400 x 400 points once
// took about a minute) is refused at once; the largest one allowed works.
TEST(CameraCalibratorObject, OversizedPatternIsRefused) {
  CameraCalibrator c;
  apiException* e = nullptr;
  const struct {
    int width, height;
  } oversized[] = {{400, 400}, {49, 6}, {9, 49}, {2147483647, 2147483647}};
  for (const auto& p : oversized) {
    c.initCalibration(640, 480, 0, p.width, p.height, false, false, false, false, &e);
    ASSERT_NE(e, nullptr) << p.width << " x " << p.height;
    EXPECT_EQ(e->code, 0x2c9d5e13u);
    EXPECT_EQ(e->message, "Assertion 'pattern_size.width <= kMaxPatternSide && pattern_size.height <= "
                          "kMaxPatternSide' failed (CameraCalibrator::initCalibration error: a pattern of " +
                              std::to_string(p.width) + " x " + std::to_string(p.height) +
                              " points, more than 48 a side ), error code: 0x2c9d5e13. wrap code: 0xa2354287. sdk "
                              "version: 3.26.0.");
    delete e;
    e = nullptr;
    float tip[2];
    // A refused initCalibration leaves no engine, so getTip fails exactly as it does on a fresh
    // object.
    EXPECT_EQ(c.getTip(tip, &e), 0);  // no engine was made
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 0xacff41b7u);
    delete e;
    e = nullptr;
  }
  c.initCalibration(640, 480, 0, 48, 48, false, false, false, false, &e);
  EXPECT_EQ(e, nullptr);
  // A 48 x 48 tip needs 2 * 48 * 48 = 4608 floats.
  std::vector<float> tip(2 * 48 * 48);
  EXPECT_EQ(c.getTip(tip.data(), &e), 1);
  EXPECT_EQ(e, nullptr);
}

TEST(CameraCalibratorObject, FreshObjectRefusesWork) {
  CameraCalibrator c;
  apiException* e = nullptr;
  // Before initCalibration, each call fails with a code of its own and returns its failure value:
  // -1 for progress and calibrate, 0 for getTip.
  EXPECT_EQ(c.getPatternSpaceCoverProgress(&e), -1.f);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x6d9a4756u);
  delete e;
  float out[108];
  EXPECT_EQ(c.getTip(out, &e), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xacff41b7u);
  delete e;
  EXPECT_EQ(c.calibrate(-1, &e), -1.f);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xa103fafbu);
  delete e;
  MemorySink sink;
  c.saveCameraParameters(sink, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xf9207ec8u);
  // The refusal comes before anything is written to the sink.
  EXPECT_TRUE(sink.calls.empty());
  delete e;
  std::vector<unsigned char> img(640 * 480, 0), result(640 * 480);
  c.undistort(img.data(), 640, 480, 0, false, -1, -1, -1, -1, 0.f, result.data(), &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xdb7a4a17u);
  delete e;
  std::int32_t found, stored;
  c.addImage(img.data(), 640, 480, 0, false, -1, -1, -1, -1, &found, &stored, out, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x96bdc14au);
  delete e;
}

TEST(CameraCalibratorObject, AddImageStoresNewViewsOnly) {
  CameraCalibrator c;
  init(c);
  const cv::Mat v = view(poses()[1].first, poses()[1].second);
  // Pose 1 is tilted about the x axis and shifted off centre.
  Added a = add(c, v);
  ASSERT_EQ(a.e, nullptr) << a.e->message;
  EXPECT_EQ(a.found, 1);
  EXPECT_EQ(a.stored, 1);
  // Index 107 is the y coordinate of the 54th corner, so the whole point list was written.
  EXPECT_NE(a.points[107], -5.f);
  // The same view is found again but not stored a second time.
  a = add(c, v);
  EXPECT_EQ(a.found, 1);
  EXPECT_EQ(a.stored, 0);
  apiException* e = nullptr;
  EXPECT_GT(c.getPatternSpaceCoverProgress(&e), 0.f);

  // A uniform grey image has no corners. The call still succeeds, reports nothing found and leaves
  // the point list at its sentinels.
  const cv::Mat grey(480, 640, CV_8UC1, cv::Scalar(128));
  a = add(c, grey);
  EXPECT_EQ(a.e, nullptr);
  EXPECT_EQ(a.found, 0);
  EXPECT_EQ(a.stored, 0);
  EXPECT_EQ(a.points[0], -5.f);

  cv::Mat bigger;
  // Adding two rows and two columns gives 642 x 482, which does not match the 640 x 480 set by
  // initCalibration.
  cv::copyMakeBorder(v, bigger, 0, 2, 0, 2, cv::BORDER_CONSTANT, cv::Scalar(128));
  a = add(c, bigger);
  ASSERT_NE(a.e, nullptr);
  EXPECT_EQ(a.e->code, 0x9dbecbb4u);
  delete a.e;

  std::int32_t found = 5;
  float out[108];
  // A null stored pointer is refused.
  c.addImage(v.data, 640, 480, 0, false, -1, -1, -1, -1, &found, nullptr, out, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(found, 5);  // refused before anything is written
  delete e;

  // One stored view: no calibration, no exception.
  EXPECT_EQ(c.calibrate(-1, &e), -1.f);
  EXPECT_EQ(e, nullptr);

  // A tip is a pattern-sized list inside the image.
  float tip[108];
  // getTip may return 0 with no error, so the bounds are checked only when it returns 1.
  if (c.getTip(tip, &e) == 1)
    for (int k = 0; k < 54; ++k) {
      EXPECT_GE(tip[2 * k], 0.f);
      EXPECT_LE(tip[2 * k], 640.f);
    }
  EXPECT_EQ(e, nullptr);
}

TEST(CameraCalibratorObject, CalibratesRenderedViewsAndKeepsTheRecord) {
  // Runs once with the 5-coefficient model and once with the rational one.
  for (const bool rational : {false, true}) {
    CameraCalibrator c;
    init(c, rational);
    int stored = 0;
    for (const auto& pose : poses()) {
      const Added a = add(c, view(pose.first, pose.second));
      ASSERT_EQ(a.e, nullptr);
      EXPECT_EQ(a.found, 1);
      stored += a.stored;
    }
    // At least 10 of the 12 rendered views must be distinct enough to be stored.
    EXPECT_GE(stored, 10);
    apiException* e = nullptr;
    const float rms = c.calibrate(-1, &e);
    ASSERT_EQ(e, nullptr);
    EXPECT_GE(rms, 0.f);
    // The rendering has no noise or distortion, so the reprojection error stays under half a
    // pixel.
    EXPECT_LT(rms, 0.5f);
    const CameraParameters& p = c.cameraParameters();
    // camera_matrix is row-major: [0] and [4] are fx and fy, [2] and [5] are cx and cy, compared
    // with the 500, 500, 320 and 240 used by view().
    EXPECT_NEAR(p.camera_matrix[0], 500, 5);
    EXPECT_NEAR(p.camera_matrix[4], 500, 5);
    EXPECT_NEAR(p.camera_matrix[2], 320, 3) << rational;
    EXPECT_NEAR(p.camera_matrix[5], 240, 3) << rational;
    EXPECT_EQ(p.distortion_coeffs.size(), rational ? 8u : 5u);

    MemorySink sink;
    c.saveCameraParameters(sink, &e);
    ASSERT_EQ(e, nullptr);
    // 80 bytes are twenty 4-byte values with 5 coefficients; the rational model's 3 extra
    // coefficients add 12 bytes, giving 92.
    EXPECT_EQ(sink.bytes.size(), rational ? 92u : 80u);
    // Every write to the sink is exactly one 4-byte value.
    EXPECT_EQ(sink.calls, std::vector<std::size_t>(sink.bytes.size() / 4, 4u));

    // A second initCalibration starts over and keeps the parameters.
    init(c, rational);
    // The new engine starts with zero coverage.
    EXPECT_EQ(c.getPatternSpaceCoverProgress(&e), 0.f);
    std::vector<unsigned char> grey(640 * 480, 100), result(640 * 480, 7);
    // undistort works because the computed parameters survive the new initCalibration.
    c.undistort(grey.data(), 640, 480, 0, false, -1, -1, -1, -1, 0.f, result.data(), &e);
    EXPECT_EQ(e, nullptr);
    // A failing one leaves no engine.
    c.initCalibration(640, 480, 0, 9, 2, false, false, false, false, &e);
    ASSERT_NE(e, nullptr);
    delete e;
    const Added after = add(c, view(poses()[0].first, poses()[0].second));
    ASSERT_NE(after.e, nullptr);
    // This is the no-engine code, the same one a fresh object gives.
    EXPECT_EQ(after.e->code, 0x96bdc14au);
    delete after.e;
  }
}

TEST(CameraParametersRecord, LayoutAndChecks) {
  CameraParameters p;
  p.empty = false;
  p.reprojection_error = 0.25f;
  p.calibration_image_size = {640, 480};
  const float m[9] = {500, 0, 320, 0, 501, 240, 0, 0, 1};
  std::memcpy(p.camera_matrix, m, sizeof m);
  p.distortion_coeffs = {0.1f, -0.2f, 0.001f, 0.002f, 0.05f};
  nyx::utils::binaryio::HostLayout layout;
  MemorySink sink;
  zorb::lumivex::saveCameraParametersRecord(p, layout, sink);
  // Twenty 4-byte values, with the first and last 4 bytes fixed as checked below.
  ASSERT_EQ(sink.bytes.size(), 80u);
  EXPECT_EQ(std::vector<std::uint8_t>(sink.bytes.begin(), sink.bytes.begin() + 4),
            std::vector<std::uint8_t>({0xb0, 0x9f, 0x36, 0xcc}));
  EXPECT_EQ(std::vector<std::uint8_t>(sink.bytes.end() - 4, sink.bytes.end()),
            std::vector<std::uint8_t>({0x2f, 0xf6, 0xcc, 0xf7}));

  CameraParameters r;
  MemorySource src(sink.bytes);
  zorb::lumivex::loadCameraParametersRecord(r, layout, src);
  EXPECT_FALSE(r.empty);
  // memcmp compares bit patterns, so the float must come back exactly.
  EXPECT_EQ(std::memcmp(&r.reprojection_error, &p.reprojection_error, 4), 0);
  EXPECT_EQ(r.calibration_image_size, p.calibration_image_size);
  EXPECT_EQ(std::memcmp(r.camera_matrix, p.camera_matrix, sizeof m), 0);
  EXPECT_EQ(r.distortion_coeffs, p.distortion_coeffs);

  // Each load failure must also leave the target parameters empty; reads reports how many read
  // calls the source received.
  auto loadCode = [&](std::vector<std::uint8_t> bytes, std::size_t* reads = nullptr) {
    CameraParameters q;
    MemorySource s(bytes);
    const std::uint32_t code = codeOf([&] { zorb::lumivex::loadCameraParametersRecord(q, layout, s); });
    EXPECT_TRUE(q.empty);
    if (reads) *reads = s.calls.size();
    return code;
  };
  auto bytes = sink.bytes;
  // Byte 52 begins the 14th 4-byte value. Setting it to 6 stops the load after 14 reads, so 14
  // values + 5 coefficients + the last value = 20 values = 80 bytes.
  bytes[52] = 6;
  std::size_t reads = 0;
  EXPECT_EQ(loadCode(bytes, &reads), 0x8ef0547du);
  EXPECT_EQ(reads, 14u);  // no coefficient read
  bytes = sink.bytes;
  // Damaging the last byte and the first byte gives two different codes.
  bytes[79] = 0;
  EXPECT_EQ(loadCode(bytes), 0xf7d8b8d2u);
  bytes = sink.bytes;
  bytes[0] = 0;
  EXPECT_EQ(loadCode(bytes), 0x42424f5eu);
  bytes = sink.bytes;
  std::memset(bytes.data() + 8, 0, 4);  // width 0
  // A width of 0 and a NaN at offset 16 must each make the load fail; the exact codes are not
  // pinned here.
  EXPECT_NE(loadCode(bytes), 0xffffffffu);
  bytes = sink.bytes;
  const float nan = std::nanf("");
  std::memcpy(bytes.data() + 16, &nan, 4);
  EXPECT_NE(loadCode(bytes), 0xffffffffu);

  // Loaded parameters suffice to undistort; NV21 input is refused.
  CameraCalibrator c;
  apiException* e = nullptr;
  MemorySource again(sink.bytes);
  c.loadCameraParameters(again, &e);
  ASSERT_EQ(e, nullptr);
  // The output is 16 bytes longer than the image and pre-filled with 3 to detect writes past the
  // end.
  std::vector<unsigned char> grey(640 * 480, 90), result(640 * 480 + 16, 3);
  c.undistort(grey.data(), 640, 480, 0, false, -1, -1, -1, -1, 0.f, result.data(), &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(result[640 * 480], 3);  // nothing past width x height
  std::vector<unsigned char> nv(640 * 480 * 3 / 2, 90);
  // Format 3 is the NV21 input named in the comment above.
  c.undistort(nv.data(), 640, 480, 3, false, -1, -1, -1, -1, 0.f, result.data(), &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x1701394au);
  delete e;

  // A failed load leaves the parameters empty.
  MemorySource broken(std::vector<std::uint8_t>(sink.bytes.begin(), sink.bytes.begin() + 40));
  c.loadCameraParameters(broken, &e);
  ASSERT_NE(e, nullptr);
  delete e;
  MemorySink none;
  // Saving fails with the code for empty parameters, the same one a fresh object gives.
  c.saveCameraParameters(none, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xf9207ec8u);
  delete e;
}
