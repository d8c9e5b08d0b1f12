/*
 * Checks the conversion between cv::Mat and a blob context. cvMatToBsm writes blob, dtype, shape
 * and format into a context, either referring to the matrix pixels or copying them, and bsmToCvMat
 * rebuilds a matrix from such a context, again sharing or copying its bytes. The tests cover every
 * depth and channel count, regions of a matrix and empty matrices, malformed contexts and their
 * messages, the lifetime of shared pixels, and the checks on shapes of buffers put by reference.
 */
#include "data/image_blob.hpp"

#include <gtest/gtest.h>

#include "data/data_blobs.hpp"
#include "utils/error.hpp"
#include "support/error_capture.hpp"

using lumivex_test::messageOf;

using namespace nyx::data;

namespace {

// Reads the shape list as longs, so it can be compared with a plain vector.
std::vector<long> shapeOf(const Context& c) {
  std::vector<long> s;
  for (auto it = c["shape"].cbegin(); it != c["shape"].cend(); ++it) s.push_back(it->get<long>());
  return s;
}

}  // namespace

TEST(ImageBlobTest, ViewAndCopyOfAContinuousMatrix) {
  cv::Mat m(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  Context view;
  // The false flag refers to the matrix pixels instead of copying them.
  cvMatToBsm(view, m, false);
  EXPECT_EQ(shapeOf(view), (std::vector<long>{480, 640, 3}));
  EXPECT_EQ(view["dtype"].get<std::string>(), "uint8_t");
  EXPECT_EQ(view["format"].get<std::string>(), "NDARRAY");
  EXPECT_EQ(view["blob"].get<std::shared_ptr<unsigned char>>().get(), m.data);
  // Writing to m after the conversion shows through the context, which proves the pixels are
  // shared.
  m.at<cv::Vec3b>(5, 5) = cv::Vec3b(9, 9, 9);
  EXPECT_EQ(bsmToCvMat(view, false).at<cv::Vec3b>(5, 5), cv::Vec3b(9, 9, 9));
  EXPECT_EQ(bsmToCvMat(view, false).data, m.data);

  Context copy;
  // The true flag copies, so the pixels outlive m.release() below.
  cvMatToBsm(copy, m, true);
  EXPECT_NE(copy["blob"].get<std::shared_ptr<unsigned char>>().get(), m.data);
  m.release();
  const cv::Mat back = bsmToCvMat(copy, true);
  EXPECT_EQ(back.at<cv::Vec3b>(5, 5), cv::Vec3b(9, 9, 9));
}

TEST(ImageBlobTest, EveryDepthAndChannelCountRoundTrips) {
  // Depths 0 to 6 are the OpenCV depths CV_8U to CV_64F, and with one to four channels they give
  // 28 matrix types.
  for (int depth = 0; depth <= 6; ++depth) {
    for (int ch = 1; ch <= 4; ++ch) {
      cv::Mat m(5, 7, CV_MAKETYPE(depth, ch));
      cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(100));
      Context c;
      cvMatToBsm(c, m, true);
      EXPECT_EQ(c["dtype"].get<std::string>(), dtypeName(depth));
      const cv::Mat back = bsmToCvMat(c, false);
      ASSERT_EQ(back.type(), m.type());
      // A NORM_INF distance of zero means every element came back unchanged.
      EXPECT_EQ(cv::norm(back, m, cv::NORM_INF), 0.0) << depth << " " << ch;
      Context view;
      cvMatToBsm(view, m, false);
      // A continuous matrix converted without copying comes back with the same data pointer.
      EXPECT_EQ(bsmToCvMat(view, false).data, m.data);
    }
  }
}

TEST(ImageBlobTest, ShapesAndRegions) {
  cv::Mat big(20, 30, CV_8UC1);
  cv::randu(big, 0, 255);
  // A 10-wide, 6-tall window of a 30-column matrix, so its rows are not contiguous in memory.
  const cv::Mat roi = big(cv::Rect(3, 4, 10, 6));
  Context c;
  // A shape already present is replaced, while unrelated keys such as other are kept.
  c["shape"].push_back(1L);
  c["other"] = 5L;
  cvMatToBsm(c, roi, false);  // not continuous: copied densely
  // cvMatToBsm writes a channel entry even for one channel, giving [6, 10, 1].
  EXPECT_EQ(shapeOf(c), (std::vector<long>{6, 10, 1}));
  EXPECT_EQ(c["other"].get<long>(), 5);
  EXPECT_EQ(cv::norm(bsmToCvMat(c, false), roi, cv::NORM_INF), 0.0);

  Context empty;
  // An empty matrix gives the shape [1] and converts back to a matrix with no elements.
  cvMatToBsm(empty, cv::Mat(), false);
  EXPECT_EQ(shapeOf(empty), (std::vector<long>{1}));
  EXPECT_EQ(bsmToCvMat(empty, false).total(), 0u);

  Context vec;
  // 48 owned bytes are given with no format key, which bsmToCvMat does not need.
  vec["blob"] = makeOwnedBlob(3 * 4 * sizeof(float));
  vec["dtype"] = std::string("float");
  vec["shape"].push_back(3L);
  vec["shape"].push_back(4L);
  // A two-entry shape is read as rows and channels: [3, 4] gives 3 rows, 1 column and 4 channels.
  const cv::Mat v = bsmToCvMat(vec, false);
  EXPECT_EQ(v.rows, 3);
  EXPECT_EQ(v.cols, 1);
  EXPECT_EQ(v.channels(), 4);
}

TEST(ImageBlobTest, BadBlobContexts) {
  cv::Mat m(4, 4, CV_8UC1, cv::Scalar(0));
  Context good;
  cvMatToBsm(good, m, true);
  Context noDtype = good;
  noDtype.erase("dtype");
  // A missing dtype and an unknown one both fail in a map lookup and carry the message of
  // std::map::at.
  EXPECT_EQ(messageOf([&] { bsmToCvMat(noDtype, false); }), "map::at");
  Context u32 = good;
  u32["dtype"] = std::string("uint32_t");
  EXPECT_EQ(messageOf([&] { bsmToCvMat(u32, false); }), "map::at");
  Context dshape = good;
  // A shape entry stored as a double cannot be read as long, and the message names the type that
  // was requested.
  dshape["shape"][0] = 3.0;
  EXPECT_EQ(messageOf([&] { bsmToCvMat(dshape, false); }), "Context type mismatch: l was requested");
  Context strBlob = good;
  strBlob["blob"] = std::string("x");
  EXPECT_EQ(messageOf([&] { bsmToCvMat(strBlob, false); }), "Context type mismatch: St10shared_ptrIhE was requested");
  // An empty context fails first on its missing blob.
  EXPECT_EQ(messageOf([&] { bsmToCvMat(Context(), false); }), "Context has no item blob");

  // Shapes that do not fit the buffer the library made are refused.
  Context tooBig = good;
  // 400 rows of 4 x 1 bytes need 1600 bytes against the 16-byte buffer.
  tooBig["shape"][0] = 400L;
  EXPECT_NE(messageOf([&] { bsmToCvMat(tooBig, false); }).find("0x6f03d9a4"), std::string::npos);
  Context negative = good;
  // A negative column count gets a different code from a buffer that is too small.
  negative["shape"][1] = -4L;
  EXPECT_NE(messageOf([&] { bsmToCvMat(negative, false); }).find("0x1b7e5c20"), std::string::npos);
  Context manyChannels = good;
  // A count of 513 channels is refused with the same code as a negative count.
  manyChannels["shape"][2] = 513L;
  EXPECT_NE(messageOf([&] { bsmToCvMat(manyChannels, false); }).find("0x1b7e5c20"), std::string::npos);
  Context bad;
  bad["dtype"] = 1L;
  cv::Mat d64(2, 2, CV_64F);
  Context badDepth;
  // A 64-bit float matrix converts without error and is named double.
  EXPECT_NO_THROW(cvMatToBsm(badDepth, d64, false));
  EXPECT_EQ(badDepth["dtype"].get<std::string>(), "double");
}

TEST(ImageBlobTest, ViewKeepsOwningMatrixAlive) {
  Context c;
  {
    cv::Mat m(8, 8, CV_8UC1, cv::Scalar(42));
    cvMatToBsm(c, m, false);
  }  // the matrix header is gone; the blob still refers to live pixels
  // Converting after the matrix header is destroyed still reads 42, so the blob's shared ownership
  // keeps the pixel buffer alive.
  EXPECT_EQ(bsmToCvMat(c, true).at<uchar>(7, 7), 42);
}

TEST(ImageBlobTest, ShapesOfBuffersPutByReference) {
  // A buffer of the application's carries no size: its shape is taken as
  // promised, but one whose counts are negative or overflow is refused.
  std::vector<unsigned char> bytes(64, 9);
  // Builds an NDARRAY context that puts the 64 application bytes in by reference with the given
  // shape and dtype.
  auto blobOf = [&](std::vector<long> shape, const char* dtype) {
    Context c;
    c["format"] = std::string("NDARRAY");
    c["blob"] = foreignBlob(bytes.data());
    c["dtype"] = std::string(dtype);
    for (long d : shape) c["shape"].push_back(d);
    return c;
  };
  // 4 * 4 * 4 = 64 bytes fits the buffer exactly, and the matrix refers to it without copying.
  const cv::Mat ok = bsmToCvMat(blobOf({4, 4, 4}, "uint8_t"), false);
  EXPECT_EQ(ok.data, bytes.data());
  EXPECT_EQ(ok.at<cv::Vec4b>(3, 3)[3], 9);
  EXPECT_EQ(bsmToCvMat(blobOf({0, 4, 3}, "uint8_t"), false).total(), 0u);  // no elements, no bytes read
  struct Case {
    std::vector<long> shape;
    const char* dtype;
    const char* code;
  };
  // A zero channel count is refused, although a zero row count above is accepted.
  const Case refused[] = {
      {{2147483647L, 2147483647L, 512}, "float", "0x1b7e5c20"},  // elements beyond 64 bits
      {{1L << 31, 2, 3}, "uint8_t", "0x1b7e5c20"},                // a dimension beyond an int
      {{4, -4, 3}, "uint8_t", "0x1b7e5c20"},
      {{4, 4, 0}, "uint8_t", "0x1b7e5c20"},
      {{4, 4, -1}, "uint8_t", "0x1b7e5c20"},
      {{2147483647L, 2147483647L, 512}, "uint8_t", "0x1b7e5c20"},  // 2^71 bytes
      {{1L << 30, 1L << 30, 4}, "double", "0x1b7e5c20"},           // 2^65 bytes
      {std::vector<long>(34, 1), "uint8_t", "0x1b7e5c20"},         // more dimensions than a matrix has
  };
  for (const Case& c : refused) {
    const std::string message = messageOf([&] { bsmToCvMat(blobOf(c.shape, c.dtype), false); });
    EXPECT_NE(message.find(c.code), std::string::npos) << message;
  }
  // A size recorded with the buffer is held against the shape.
  Context owned = blobOf({4, 4, 4}, "uint8_t");
  // The owned copy holds 63 bytes, one short of the 64 the shape needs.
  owned["blob"] = copyToOwnedBlob(bytes.data(), 63);
  EXPECT_NE(messageOf([&] { bsmToCvMat(owned, false); }).find("0x6f03d9a4"), std::string::npos);
  // A recorded size of 48 is checked against the shape in the same way and gets the same code.
  owned["blob"] = foreignBlob(bytes.data(), 48);
  EXPECT_NE(messageOf([&] { bsmToCvMat(owned, false); }).find("0x6f03d9a4"), std::string::npos);
}
