/*
 * Converts between NDARRAY map Contexts and OpenCV matrices and makes the byte buffers those maps
 * hold. Two tables give each dtype name's matrix depth and the reverse. Buffers made here carry a
 * BlobDeleter that records their length, so ndarrayView can check a shape against the buffer
 * before building a matrix over it. cvMatToBsm writes the format, blob, dtype and shape keys, and
 * bsmToCvMat and rawBlobContextToMat read them back through ndarrayView.
 */
#include "data/image_blob.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "data/data_blobs.hpp"
#include "utils/error.hpp"

namespace nyx {
namespace data {

using context::v2::typeHashOf;

// Must stay the exact inverse of depthDtypeTable; a name added to one only breaks conversion in
// that direction.
const std::map<std::string, int>& dtypeDepthTable() {
  static const std::map<std::string, int> table{{"uint8_t", CV_8U},  {"int8_t", CV_8S}, {"uint16_t", CV_16U},
                                                {"int16_t", CV_16S}, {"int32_t", CV_32S}, {"float", CV_32F},
                                                {"double", CV_64F}};
  return table;
}

const std::map<int, std::string>& depthDtypeTable() {
  static const std::map<int, std::string> table{{CV_8U, "uint8_t"},  {CV_8S, "int8_t"}, {CV_16U, "uint16_t"},
                                                {CV_16S, "int16_t"}, {CV_32S, "int32_t"}, {CV_32F, "float"},
                                                {CV_64F, "double"}};
  return table;
}

namespace {

// Deleter of every buffer the library hands out as a blob: it records the
// byte count, frees what the library allocated and keeps a matrix's pixel
// buffer alive for views of it.
struct BlobDeleter {
  // Left empty when the length is unknown, which turns off the shape check in ndarrayView.
  std::optional<std::size_t> size;
  // Only makeOwnedBlob sets this, so only buffers from malloc are ever freed.
  bool owned = false;
  // A matrix copy whose reference count keeps the viewed pixel buffer alive while any shared
  // pointer copy exists.
  cv::Mat keep;
  void operator()(unsigned char* p) const {
    if (owned) std::free(p);
  }
};

// Highest channel count a shape may name; ndarrayView rejects larger ones.
constexpr std::size_t kMaxChannels = 512;
// Most dimensions an OpenCV matrix has.
constexpr std::size_t kMaxDims = 32;

}  // namespace

const char* dtypeName(int depth) {
  const auto it = depthDtypeTable().find(depth);
  // Unknown depths give "" rather than null, so callers can always build a string from the result.
  return it == depthDtypeTable().end() ? "" : it->second.c_str();
}

int dtypeDepth(const char* name) { return dtypeDepthTable().at(std::string(name)); }

bool isKnownDtype(const std::string& name) { return dtypeDepthTable().count(name) != 0; }

std::shared_ptr<unsigned char> makeOwnedBlob(std::size_t size) {
  // malloc(0) may return null, so one byte is allocated for size 0; the recorded size stays 0.
  auto* p = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (!p) throw std::bad_alloc();
  BlobDeleter d;
  d.size = size;
  d.owned = true;
  return std::shared_ptr<unsigned char>(p, d);
}

std::shared_ptr<unsigned char> copyToOwnedBlob(const void* data, std::size_t size) {
  auto blob = makeOwnedBlob(size);
  // The copy is skipped for size 0, so data may then be null.
  if (size) std::memcpy(blob.get(), data, size);
  return blob;
}

std::shared_ptr<unsigned char> viewBlobOf(const cv::Mat& m) {
  BlobDeleter d;
  // Equals dataend minus data: the bytes from the first element to the end of the matrix.
  d.size = static_cast<std::size_t>(m.dataend - m.datastart) - static_cast<std::size_t>(m.data - m.datastart);
  d.keep = m;
  return std::shared_ptr<unsigned char>(m.data, d);
}

std::shared_ptr<unsigned char> foreignBlob(unsigned char* data, std::size_t size) {
  BlobDeleter d;
  // A size of 0 records nothing, so such a buffer is never checked against a shape.
  if (size) d.size = size;
  return std::shared_ptr<unsigned char>(data, d);
}

std::optional<std::size_t> blobByteSize(const std::shared_ptr<unsigned char>& blob) {
  // get_deleter finds only BlobDeleter, so shared pointers made elsewhere report no size.
  if (const auto* d = std::get_deleter<BlobDeleter>(blob)) return d->size;
  return std::nullopt;
}

void cvMatToBsm(Context& target, const cv::Mat& m, bool copy) {
  target["format"] = std::string("NDARRAY");
  std::shared_ptr<unsigned char> blob;
  // A continuous matrix is viewed without copying; every other case gets a fresh dense buffer.
  if (m.isContinuous() && !copy) {
    blob = viewBlobOf(m);
  } else {
    std::size_t n = 0;
    // Byte count is the element size times every dimension; a 480x640 CV_8UC3 matrix gives
    // 480*640*3 = 921600. A matrix with no dimensions gives 0.
    if (m.dims > 2) {
      n = m.elemSize();
      for (int i = 0; i < m.dims; ++i) n *= static_cast<std::size_t>(m.size[i]);
    } else if (m.dims > 0) {
      n = static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols) * m.elemSize();
    }
    blob = makeOwnedBlob(n);
    if (n > 0) {
      if (m.isContinuous()) {
        std::memcpy(blob.get(), m.data, n);
      } else if (m.dims <= 2) {
        const std::size_t row = static_cast<std::size_t>(m.cols) * m.elemSize();
        for (int i = 0; i < m.rows; ++i) std::memcpy(blob.get() + i * row, m.data + i * m.step[0], row);
      } else {
        // Cloning yields a dense matrix, so one memcpy copies every element.
        const cv::Mat dense = m.clone();
        std::memcpy(blob.get(), dense.data, n);
      }
    }
  }
  target["blob"] = blob;
  Context& dtype = target["dtype"];
  // Throws std::out_of_range for a depth missing from the table, after format and blob have
  // already been written.
  dtype = depthDtypeTable().at(m.depth());
  // Erased first so that the pushes below start from an empty array, not from an old shape.
  target.erase("shape");
  Context& shape = target["shape"];
  for (int i = 0; i < m.dims; ++i) shape.push_back(static_cast<long>(m.size[i]));
  // The channel count is appended even when it is 1, so shape is always the dimensions followed by
  // channels.
  shape.push_back(static_cast<long>(m.channels()));
}

namespace {

// The view of an NDARRAY map's bytes, with the shape checked against what can
// be known of the buffer.
cv::Mat ndarrayView(const Context& source, std::shared_ptr<unsigned char>& keep) {
  const Context& blobEntry = source.at("blob");
  keep = blobEntry.get<std::shared_ptr<unsigned char>>();
  std::optional<std::size_t> capacity = blobByteSize(keep);
  // A span's own length takes precedence over any size recorded in its deleter.
  if (blobEntry.isNode() && blobEntry.node()->typeHash() == typeHashOf<SharedSpanPtr<unsigned char>>())
    capacity = static_cast<std::size_t>(blobEntry.getOwn<SharedSpanPtr<unsigned char>>().size);
  const std::string& dtype = source.at("dtype").get<std::string>();
  const int depth = dtypeDepthTable().at(dtype);
  const Context& shape = source.at("shape");
  const std::size_t r = shape.size();
  std::vector<long> values;
  values.reserve(r);
  for (auto it = shape.cbegin(); it != shape.cend(); ++it) values.push_back(it->get<long>());

  NYX_ASSERT_ANON_D(r >= 1, 0x1b7e5c20, "blob shape has no channel element");
  NYX_ASSERT_ANON_D(r - 1 <= kMaxDims, 0x1b7e5c20, "blob shape has " << r - 1 << " dimensions");
  const long channels = values.back();
  NYX_ASSERT_ANON_D(channels >= 1 && static_cast<std::size_t>(channels) <= kMaxChannels, 0x1b7e5c20,
                    "blob channel count " << channels << " is outside 1.." << kMaxChannels);
  std::vector<int> sizes;
  // Counts elements across channels; shape [480, 640, 3] gives 3*480*640 = 921600.
  std::size_t elements = static_cast<std::size_t>(channels);
  for (std::size_t i = 0; i + 1 < r; ++i) {
    NYX_ASSERT_ANON_D(values[i] >= 0 && values[i] <= INT_MAX, 0x1b7e5c20,
                      "blob dimension " << i << " is " << values[i]);
    sizes.push_back(static_cast<int>(values[i]));
    // Checked before the multiply so that the product cannot wrap past SIZE_MAX.
    NYX_ASSERT_ANON_D(values[i] == 0 || elements <= SIZE_MAX / static_cast<std::size_t>(values[i]), 0x1b7e5c20,
                      "blob shape is too large");
    elements *= static_cast<std::size_t>(values[i]);
  }
  // A shape of only a channel count has no dimensions and gives an empty matrix.
  if (sizes.empty()) return cv::Mat();  // no dimensions: no elements
  // Bytes of one channel value; channels are already counted in elements, so float [480, 640, 3]
  // needs 921600*4 = 3686400 bytes.
  const std::size_t elemBytes = CV_ELEM_SIZE1(depth);
  NYX_ASSERT_ANON_D(elements <= SIZE_MAX / elemBytes, 0x1b7e5c20, "blob shape is too large");
  const std::size_t needed = elements * elemBytes;
  // A buffer with a recorded size (every buffer the library allocates or
  // views) must hold the shape. One put by reference carries no size: the
  // application promises it holds the shape (see NYXContext_putDataPtr).
  if (capacity) {
    NYX_ASSERT_ANON_D(needed <= *capacity, 0x6f03d9a4,
                      "blob shape needs " << needed << " bytes but the buffer holds " << *capacity);
  }
  // A null buffer is accepted only when the shape needs no bytes.
  NYX_ASSERT_ANON_D(needed == 0 || keep, 0x6f03d9a4, "blob has no data");
  // The matrix does not own these bytes; they stay valid only while some shared pointer to them is
  // held.
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_MAKETYPE(depth, static_cast<int>(channels)),
                 keep.get());
}

}  // namespace

cv::Mat bsmToCvMat(const Context& source, bool copy) {
  if (source.isNode() && source.node()->typeHash() == typeHashOf<RawBlobData>())
    return source.getOwn<RawBlobData>().mat();
  std::shared_ptr<unsigned char> keep;
  cv::Mat view = ndarrayView(source, keep);
  // The local pointer is dropped on return, so the view relies on the source's blob keeping the
  // bytes alive.
  if (!copy) return view;
  cv::Mat owned;
  // copyTo allocates an owning matrix that stays valid after the source is gone.
  view.copyTo(owned);
  return owned;
}

cv::Mat rawBlobContextToMat(const Context& ctx) {
  std::shared_ptr<unsigned char> keep;
  // Same view as bsmToCvMat with copy false, but without the stored-RawBlobData shortcut.
  return ndarrayView(ctx, keep);
}

}  // namespace data
}  // namespace nyx
