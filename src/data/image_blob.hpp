#pragma once
// NDARRAY blobs: a map Context with `format` "NDARRAY", `blob` (a shared byte
// buffer), `dtype` and `shape` (dimensions, then the channel count), and the
// conversions between such Contexts and OpenCV matrices.
#include <cstdint>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "data/context.hpp"

namespace nyx {
namespace data {

using context::v2::Context;

// Depth <-> dtype name ("uint8_t" 0 ... "double" 6). dtypeName gives "" for
// unknown depths; dtypeDepth throws std::out_of_range "map::at" for unknown
// names (and the standard library's logic error for null).
const char* dtypeName(int depth);
// The one pair of dtype tables: name -> matrix depth and the reverse.
const std::map<std::string, int>& dtypeDepthTable();
const std::map<int, std::string>& depthDtypeTable();
int dtypeDepth(const char* name);
bool isKnownDtype(const std::string& name);

// Byte buffers made by the library record their size in their deleter, so a
// blob read later can be checked against it.
std::shared_ptr<unsigned char> makeOwnedBlob(std::size_t size);
std::shared_ptr<unsigned char> copyToOwnedBlob(const void* data, std::size_t size);
// A buffer that refers to a matrix's pixels: keeps the matrix's pixel buffer
// alive when the matrix owns it; records the byte count.
std::shared_ptr<unsigned char> viewBlobOf(const cv::Mat& continuous);
// A buffer of the application's that the library never frees (size unknown
// when 0 is given).
std::shared_ptr<unsigned char> foreignBlob(unsigned char* data, std::size_t size = 0);
// The byte count recorded for a buffer, if any.
std::optional<std::size_t> blobByteSize(const std::shared_ptr<unsigned char>& blob);

void cvMatToBsm(Context& target, const cv::Mat& matrix, bool copy);
cv::Mat bsmToCvMat(const Context& source, bool copy);

}  // namespace data
}  // namespace nyx
