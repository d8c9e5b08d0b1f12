/*
 * Checks RawBlobData and ImageBlobData. Each one describes a cv::Mat as a context holding dtype,
 * shape, format and a shared byte span. The checks cover when the pixels are shared and when they
 * are copied, building a blob back from a context and refusing a malformed one, and the lookups
 * between dtype names and depths. Each test wraps a matrix or context and compares the resulting
 * keys and data pointers.
 */
#include "data/data_blobs.hpp"

#include <gtest/gtest.h>

#include "data/context_json.hpp"
#include "support/error_capture.hpp"

using lumivex_test::messageOf;

using namespace nyx::data;

TEST(DataBlobsTest, RawBlobFromMatrix) {
  cv::Mat grey(100, 200, CV_8UC1, cv::Scalar(0));
  // The false flag makes the blob share the matrix pixels, which the write at (3,3) below shows
  // through blob.mat().
  RawBlobData blob(grey, false);
  const Context& d = blob.context();
  EXPECT_EQ(d["dtype"].get<std::string>(), "uint8_t");
  EXPECT_EQ(d["shape"].size(), 2u);
  // Shape lists rows then columns, and one channel adds no third entry, so a 100 x 200 grey matrix
  // gives [100, 200].
  EXPECT_EQ(d["shape"][1].get<long>(), 200);
  EXPECT_EQ(d["format"].get<std::string>(), "NDARRAY");
  const auto& span = d["blob"].getOwn<SharedSpanPtr<unsigned char>>();
  EXPECT_EQ(span.data, grey.data);
  // The span size is in bytes: 100 * 200 * 1 = 20000.
  EXPECT_EQ(span.size, 20000u);
  grey.at<uchar>(3, 3) = 77;
  EXPECT_EQ(blob.mat().at<uchar>(3, 3), 77);

  cv::Mat colour(100, 200, CV_8UC3);
  RawBlobData copied(colour, true);
  EXPECT_EQ(copied.context()["shape"].size(), 3u);
  // Three uint8 channels give 100 * 200 * 3 = 60000 bytes, and the shape gains a channel entry.
  EXPECT_EQ(copied.context()["blob"].getOwn<SharedSpanPtr<unsigned char>>().size, 60000u);
  // The true flag copies the pixels, so the blob's buffer differs from the source matrix.
  EXPECT_NE(copied.mat().data, colour.data);
}

TEST(DataBlobsTest, HoldingContextLooksThroughTheBlob) {
  cv::Mat m(4, 6, CV_8UC3, cv::Scalar(5, 6, 7));
  Context c;
  // The context stores the blob object whole, and key lookups such as dtype still reach through
  // it.
  c = RawBlobData(m, false);
  EXPECT_EQ(c["dtype"].get<std::string>(), "uint8_t");
  EXPECT_EQ(bsmToCvMat(c, true).data, m.data);  // blob object: shared whatever the flag
  // Getting the blob by value throws, while getOwn below returns the stored object itself.
  EXPECT_THROW(c.get<RawBlobData>(), std::runtime_error);
  // The JSON form leaves out the blob bytes.
  EXPECT_EQ(contextToJson(c), "{\"dtype\":\"uint8_t\",\"format\":\"NDARRAY\",\"shape\":[4,6,3]}");
  const Context copy = c;
  // Copying the context keeps the same blob, so both contexts still share the pixels of m, as the
  // last check confirms.
  EXPECT_TRUE(copy.getOwn<RawBlobData>() == c.getOwn<RawBlobData>());
  EXPECT_TRUE(copy == c);
  EXPECT_EQ(bsmToCvMat(copy, false).data, m.data);

  Context span;
  unsigned char bytes[4];
  span = SharedSpanPtr<unsigned char>(bytes, 4);
  // A span stored directly reads back as a shared_ptr to its first byte.
  EXPECT_EQ(span.get<std::shared_ptr<unsigned char>>().get(), bytes);
}

TEST(DataBlobsTest, FromContext) {
  cv::Mat m(5, 5, CV_8UC1, cv::Scalar(1));
  Context c;
  cvMatToBsm(c, m, true);
  EXPECT_TRUE(isRawBlobContext(c));
  RawBlobData fromCopy(c);
  // Building a blob from a context shares the context's buffer rather than copying it again.
  EXPECT_EQ(fromCopy.mat().data, c["blob"].get<std::shared_ptr<unsigned char>>().get());

  struct Case {
    const char* what;
    std::function<void(Context&)> spoil;
  };
  // Each case breaks one requirement of a raw blob context: a format key, a shape of at least two
  // entries, and a dtype with a known depth.
  const Case cases[] = {
      {"no format", [](Context& x) { x.erase("format"); }},
      {"shape [5]", [](Context& x) {
         x.erase("shape");
         // Only a single entry, 5, is left in the shape.
         x["shape"].push_back(5L);
       }},
      {"uint32_t", [](Context& x) { x["dtype"] = std::string("uint32_t"); }},
  };
  for (const auto& bad : cases) {
    Context spoiled = c;
    bad.spoil(spoiled);
    EXPECT_FALSE(isRawBlobContext(spoiled)) << bad.what;
    // Every broken case is refused with the same message.
    EXPECT_EQ(messageOf([&] { RawBlobData b(spoiled); }), "Bad input context") << bad.what;
  }

  Context moved = c;
  // The rvalue constructor takes the content and leaves the source context empty.
  RawBlobData taken(std::move(moved));
  EXPECT_TRUE(moved.isEmpty());
  EXPECT_EQ(taken.mat().at<uchar>(4, 4), 1);
}

TEST(DataBlobsTest, ImageBlobs) {
  cv::Mat m(3, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  ImageBlobData image(RawBlobData(m, false), "BGR");
  EXPECT_STREQ(image.colorSpace(), "BGR");
  // deepCopy returns a RawBlobData with its own pixels, keeps color_space in the context, and
  // leaves blob out of the metadata.
  const RawBlobData deep = image.deepCopy();
  EXPECT_EQ(deep.context()["color_space"].get<std::string>(), "BGR");
  EXPECT_NE(deep.mat().data, m.data);
  EXPECT_FALSE(deep.metadata().contains("blob"));

  Context c;
  cvMatToBsm(c, m, true);
  // A context without color_space is refused, and so is one naming HSV; RGB is accepted below.
  EXPECT_EQ(messageOf([&] { ImageBlobData b(c); }), "Bad input context");
  c["color_space"] = std::string("HSV");
  EXPECT_EQ(messageOf([&] { ImageBlobData b(c); }), "Bad input context");
  c["color_space"] = std::string("RGB");
  ImageBlobData ok(c);
  EXPECT_STREQ(ok.colorSpace(), "RGB");

  Context holder;
  // Once an ImageBlobData is held by a context, its color space reads as an ordinary key.
  holder = ImageBlobData(RawBlobData(m, true), "GRAY");
  EXPECT_EQ(holder["color_space"].get<std::string>(), "GRAY");
}

TEST(DataBlobsTest, RawDataAndTables) {
  float values[6] = {1, 2, 3, 4, 5, 6};
  const int sizes[2] = {2, 3};
  // A null format name falls back to NDARRAY.
  RawBlobData plain(values, CV_32FC1, nullptr, 2, sizes, false, nullptr);
  EXPECT_EQ(plain.context()["format"].get<std::string>(), "NDARRAY");
  RawBlobData named(values, CV_32FC1, "TENSOR", 2, sizes, true, nullptr);
  EXPECT_EQ(named.context()["format"].get<std::string>(), "TENSOR");
  // With sizes {2, 3}, element (1, 2) is at index 1 * 3 + 2 = 5, the value 6.
  EXPECT_EQ(named.mat().at<float>(1, 2), 6.f);
  // dtypeName maps the depth 6 to double and gives an empty name for a depth it lacks.
  EXPECT_STREQ(dtypeName(6), "double");
  EXPECT_STREQ(dtypeName(7), "");
  // dtypeDepth goes the other way and throws std::out_of_range for a name it lacks.
  EXPECT_EQ(dtypeDepth("float"), 5);
  EXPECT_THROW(dtypeDepth("uint32_t"), std::out_of_range);
}
