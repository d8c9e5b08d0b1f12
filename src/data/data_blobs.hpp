#pragma once
// Blob objects a Context can hold: they carry binary data and answer Context
// operations as their "Context face" (see Context::effective()).
//   SharedSpanPtr<unsigned char>  byte span; face: the std::shared_ptr<unsigned char>
//   RawBlobData                   matrix + describing NDARRAY map (dtype, shape, format, blob)
//   ImageBlobData                 RawBlobData whose describing map names a color_space
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/image_blob.hpp"

namespace nyx {
namespace data {

template <class T>
class SharedSpanPtr;

template <>
class SharedSpanPtr<unsigned char> : private Context {
 public:
  // A span that never owns its bytes.
  SharedSpanPtr(unsigned char* address, unsigned long length);
  // A span whose shared pointer shares ownership with `owner` (so a typed read
  // of the pointer keeps the bytes alive).
  SharedSpanPtr(std::shared_ptr<unsigned char> owner, unsigned long length);
  SharedSpanPtr(const SharedSpanPtr& other);
  SharedSpanPtr& operator=(const SharedSpanPtr& other);
  ~SharedSpanPtr() override;

  bool operator==(const SharedSpanPtr& other) const { return data == other.data && size == other.size; }
  const std::shared_ptr<unsigned char>& pointer() const;

  unsigned char* data;
  std::uint64_t size;
};

class RawBlobData : protected Context {
 public:
  RawBlobData(const cv::Mat& matrix, bool copy);
  RawBlobData(void* data, int type, const char* format, int ndims, const int* sizes, bool copy,
              const size_t* steps);
  explicit RawBlobData(const Context& ctx);
  explicit RawBlobData(Context&& ctx);
  RawBlobData(const RawBlobData& other);
  RawBlobData(RawBlobData&& other) noexcept;
  RawBlobData& operator=(const RawBlobData& other);
  RawBlobData& operator=(RawBlobData&& other) noexcept;
  ~RawBlobData() override;

  const Context& context() const { return *this; }
  Context metadata() const;
  cv::Mat mat() const { return matrix; }
  virtual RawBlobData deepCopy() const;
  bool operator==(const RawBlobData& other) const;

 protected:
  struct FromContext {};
  RawBlobData(FromContext, const Context& ctx);
  RawBlobData(FromContext, Context&& ctx);
  Context& describing() { return *this; }
  const Context& describing() const { return *this; }

 private:
  void buildFromMatrix(const cv::Mat& m, bool copy);

  cv::Mat matrix;
};

class ImageBlobData : public RawBlobData {
 public:
  ImageBlobData(RawBlobData&& blob, const char* colorSpace);
  explicit ImageBlobData(const Context& ctx);
  explicit ImageBlobData(Context&& ctx);
  ImageBlobData(const ImageBlobData&) = default;
  ImageBlobData(ImageBlobData&&) noexcept = default;
  ImageBlobData& operator=(const ImageBlobData&) = default;
  ImageBlobData& operator=(ImageBlobData&&) noexcept = default;
  ~ImageBlobData() override;

  const char* colorSpace() const;
  RawBlobData deepCopy() const override;
};

// The colour-space names an image blob may carry (the one table of them).
const std::set<std::string>& colorSpaces();

bool isRawBlobContext(const Context& ctx);
bool isImageBlobContext(const Context& ctx);
cv::Mat rawBlobContextToMat(const Context& ctx);
void setColorSpace(Context& ctx, const char* colorSpace);

}  // namespace data

namespace data {
namespace context {
namespace v2 {
// Storing an ImageBlobData stores its RawBlobData part.
template <>
struct ContextStoredType<nyx::data::ImageBlobData> {
  using type = nyx::data::RawBlobData;
};
}  // namespace v2
}  // namespace context
}  // namespace data
}  // namespace nyx
