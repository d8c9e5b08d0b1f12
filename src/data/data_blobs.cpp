/*
 * Wraps byte spans and OpenCV matrices as objects a Context can hold, each answering Context
 * operations through the Context base it inherits. SharedSpanPtr pairs a raw pointer and length
 * with a shared pointer stored as its Context face. RawBlobData keeps a matrix plus a describing
 * NDARRAY map whose "blob" entry is a span sharing ownership of the pixels. ImageBlobData adds a
 * "color_space" key to that map. isRawBlobContext and isImageBlobContext check a Context's keys
 * and stored types before any constructor rebuilds a matrix from it.
 */
#include "data/data_blobs.hpp"

#include <set>
#include <stdexcept>
#include <string>

namespace nyx {
namespace data {

using context::v2::typeHashOf;

// Built once on first call; lookups are exact and case-sensitive.
const std::set<std::string>& colorSpaces() {
  static const std::set<std::string> spaces{"GRAY", "RGB", "BGR", "YUV_NV21", "YUV_NV12"};
  return spaces;
}

namespace {

// Compares the type of the value the Context itself stores, so a value only convertible to the
// wanted type does not match.
bool ownNodeIs(const Context& ctx, std::uint64_t hash) { return ctx.isNode() && ctx.node()->typeHash() == hash; }

// The entry under `key` of a map, or null.
const Context* findEntry(const Context& map, const char* key) {
  // A non-map or a missing key gives null, so callers test presence without indexing a key that is
  // absent.
  if (!map.isMap() || !map.contains(key)) return nullptr;
  return &map[key];
}

}  // namespace

// --- SharedSpanPtr -----------------------------------------------------------

SharedSpanPtr<unsigned char>::SharedSpanPtr(unsigned char* address, unsigned long length)
    : data(address), size(length) {
  // The shared pointer's deleter does nothing, so the span never frees `address`; the caller keeps
  // the bytes alive.
  static_cast<Context&>(*this) = std::shared_ptr<unsigned char>(address, [](unsigned char*) {});
}

// The Context face takes over `owner`, so the bytes live as long as any copy of this span.
SharedSpanPtr<unsigned char>::SharedSpanPtr(std::shared_ptr<unsigned char> owner, unsigned long length)
    : data(owner.get()), size(length) {
  static_cast<Context&>(*this) = std::move(owner);
}

SharedSpanPtr<unsigned char>::SharedSpanPtr(const SharedSpanPtr& other)
    : Context(static_cast<const Context&>(other)), data(other.data), size(other.size) {}

SharedSpanPtr<unsigned char>& SharedSpanPtr<unsigned char>::operator=(const SharedSpanPtr& other) {
  static_cast<Context&>(*this) = static_cast<const Context&>(other);
  data = other.data;
  size = other.size;
  return *this;
}

SharedSpanPtr<unsigned char>::~SharedSpanPtr() = default;

const std::shared_ptr<unsigned char>& SharedSpanPtr<unsigned char>::pointer() const {
  // Reads back the shared pointer stored as the Context face by either constructor.
  return static_cast<const Context&>(*this).getOwn<std::shared_ptr<unsigned char>>();
}

// --- RawBlobData -------------------------------------------------------------

void RawBlobData::buildFromMatrix(const cv::Mat& m, bool copy) {
  Context shape;
  // Shape is the matrix dimensions, then the channel count, which is added only when above 1.
  for (int i = 0; i < m.dims; ++i) shape.push_back(static_cast<long>(m.size[i]));
  if (m.channels() > 1) shape.push_back(static_cast<long>(m.channels()));
  // A copy is also forced for a non-continuous matrix, so the bytes from data to dataend are one
  // dense run.
  if (copy || !m.isContinuous())
    m.copyTo(matrix);
  else
    matrix = m;
  const std::size_t length = static_cast<std::size_t>(matrix.dataend - matrix.data);
  Context& d = describing();
  d["dtype"] = std::string(dtypeName(m.depth()));
  d["shape"] = std::move(shape);
  d["format"] = std::string("NDARRAY");
  // The span shares ownership of the pixels, so a read of its pointer cannot
  // outlive them.
  d["blob"] = SharedSpanPtr<unsigned char>(viewBlobOf(matrix), length);
}

RawBlobData::RawBlobData(const cv::Mat& m, bool copy) { buildFromMatrix(m, copy); }

// With copy false the blob views the caller's buffer, and a header built over external data holds
// no reference to it, so that buffer must outlive this blob.
RawBlobData::RawBlobData(void* data, int type, const char* format, int ndims, const int* sizes, bool copy,
                         const size_t* steps) {
  const cv::Mat header(ndims, sizes, type, data, steps);
  buildFromMatrix(header, copy);
  // Replaces the "NDARRAY" written by buildFromMatrix; a null format keeps it.
  describing()["format"] = std::string(format ? format : "NDARRAY");
}

RawBlobData::RawBlobData(const Context& ctx) : RawBlobData(FromContext{}, ctx) {}
RawBlobData::RawBlobData(Context&& ctx) : RawBlobData(FromContext{}, std::move(ctx)) {}

RawBlobData::RawBlobData(FromContext, const Context& ctx) {
  // Validated before anything is assigned, so a bad context leaves no half-built object.
  if (!isRawBlobContext(ctx)) throw std::runtime_error("Bad input context");
  describing() = ctx;
  // The matrix is rebuilt over the bytes of the map's "blob" entry.
  matrix = rawBlobContextToMat(describing());
}

RawBlobData::RawBlobData(FromContext, Context&& ctx) {
  if (!isRawBlobContext(ctx)) throw std::runtime_error("Bad input context");
  describing() = std::move(ctx);
  ctx.release();
  matrix = rawBlobContextToMat(describing());
}

// Both the map and the matrix header are copied; the matrix shares the other's pixels.
RawBlobData::RawBlobData(const RawBlobData& other) : Context(other.describing()), matrix(other.matrix) {}

// The source is left with an empty map and an empty matrix.
RawBlobData::RawBlobData(RawBlobData&& other) noexcept
    : Context(std::move(other.describing())), matrix(std::move(other.matrix)) {
  other.describing().release();
  other.matrix = cv::Mat();
}

RawBlobData& RawBlobData::operator=(const RawBlobData& other) {
  if (this != &other) {
    describing() = other.describing();
    matrix = other.matrix;
  }
  return *this;
}

RawBlobData& RawBlobData::operator=(RawBlobData&& other) noexcept {
  if (this != &other) {
    describing() = std::move(other.describing());
    other.describing().release();
    matrix = std::move(other.matrix);
    other.matrix = cv::Mat();
  }
  return *this;
}

RawBlobData::~RawBlobData() = default;

// Dropping "blob" gives the description without any reference to the bytes.
Context RawBlobData::metadata() const {
  Context copy = describing();
  copy.erase("blob");
  return copy;
}

// copy is true, so the result owns fresh pixels and a new describing map.
RawBlobData RawBlobData::deepCopy() const { return RawBlobData(matrix, true); }

// Only the describing maps are compared; the matrices are not.
bool RawBlobData::operator==(const RawBlobData& other) const { return describing() == other.describing(); }

// --- ImageBlobData -----------------------------------------------------------

ImageBlobData::ImageBlobData(RawBlobData&& blob, const char* colorSpace) : RawBlobData(std::move(blob)) {
  // The name is stored as given and is not checked against colorSpaces().
  setColorSpace(describing(), colorSpace);
}

// The image check runs first, and the base constructor then repeats the raw check; a failing
// context throws before the base is built.
ImageBlobData::ImageBlobData(const Context& ctx)
    : RawBlobData(FromContext{}, isImageBlobContext(ctx) ? ctx : throw std::runtime_error("Bad input context")) {}

ImageBlobData::ImageBlobData(Context&& ctx)
    : RawBlobData(FromContext{},
                  isImageBlobContext(ctx) ? std::move(ctx) : throw std::runtime_error("Bad input context")) {}

ImageBlobData::~ImageBlobData() = default;

// The pointer refers to the string held in the map and stays valid only while that entry is
// unchanged.
const char* ImageBlobData::colorSpace() const {
  const Context& d = describing();
  return d["color_space"].get<std::string>().c_str();
}

// Copies the pixels, reattaches this image's color space and returns the RawBlobData part.
RawBlobData ImageBlobData::deepCopy() const {
  RawBlobData copy(mat(), true);
  ImageBlobData image(std::move(copy), colorSpace());
  return std::move(static_cast<RawBlobData&>(image));
}

// --- free functions ----------------------------------------------------------

bool isRawBlobContext(const Context& ctx) {
  if (!ctx.isNode()) return false;
  // Keys are read from the effective Context face, not from the node itself.
  const Context& eff = ctx.effective();
  const Context* blob = findEntry(eff, "blob");
  const Context* format = findEntry(eff, "format");
  const Context* dtype = findEntry(eff, "dtype");
  const Context* shape = findEntry(eff, "shape");
  if (!blob || !format || !dtype || !shape) return false;
  // Each of the four entries must hold exactly its expected type, and dtype must also be a name in
  // the dtype table.
  if (!ownNodeIs(*blob, typeHashOf<std::shared_ptr<unsigned char>>())) return false;
  if (!ownNodeIs(*format, typeHashOf<std::string>())) return false;
  if (!ownNodeIs(*dtype, typeHashOf<std::string>()) || !isKnownDtype(dtype->getOwn<std::string>())) return false;
  // Shape must be an array with more than one element.
  return shape->isNode() && shape->isArray() && shape->size() > 1;
}

bool isImageBlobContext(const Context& ctx) {
  if (!isRawBlobContext(ctx)) return false;
  const Context* cs = findEntry(ctx.effective(), "color_space");
  // The color_space must be one of the names in colorSpaces(), matched exactly.
  return cs && ownNodeIs(*cs, typeHashOf<std::string>()) && colorSpaces().count(cs->getOwn<std::string>()) != 0;
}

// Overwrites any color_space already present.
void setColorSpace(Context& ctx, const char* colorSpace) { ctx["color_space"] = std::string(colorSpace); }

}  // namespace data
}  // namespace nyx
