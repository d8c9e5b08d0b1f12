/*
 * Exercises the byte stream that RawSample::save writes and LumivexService::loadRawSample reads,
 * along with the face-cut and downscale paths that share the sample's frame geometry. Helpers
 * build random images, synthetic key-point sets and samples. They save through a MemorySink, which
 * records the size of each write, and load through a MemorySource, which tracks its read position.
 * Tests pin the layout by reading fields at fixed byte offsets, hand-build older or malformed
 * streams with SampleStreamWriter, and check each refusal code. Errors arrive either as throws
 * captured by codeOf/messageOf or as an apiException handed back through an out-pointer, which the
 * test must delete.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "sample/raw_sample.hpp"
#include "service/lumivex_service.hpp"
#include "support/error_capture.hpp"
#include "support/memory_streams.hpp"
#include "support/raw_sample_stream_writer.hpp"

using lumivex_test::codeOf;
using lumivex_test::MemorySink;
using lumivex_test::MemorySource;
using lumivex_test::SampleStreamWriter;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::LumivexService;
using zorb::lumivex::RawSample;

namespace {

// Start labels indexed by stream version 0 to 3. A stream whose first four bytes match none of
// them is refused after only those four bytes have been read.
constexpr std::uint32_t kStart[4] = {0xb07242e8, 0x407e9d71, 0xbe0aef55, 0x4958490d};
// End labels for the same versions, written as each stream's last u32.
constexpr std::uint32_t kEnd[4] = {0x929bf916, 0x9e58c767, 0x2a8d3904, 0x31f3f251};

// Uniform random pixels, so the exact image comparison after a round trip catches any pixel that
// changes.
imaget::ImagePtr image(int width, int height, int type = CV_8UC3) {
  cv::Mat m(height, width, type);
  cv::randu(m, 0, 255);
  return imaget::makeImageFromMat(m, false, false);
}

// n points, the first two the eyes at l and r, the rest on a line below.
NyxKeyPoints facePoints(int n, cv::Point2d l, cv::Point2d r) {
  // The source and face visibility set here are checked again after the round trip.
  NyxKeyPoints kp;
  kp.points_source = NyxKeyPoints::PS_LBF68;
  kp.with_face_visibility = true;
  kp.face_visibility_score = 0.5f;
  std::vector<NyxKeyPoints::Point> pts(n);
  // Each point gets distinct values, so a field swapped on load would show. For example, with n 68
  // and eyes at (140,100) and (180,100), point 12 has x 140 + 40·2/10 + 0.25 = 148.25, y 100 + 5 +
  // 5 = 110 and z 6.
  for (int i = 0; i < n; ++i) {
    pts[i].x = l.x + (r.x - l.x) * (i % 10) / 10.0 + 0.25;
    pts[i].y = l.y + 5 + i % 7;
    pts[i].z = i * 0.5;
    pts[i].visibility_score = 0.125f;
  }
  // n must be at least 2, because slots 0 and 1 are overwritten as the eye features at the exact
  // eye positions.
  pts[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  pts[0].x = l.x;
  pts[0].y = l.y;
  pts[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  pts[1].x = r.x;
  pts[1].y = r.y;
  kp.setPoints(pts);
  return kp;
}

// Point i lies at (at.x + i%5, at.y + i/5), so point 39 sits at (at.x + 4, at.y + 7).
NyxKeyPoints iris40(cv::Point2d at) {
  std::vector<cv::Point2f> p;
  for (int i = 0; i < 40; ++i) p.emplace_back(static_cast<float>(at.x + i % 5), static_cast<float>(at.y + i / 5));
  return nyx::fitter::keyPointsFromIris40(p, {});
}

// The sample has id 11, angles 0.1, 0.2 and 0.3, score 0.8 and face-visibility score 0.6.
// too_small starts true so the check proves the constructor cleared it.
RawSample sample(const imaget::ImagePtr& img, const NyxKeyPoints& kp, const cv::RotatedRect& rrect,
                 const NyxKeyPoints& iris = NyxKeyPoints(), std::int32_t type = 0) {
  bool too_small = true;
  RawSample s(img, kp, rrect, 11, type, too_small, iris, 0.1, 0.2, 0.3, 0.8f, 0.6f);
  EXPECT_FALSE(too_small);
  return s;
}

// With a non-null `in`, the stream must have been saved without an image. tx, ty and sc then map
// the stored coordinates into that image's space.
RawSample load(const std::vector<std::uint8_t>& bytes, const imaget::ImagePtr& in = nullptr, double tx = 0,
               double ty = 0, double sc = 1) {
  MemorySource src(bytes);
  return LumivexService::loadRawSample(src, in, tx, ty, sc);
}

// Any save error fails the test, and the exception is deleted here. out_sink receives a copy of
// the sink, so a caller can inspect the size of each write in calls.
std::vector<std::uint8_t> saveOf(const RawSample& s, int format, bool without_image = false, double tx = 0,
                                 double ty = 0, double sc = 1, MemorySink* out_sink = nullptr) {
  MemorySink sink;
  apiException* e = nullptr;
  s.save(sink, format, without_image, &e, tx, ty, sc);
  EXPECT_EQ(e, nullptr) << (e ? e->message : "");
  delete e;
  if (out_sink) *out_sink = sink;
  return sink.bytes;
}

// memcpy reads the value at any alignment, in host byte order.
template <class T>
T at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace

TEST(RawSampleStream, RoundTripWithImage) {
  const auto img = image(320, 240);
  RawSample s = sample(img, facePoints(68, {140, 100}, {180, 100}), cv::RotatedRect({160, 120}, {90, 110}, 5),
                       iris40({150, 100}));
  s.setFrameId(42);
  MemorySink sink;
  const auto bytes = saveOf(s, 1, false, 0, 0, 1, &sink);
  // L is the encoded image length at offset 8, after the start label (0) and the image_type (4),
  // which is 16 for this three-channel image.
  const std::uint32_t L = at<std::uint32_t>(bytes, 8);
  EXPECT_EQ(at<std::uint32_t>(bytes, 0), kStart[3]);
  EXPECT_EQ(at<std::uint32_t>(bytes, 4), 16u);
  // The size is 144 fixed bytes, plus the image, plus 32 per key point, plus 28 per iris point:
  // 144 + L + 2176 + 1120.
  EXPECT_EQ(bytes.size(), 144 + L + 32 * 68 + 28 * 40);
  // The encoded image is passed to the sink as a single write of L bytes, followed by a 4-byte
  // write.
  EXPECT_EQ(sink.calls[3], L);  // the file in one call
  EXPECT_EQ(sink.calls[4], 4u);

  // Loaded without a caller image, the pixels come from the stream, so _original_image stays
  // empty.
  const RawSample r = load(bytes);
  EXPECT_EQ(r._id, 11);
  EXPECT_EQ(r._frame_id, 42);
  EXPECT_EQ(r._type, 0);
  EXPECT_EQ(r._rrect.center, s._rrect.center);
  EXPECT_EQ(r._rrect.size, s._rrect.size);
  EXPECT_EQ(r._rrect.angle, s._rrect.angle);
  EXPECT_EQ(cv::Vec3d(r._yaw, r._pitch, r._roll), cv::Vec3d(0.1, 0.2, 0.3));
  EXPECT_EQ(r._image_offset, cv::Point(0, 0));
  EXPECT_EQ(r._image_scale, 1.0);
  ASSERT_EQ(r._keypoints.points.size(), 68u);
  for (std::size_t i = 0; i < 68; ++i) {
    EXPECT_EQ(r._keypoints.points[i].x, s._keypoints.points[i].x);
    EXPECT_EQ(r._keypoints.points[i].z, s._keypoints.points[i].z);
    EXPECT_EQ(r._keypoints.points[i].visibility_score, 0.125f);
    EXPECT_EQ(r._keypoints.points[i].feature, s._keypoints.points[i].feature);
  }
  EXPECT_EQ(r._keypoints.points_source, NyxKeyPoints::PS_LBF68);
  EXPECT_TRUE(r._keypoints.with_face_visibility);
  EXPECT_EQ(r._keypoints.face_visibility_score, 0.5f);
  ASSERT_EQ(r._iris_keypoints.points.size(), 40u);
  EXPECT_EQ(r._iris_keypoints.points_source, s._iris_keypoints.points_source);
  EXPECT_EQ(r._iris_keypoints.points[39].y, s._iris_keypoints.points[39].y);
  // An iris point is stored as feature, x, y and z (28 bytes) with no visibility, so it reads back
  // as -1.
  EXPECT_EQ(r._iris_keypoints.points[39].visibility_score, -1.f);
  // A norm of zero means the format-1 encoding reproduced every pixel.
  EXPECT_EQ(cv::norm(r.image()->getBgr(), img->getBgr(), cv::NORM_INF), 0);
  EXPECT_FALSE(r._original_image);

  // A grey image goes out as a one-channel file with image_type 0.
  const auto grey = sample(image(320, 240, CV_8UC1), facePoints(5, {140, 100}, {180, 100}),
                           cv::RotatedRect({160, 120}, {90, 110}, 0));
  // A one-channel image saved in format 3 writes image_type 0 and loads back as an uncoloured
  // image.
  const auto grey_bytes = saveOf(grey, 3);
  EXPECT_EQ(at<std::uint32_t>(grey_bytes, 4), 0u);
  EXPECT_FALSE(load(grey_bytes).image()->colored);
}

TEST(RawSampleStream, WithoutImageMovesCoordinatesIntoTheCallersSpace) {
  RawSample s = sample(image(100, 100), facePoints(3, {5, 5}, {45, 5}), cv::RotatedRect({25, 20}, {40, 30}, 0));
  // Saved without the image, the length at offset 8 is 0, but image_type still records the colour
  // layout.
  const auto bytes = saveOf(s, -1, true, 10, 20, 2);
  EXPECT_EQ(at<std::uint32_t>(bytes, 8), 0u);
  EXPECT_EQ(at<std::uint32_t>(bytes, 4), 16u);
  // Key point 0 after the header (12), id, frame, type (12), rect (20),
  // angles (24), offset (8), scale (8), N (4), feature (4).
  const std::size_t p0 = 12 + 12 + 20 + 24 + 8 + 8 + 4 + 4;
  // A stored coordinate is (v + t)·s. The left eye at (5, 5) with tx 10, ty 20 and sc 2 becomes
  // (15·2, 25·2) = (30, 50).
  EXPECT_EQ(at<double>(bytes, p0), 30.0);
  EXPECT_EQ(at<double>(bytes, p0 + 8), 50.0);
  // Loading applies the same mapping: (30 − 15)·0.5 = 7.5 and (50 − 25)·0.5 = 12.5. The supplied
  // image becomes both _image and _original_image.
  const RawSample r = load(bytes, image(100, 100), -15, -25, 0.5);
  EXPECT_EQ(r._keypoints.points[0].x, 7.5);
  EXPECT_EQ(r._keypoints.points[0].y, 12.5);
  EXPECT_TRUE(r._original_image);
  EXPECT_EQ(r._original_image, r._image);

  // A reduced sample stores its frame coordinates.
  RawSample reduced = s;
  reduced._image_offset = {100, 50};
  reduced._image_scale = 0.5;
  const auto rb = saveOf(reduced, -1, true);
  // A reduced sample writes frame coordinates v / scale + offset. The centre x 25 becomes 25/0.5 +
  // 100 = 150, and the width 40 becomes 80. The stored offset and scale then reset to 0, 0 and 1.
  EXPECT_EQ(at<float>(rb, 24), 25 / 0.5f + 100);
  EXPECT_EQ(at<float>(rb, 28), 20 / 0.5f + 50);
  EXPECT_EQ(at<float>(rb, 32), 80.f);
  EXPECT_EQ(at<std::int32_t>(rb, 68), 0);
  EXPECT_EQ(at<std::int32_t>(rb, 72), 0);
  EXPECT_EQ(at<double>(rb, 76), 1.0);

  // Mode mismatches.
  EXPECT_EQ(codeOf([&] { load(saveOf(s, 1), image(100, 100)); }), 0x38a1f41fu);
  EXPECT_EQ(codeOf([&] { load(bytes); }), 0x2d9f12a5u);
}

TEST(RawSampleStream, SaveChecksWriteNothing) {
  RawSample s = sample(image(100, 100), facePoints(3, {30, 40}, {70, 40}), cv::RotatedRect({50, 50}, {40, 40}, 0));
  // Every case fails a check before any write: format 4, format -1 with the image included, a
  // non-zero translation or a scale other than 1 while the image is included.
  struct Case {
    int format;
    bool without;
    double tx, sc;
    std::uint32_t code;
  } cases[] = {{4, false, 0, 1, 0xe76f4117}, {-1, false, 0, 1, 0xe76f4117}, {1, false, 1, 1, 0x033c491a},
               {1, false, 0, 2, 0xb8e70100}};
  for (const Case& c : cases) {
    MemorySink sink;
    apiException* e = nullptr;
    s.save(sink, c.format, c.without, &e, c.tx, 0, c.sc);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    // Every save error message carries the same wrap-code suffix.
    EXPECT_NE(e->message.find(" wrap code: 0x2a7e52db. sdk version: 3.26.0."), std::string::npos);
    delete e;
    EXPECT_TRUE(sink.calls.empty());
  }
  // A default-constructed sample is refused with its own code.
  RawSample empty;
  MemorySink sink;
  apiException* e = nullptr;
  empty.save(sink, 1, false, &e, 0, 0, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xbc453917u);
  delete e;
}

TEST(RawSampleStream, OlderVersionsFillInDefaults) {
  const float rect[5] = {50, 50, 40, 40, 0};
  SampleStreamWriter w;
  // A version-0 stream has id 3, type 0 and 47 points of 20 bytes each. The frame id passed here
  // (99) does not survive, since version 0 loads with frame id 0.
  w.headWithoutImage(kStart[0]).body(0, 3, 99, 0, rect).u32(47);
  for (int i = 0; i < 47; ++i) w.point(0, i == 0 ? 10 : (i == 1 ? 11 : -1), 30 + i * 0.5, 40, 0, 0);
  w.u32(kEnd[0]);
  EXPECT_EQ(w.bytes.size(), 88u + 20 * 47);
  const RawSample r = load(w.bytes, image(100, 100));
  // Version 0 fills in the ESR source, z 0 and visibility -1, and gives an empty iris set with
  // source -2.
  EXPECT_EQ(r._keypoints.points_source, NyxKeyPoints::PS_ESR);
  EXPECT_EQ(r._frame_id, 0);
  EXPECT_EQ(r._keypoints.points[5].z, 0.0);
  EXPECT_EQ(r._keypoints.points[5].visibility_score, -1.f);
  EXPECT_TRUE(r._iris_keypoints.empty());
  EXPECT_EQ(r._iris_keypoints.points_source, -2);

  // Versions 1 and 2 carry the frame id and the visibility. A point takes 24 bytes in version 1
  // and 32 in version 2, and only version 2 keeps z. The value passed to setHeader returns as
  // points_source.
  for (const int version : {1, 2}) {
    SampleStreamWriter v;
    v.headWithoutImage(kStart[version]).body(version, 3, 8, 0, rect).u32(2);
    v.point(version, 10, 30, 40, 1.5, 0.5f).point(version, 11, 60, 40, 2.5, 0.5f).setHeader(4).u32(kEnd[version]);
    EXPECT_EQ(v.bytes.size(), 136u + (version == 1 ? 24 : 32) * 2);
    const RawSample rv = load(v.bytes, image(100, 100));
    EXPECT_EQ(rv._frame_id, 8);
    EXPECT_EQ(rv._keypoints.points[1].z, version == 2 ? 2.5 : 0.0);
    EXPECT_EQ(rv._keypoints.points[1].visibility_score, 0.5f);
    EXPECT_EQ(rv._keypoints.points_source, 4);
  }
}

TEST(RawSampleStream, ReaderChecks) {
  const float rect[5] = {50, 50, 40, 40, 0};
  // Builds a version-0 stream with n points whose x steps by 0.01, totalling 88 + 20·n bytes.
  auto withCount = [&](std::uint32_t n) {
    SampleStreamWriter w;
    w.headWithoutImage(kStart[0]).body(0, 3, 0, 0, rect).u32(n);
    for (std::uint32_t i = 0; i < n; ++i) w.point(0, i == 0 ? 10 : (i == 1 ? 11 : -1), 30 + i * 0.01, 40, 0, 0);
    w.u32(kEnd[0]);
    return w.bytes;
  };
  // 999 points are accepted and 1000 are refused.
  EXPECT_EQ(load(withCount(999), image(100, 100))._keypoints.points.size(), 999u);
  {
    const auto bytes = withCount(1000);
    MemorySource src(bytes);
    EXPECT_EQ(codeOf([&] { LumivexService::loadRawSample(src, image(100, 100), 0, 0, 1); }), 0xb35abeabu);
    // Position 84 lies just past the count, so the count is checked before any point is read.
    EXPECT_EQ(src.position, 88u - 4);  // nothing after the count
  }
  {
    // The first four bytes match no start label.
    MemorySource src({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(lumivex_test::messageOf([&] { LumivexService::loadRawSample(src, nullptr, 0, 0, 1); }),
              "Assertion failed (LumivexService::loadRawSample: wrong start label), error code: 0xa72af9a0.");
    EXPECT_EQ(src.position, 4u);
  }
  // Iris count 39.
  SampleStreamWriter v3;
  v3.headWithoutImage(kStart[3]).body(3, 3, 0, 0, rect).u32(2);
  // 39 iris points are refused, while the geometry test below loads streams with 0 or 40.
  v3.point(3, 10, 30, 40, 0, 0.5f).point(3, 11, 60, 40, 0, 0.5f).setHeader(4).i32(6).u32(39);
  EXPECT_EQ(codeOf([&] { load(v3.bytes, image(100, 100)); }), 0xbd1a4f8fu);
  // image_type 8, even without image.
  SampleStreamWriter t;
  t.headWithoutImage(kStart[3], 8);
  // Type 8 is refused right after the header, even when no image bytes follow.
  EXPECT_EQ(codeOf([&] { load(t.bytes, image(100, 100)); }), 0x49835b14u);
  // A stream cut short inside the points.
  auto cut = withCount(20);
  // The stream is cut to 84 + 200 bytes, half of the points' data. codeOf gives all bits set when
  // nothing throws, so this only demands that the truncated read fails.
  cut.resize(88 - 4 + 20 * 10);
  EXPECT_NE(codeOf([&] { load(cut, image(100, 100)); }), 0xffffffffu);
  // An image length above the limit is refused before any allocation.
  SampleStreamWriter big;
  // The header claims 0xfffffff0 image bytes with none behind it, and the length limit must fire
  // before the loader allocates or reads.
  big.u32(kStart[3]).u32(16).u32(0xfffffff0u);
  EXPECT_EQ(codeOf([&] { load(big.bytes); }), 0x5ab1e1e7u);
}

TEST(RawSampleCut, SampleImageForm) {
  const RawSample s = sample(image(300, 300), facePoints(5, {130, 140}, {170, 140}),
                             cv::RotatedRect({150, 150}, {80, 100}, 0));
  MemorySink sink;
  apiException* e = nullptr;
  std::int32_t w = 0, h = 0;
  // With the fourth argument 0, the cut goes out as raw pixels in one write, and the value 2 gives
  // three bytes per pixel. The token cut here is 160 wide, four times the 40-pixel eye distance.
  s.cutFaceImage(sink, &w, &h, 0, 2, RawSample::FACE_CUT_TOKEN_FRONTAL, &e);
  ASSERT_EQ(e, nullptr);
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 214);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0], static_cast<std::size_t>(w * h * 3));

  MemorySink png;
  // With the fourth argument 1, the sink receives an encoded image that cv::imdecode reads back at
  // the reported size.
  s.cutFaceImage(png, &w, &h, 1, -1, RawSample::FACE_CUT_BASE, &e);
  ASSERT_EQ(e, nullptr);
  const cv::Mat decoded = cv::imdecode(png.bytes, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(decoded.cols, w);
  EXPECT_EQ(decoded.rows, h);

  MemorySink none;
  // Layout value 3 is refused.
  s.cutFaceImage(none, &w, &h, 0, 3, RawSample::FACE_CUT_BASE, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x95857e9au);
  delete e;
  // Cut type 5 is refused, and the message carries the cut operation's wrap code.
  s.cutFaceImage(none, &w, &h, 0, 0, 5, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x83eaad76u);
  EXPECT_NE(e->message.find(" wrap code: 0x14c54d8f. sdk version: 3.26.0."), std::string::npos);
  delete e;

  const RawSample grey = sample(image(300, 300, CV_8UC1), facePoints(5, {130, 140}, {170, 140}),
                                cv::RotatedRect({150, 150}, {80, 100}, 0));
  w = h = 0;
  // Layout 1 is refused for a grey sample only after the cut size is computed, so w and h hold 120
  // × 140 even though nothing is written.
  grey.cutFaceImage(none, &w, &h, 0, 1, RawSample::FACE_CUT_BASE, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x89a01794u);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 140);
  delete e;
  EXPECT_TRUE(none.calls.empty());
  // Layout 0 writes one byte per pixel for the grey sample.
  grey.cutFaceImage(none, &w, &h, 0, 0, RawSample::FACE_CUT_BASE, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(none.calls, std::vector<std::size_t>({120u * 140u}));
}

TEST(RawSampleCut, DownscaleToPreferredSize) {
  const auto frame = image(2000, 1500);
  const RawSample s = sample(frame, facePoints(5, {1000, 800}, {1220, 800}), cv::RotatedRect({1110, 850}, {300, 300}, 0));
  // The eyes are 220 apart, giving scale 0.5 and a margin of 2.5·220 = 550 around the box x
  // 960..1260, y 700..1000. Reduced coordinates are (frame − offset)·scale.
  const RawSample r = s.downscaleToPreferredSize();
  EXPECT_EQ(r._image_scale, 0.5);
  const cv::Point crop = r._image_offset;
  EXPECT_EQ(crop, cv::Point(960 - 550, 700 - 550));
  EXPECT_EQ(r._keypoints.points[0].x, (1000 - crop.x) * 0.5);
  EXPECT_EQ(r._keypoints.points[0].y, (800 - crop.y) * 0.5);
  EXPECT_EQ(r._source_width, 2000u);
  // Frame coordinates are kept.
  apiException* e = nullptr;
  float x, y;
  // Interface getters translate back to frame coordinates.
  r.getLeftEye(&x, &y, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_FLOAT_EQ(x, 1000);
  EXPECT_FLOAT_EQ(y, 800);
  // Called again: an unchanged copy without original image.
  RawSample with_original = r;
  with_original.setOriginalImage(frame);
  // Downscaling an already reduced sample returns a copy sharing the image and drops the original
  // image.
  const RawSample again = with_original.downscaleToPreferredSize();
  EXPECT_EQ(again._image, r._image);
  EXPECT_FALSE(again._original_image);

  const RawSample near = sample(frame, facePoints(5, {1000, 800}, {1055, 800}), cv::RotatedRect({1027, 850}, {100, 100}, 0));
  const RawSample nr = near.downscaleToPreferredSize();
  EXPECT_EQ(nr._image_scale, 1.0);
  EXPECT_EQ(nr._image_offset, cv::Point(977 - 138, 800 - 138));  // margin 2.5 x 55, floored

  // For NV21, where chroma covers 2×2 pixel blocks, the crop offset and the cut image sides are
  // kept even.
  std::vector<unsigned char> nv(640 * 480 * 3 / 2, 100);
  const auto nv_image = imaget::makeImageFromRawImage(nv.data(), 640, 480, irawimage::FORMAT_YUV_NV21, false, "t");
  const RawSample nvs = sample(nv_image, facePoints(5, {301, 201}, {331, 201}), cv::RotatedRect({317, 221}, {61, 81}, 0));
  const RawSample nvr = nvs.downscaleToPreferredSize();
  EXPECT_EQ(nvr._image_offset.x % 2, 0);
  EXPECT_EQ(nvr._image_offset.y % 2, 0);
  EXPECT_EQ(nvr._image->cols % 2, 0);
  EXPECT_EQ(nvr._image->rows % 2, 0);

  RawSample narrow = sample(image(11, 100), facePoints(3, {3, 50}, {7, 50}), cv::RotatedRect({5, 50}, {4, 4}, 0));
  // Constructed on an 11-wide image, then given a 10-wide one, so the region is too small at
  // downscale. The throwing form reports the code, and the out-exception form returns null with
  // its own wrap code.
  narrow._image = image(10, 100);
  EXPECT_EQ(codeOf([&] { narrow.downscaleToPreferredSize(); }), 0xf62d47e4u);
  zorb::lumivex::RawSampleImpl* handle = narrow.downscaleToPreferredSize(&e);
  EXPECT_EQ(handle, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->message.find("wrap code: 0x948a78f8"), std::string::npos);
  delete e;
}

TEST(RawSampleCut, OriginalFrameFormOfAReducedSample) {
  cv::Mat frame_mat(1500, 2000, CV_8UC3);
  cv::randu(frame_mat, 0, 255);
  const auto frame = imaget::makeImageFromMat(frame_mat, false, false);
  const RawSample s = sample(frame, facePoints(5, {1000, 800}, {1220, 800}), cv::RotatedRect({1110, 850}, {301, 299}, 0));
  const RawSample r = s.downscaleToPreferredSize();
  const auto cut = r.computeFaceCut(RawSample::FACE_CUT_BASE);
  MemorySink sink;
  apiException* e = nullptr;
  // The reduced sample is cut from its 2000×1500 original frame, passed as BGR pixels, with
  // encoded output and the base cut.
  r.cutFaceImage(frame_mat.data, 2000, 1500, irawimage::FORMAT_BGR, false, -1, -1, -1, -1, sink, 1,
                 RawSample::FACE_CUT_BASE, &e);
  ASSERT_EQ(e, nullptr) << e->message;
  ASSERT_EQ(sink.calls.size(), 1u);
  const cv::Mat decoded = cv::imdecode(sink.bytes, cv::IMREAD_UNCHANGED);
  // Each side is the reduced cut size over the scale 0.5, truncated, with an odd result rounded up
  // to even. For example, 451 becomes 452.
  auto side = [](int v) {
    const int t = static_cast<int>(v / 0.5);
    return t + t % 2;
  };
  EXPECT_EQ(decoded.cols, side(cut.width));
  EXPECT_EQ(decoded.rows, side(cut.height));
}

TEST(RawSampleStream, ServiceOperationsHandOutCopies) {
  apiException* e = nullptr;
  std::unique_ptr<zorb::lumivex::LumivexService> service(
      zorb::lumivex::createLumivexService("conf", nullptr, 0x3a41b0f0, &e));
  ASSERT_TRUE(service);
  const RawSample s = sample(image(100, 100), facePoints(3, {30, 40}, {70, 40}), cv::RotatedRect({50, 50}, {40, 40}, 0));
  MemorySource with_image(saveOf(s, 1));
  // The service returns a new object that the caller owns.
  std::unique_ptr<zorb::lumivex::apiObject> loaded(service->loadRawSample(with_image, &e));
  ASSERT_EQ(e, nullptr);
  ASSERT_NE(dynamic_cast<RawSample*>(loaded.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RawSample*>(loaded.get())->_id, 11);

  const auto without = saveOf(s, -1, true);
  MemorySource refused(without);
  // The service refuses a stream without an image on this path, returning null and setting e with
  // its own wrap code.
  EXPECT_EQ(service->loadRawSample(refused, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x2d9f12a5u);
  EXPECT_NE(e->message.find("wrap code: 0xbaaeef1b"), std::string::npos);
  delete e;

  std::vector<unsigned char> pixels(100 * 100 * 3, 50);
  MemorySource raw(without);
  // A without-image stream can instead be loaded onto caller pixels, which become the original
  // image, or onto encoded bytes as shown next.
  std::unique_ptr<zorb::lumivex::apiObject> from_raw(service->loadRawSampleWithoutImage(
      raw, {pixels.data(), 100, 100, irawimage::FORMAT_BGR, false, -1, -1, -1, -1}, 0, 0, 1, &e));
  ASSERT_EQ(e, nullptr);
  EXPECT_TRUE(dynamic_cast<RawSample*>(from_raw.get())->_original_image);

  std::vector<unsigned char> png;
  cv::imencode(".png", cv::Mat(100, 100, CV_8UC3, cv::Scalar(1, 2, 3)), png);
  MemorySource encoded(without);
  std::unique_ptr<zorb::lumivex::apiObject> from_encoded(service->loadRawSampleWithoutImage(
      encoded, png.data(), static_cast<std::int32_t>(png.size()), 0, 0, 1, &e));
  ASSERT_EQ(e, nullptr);
  EXPECT_NE(from_encoded, nullptr);

  std::unique_ptr<zorb::lumivex::apiObject> calibrator(service->createCameraCalibrator(&e));
  EXPECT_EQ(e, nullptr);
  EXPECT_NE(calibrator, nullptr);
}

TEST(RawSampleStream, GeometryIsCheckedOnLoad) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A version-3 stream of two eye points and, with an iris x, 40 iris
  // points, loaded onto a 100 x 100 image: its geometry may reach 100 pixels
  // past every edge.
  struct Case {
    float rect[5];
    double eye_x, eye_z, iris_x;
    std::uint32_t code;  // all bits set: accepted
  };
  // 0 marks a case without iris points, so an iris x of exactly 0 cannot be tested here.
  const double none = 0;  // no iris points
  // Non-finite rectangle values share one code and finite but far rectangles share another. A
  // non-finite eye x, eye z or iris x is refused, as is a finite point more than 100 pixels
  // outside the image. The last case sits exactly on the bounds: centre −80 with width 40 reaches
  // −100, and centre 150 with height 100 reaches 200. z 1e300 passes because z is only checked for
  // finiteness.
  const Case cases[] = {
      {{50, 50, inf, 40, 0}, 30, 0, none, 0x4f2b8e61},
      {{50, 50, 40, 40, nan}, 30, 0, none, 0x4f2b8e61},
      {{50, inf, 40, 40, 0}, 30, 0, none, 0x4f2b8e61},
      {{8.76e20f, 50, 40, 40, 0}, 30, 0, none, 0x92f4d6a8},
      {{50, 50, 1e6f, 40, 0}, 30, 0, none, 0x92f4d6a8},
      {{50, 50, 40, 40, 0}, std::nan(""), 0, none, 0xc3e5120b},
      {{50, 50, 40, 40, 0}, 30, -HUGE_VAL, none, 0xc3e5120b},
      {{50, 50, 40, 40, 0}, 1e9, 0, none, 0x5e07b3c4},
      {{50, 50, 40, 40, 0}, 30, 0, HUGE_VAL, 0xc3e5120b},
      {{50, 50, 40, 40, 0}, 30, 0, -100.5, 0x5e07b3c4},
      // On the bounds: corners at x -100 and y 200, an eye at x 200, an iris
      // point at x -100.
      {{-80, 150, 40, 100, 0}, 200, 1e300, -100, 0xffffffff},
  };
  for (const Case& c : cases) {
    SampleStreamWriter w;
    w.headWithoutImage(kStart[3]).body(3, 3, 0, 0, c.rect).u32(2);
    w.point(3, 10, c.eye_x, 40, c.eye_z, 0.5f).point(3, 11, 60, 40, 0, 0.5f).setHeader(4).i32(6);
    w.u32(c.iris_x == none ? 0 : 40);
    // Each iris point is feature −1, then x, y and z. Point 7 carries the case's x.
    for (int i = 0; c.iris_x != none && i < 40; ++i) w.i32(-1).f64(i == 7 ? c.iris_x : 50.0 + i).f64(50).f64(0);
    w.u32(kEnd[3]);
    EXPECT_EQ(codeOf([&] { load(w.bytes, image(100, 100)); }), c.code) << c.rect[0] << " " << c.eye_x;
  }
  SampleStreamWriter w;
  const float infinite_width[5] = {50, 50, inf, 40, 0};
  w.headWithoutImage(kStart[3]).body(3, 3, 0, 0, infinite_width);
  // Loading stops at the rectangle, before the count, and the message prints inf.
  EXPECT_EQ(lumivex_test::messageOf([&] { load(w.bytes, image(100, 100)); }),
            "Assertion failed (LumivexService::loadRawSample: rectangle 50, 50, inf x 40, 0 is not finite), error "
            "code: 0x4f2b8e61.");

  // Offset and scale of a stream with image: the image widened by its larger
  // side must stay within 2^30 of the frame origin.
  const RawSample s = sample(image(100, 100), facePoints(3, {30, 40}, {70, 40}), cv::RotatedRect({50, 50}, {40, 40}, 0));
  const auto bytes = saveOf(s, 1);
  // Skips the header (12), the image, id/frame/type (12), the rect (20) and the angles (24). The
  // int32 x offset sits here, and the scale sits 8 bytes further on.
  const std::size_t offset_at = 12 + at<std::uint32_t>(bytes, 8) + 12 + 20 + 24;
  auto patched = [&](std::int32_t x, double scale) {
    std::vector<std::uint8_t> b = bytes;
    std::memcpy(b.data() + offset_at, &x, 4);
    std::memcpy(b.data() + offset_at + 8, &scale, 8);
    return b;
  };
  // At scale 0.5 the 100-pixel image spans 200 frame pixels, and 2^29 + 200 stays below 2^30. A
  // scale of 1e-9 widens it to 1e11 and is refused, as are an infinite scale and offsets of ±2^30.
  EXPECT_EQ(load(patched(1 << 29, 0.5))._image_offset.x, 1 << 29);
  EXPECT_EQ(codeOf([&] { load(patched(1 << 30, 1)); }), 0x38d1f5e2u);
  EXPECT_EQ(codeOf([&] { load(patched(-(1 << 30), 1)); }), 0x38d1f5e2u);
  EXPECT_EQ(codeOf([&] { load(patched(0, 1e-9)); }), 0x38d1f5e2u);
  EXPECT_EQ(codeOf([&] { load(patched(0, HUGE_VAL)); }), 0x38d1f5e2u);
}

TEST(RawSampleCut, CutSizeIsBoundedBeforeTheWarp) {
  // A rectangle of a million pixels asks for a 1.5 million pixel wide cut.
  RawSample s = sample(image(300, 300), facePoints(5, {130, 140}, {170, 140}), cv::RotatedRect({150, 150}, {80, 100}, 0));
  s._rrect.size = cv::Size2f(1e6f, 1e6f);
  MemorySink sink;
  apiException* e = nullptr;
  std::int32_t w = -1, h = -1;
  s.cutFaceImage(sink, &w, &h, 1, -1, RawSample::FACE_CUT_BASE, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x0c7a4e93u);
  EXPECT_EQ(e->message,
            "Assertion failed (RawSample::cutFaceImage: a face cut of 1500000 x 1500000 pixels is too large for an "
            "image of 300 x 300 pixels), error code: 0x0c7a4e93. wrap code: 0x14c54d8f. sdk version: 3.26.0.");
  delete e;
  // On failure, w keeps its prior value and nothing is written.
  EXPECT_EQ(w, -1);
  EXPECT_TRUE(sink.calls.empty());
  // 16 times the image's area passes: a 600 x 600 base cut of 300 x 300.
  s._rrect.size = cv::Size2f(400, 400);
  s.cutFaceImage(sink, &w, &h, 1, 0, RawSample::FACE_CUT_BASE, &e);
  ASSERT_EQ(e, nullptr);
  // The base cut adds half the rectangle width to each side: 400 + 200 = 600.
  EXPECT_EQ(w, 600);

  // The original-frame form of a sample reduced a thousandfold.
  RawSample reduced = sample(image(300, 300), facePoints(5, {130, 140}, {170, 140}),
                             cv::RotatedRect({150, 150}, {80, 100}, 0));
  // Mapped back to the frame, the cut would be a thousand times larger, and it is refused before
  // any write.
  reduced._image_scale = 1e-3;
  std::vector<unsigned char> frame(640 * 480 * 3, 90);
  MemorySink frame_sink;
  reduced.cutFaceImage(frame.data(), 640, 480, irawimage::FORMAT_BGR, false, -1, -1, -1, -1, frame_sink, 1,
                       RawSample::FACE_CUT_BASE, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xe1b58f26u);
  delete e;
  EXPECT_TRUE(frame_sink.calls.empty());
}
