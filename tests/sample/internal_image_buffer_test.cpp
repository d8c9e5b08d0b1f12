#include "sample/internal_image_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/error_capture.hpp"
#include "utils/image_t.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::createInternalImageBuffer;
using zorb::lumivex::InternalImageBuffer;

TEST(InternalImageBufferTest, ReportsThePixelStorageOfEachFormat) {
  const struct {
    int format;
    std::int32_t bytes;
  } cases[] = {{irawimage::FORMAT_YUV_NV21, 460800}, {irawimage::FORMAT_GRAY, 307200},
               {irawimage::FORMAT_RGB, 921600},      {irawimage::FORMAT_BGR, 921600},
               {irawimage::FORMAT_YUV_NV12, 460800}};
  for (const auto& c : cases) {
    std::int32_t size = 0;
    void* data = nullptr;
    void* handle = nullptr;
    apiException* e = nullptr;
    std::unique_ptr<InternalImageBuffer> buffer(
        createInternalImageBuffer(640, 480, c.format, &size, &data, &handle, &e));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(size, c.bytes);
    EXPECT_EQ(data, buffer->image->getOriginal().data);
    EXPECT_EQ(handle, &buffer->image);
  }
}

TEST(InternalImageBufferTest, RefusesNullOutputsAndWrongImagesInOrder) {
  std::int32_t size = 0;
  void* data = nullptr;
  void* handle = nullptr;
  struct Case {
    std::int32_t* size;
    void** data;
    void** handle;
    int width, format;
    std::uint32_t code;
  };
  const Case cases[] = {{nullptr, nullptr, nullptr, 640, 5, 0x6ca2d04c}, {&size, nullptr, nullptr, 640, 0, 0x51154944},
                        {&size, &data, nullptr, 640, 0, 0xbd0ecf91},     {&size, &data, &handle, 640, 5, 0x7714b0a5},
                        {&size, &data, &handle, 0, 0, 0xcf4e4e85},       {&size, &data, &handle, 641, 3, 0xf3567575}};
  for (const Case& c : cases) {
    apiException* e = nullptr;
    EXPECT_EQ(createInternalImageBuffer(c.width, 480, c.format, c.size, c.data, c.handle, &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    const std::string suffix = " wrap code: 0x8d8886aa. sdk version: 3.26.0.";
    EXPECT_EQ(e->message.substr(e->message.size() - suffix.size()), suffix);
    delete e;
  }
}

TEST(InternalImageBufferTest, ImagesTakenFromItOutliveItAndItsAddressDiesWithIt) {
  std::int32_t size = 0;
  void* data = nullptr;
  void* handle = nullptr;
  apiException* e = nullptr;
  auto* buffer = createInternalImageBuffer(4, 2, irawimage::FORMAT_GRAY, &size, &data, &handle, &e);
  ASSERT_NE(buffer, nullptr);
  std::memset(data, 77, static_cast<std::size_t>(size));
  const int flagged = irawimage::FORMAT_GRAY | imaget::INTERNAL_IMAGE_FLAG;
  imaget::ImagePtr taken = imaget::makeImageFromRawImage(handle, 4, 2, flagged, false, "test");
  EXPECT_EQ(taken->getOriginal().data, data);  // shared, not copied
  delete static_cast<zorb::lumivex::apiObject*>(buffer);
  EXPECT_EQ(taken->getGray().at<unsigned char>(1, 3), 77);
  EXPECT_EQ(lumivex_test::codeOf([&] { imaget::makeImageFromRawImage(handle, 4, 2, flagged, false, "test"); }),
            0x6e1d4b27u);
}
