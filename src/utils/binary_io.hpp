#pragma once
// Binary files of the library: values in the host's native layout (pinned to
// little-endian IEEE 754 by the layout checks), and model files enciphered as
// one RC4 stream.
//
// Save functions take the value first and an open output stream last; load
// functions take their destination first (if any) and the source last. Every
// load exists over a bifstream and over a plain input stream (wrapped in an
// unkeyed bifstream for the one call).

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zorb {
namespace stl_wraps {
class WrapIStream;
}  // namespace stl_wraps
}  // namespace zorb

namespace nyx {
namespace utils {
namespace binaryio {

// Binary input stream over a stream it does not own (the stream must outlive
// it). Keyed: every byte read is deciphered by one RC4 keystream that runs
// on from one read to the next, so any split of the reads gives the same
// bytes.
class bifstream {
 public:
  explicit bifstream(std::istream& stream);
  // key_length must not be 0 (0x9223a66b) and key must not be null
  // (0xb35f447e).
  bifstream(std::istream& stream, std::size_t key_length, const void* key);
  ~bifstream();

  bifstream(const bifstream&) = delete;
  bifstream& operator=(const bifstream&) = delete;

  // Reads length bytes (deciphered when keyed). A short read is not reported
  // here: the stream's state shows it.
  void read(void* destination, std::size_t length);

  bool good() const;     // the stream has no error bit
  bool is_open() const;  // the stream's file is open (always true for a non-file stream)
  bool keyed() const { return _keyed; }

  // Bytes between the read position and the end of the underlying stream,
  // or -1 when the stream cannot tell (not seekable).
  std::int64_t remaining() const;

  std::istream& stream() { return _stream; }

 private:
  std::istream& _stream;
  bool _keyed;
  struct CipherState;  // the RC4 key schedule (OpenSSL's RC4_KEY)
  std::unique_ptr<CipherState> _cipher;
  std::vector<std::uint64_t> _in;
  std::vector<std::uint64_t> _out;
};

// Host layout record: set once per record by detectHost*Endianness.
struct HostLayout {
  bool _host_float_detected = false;
  bool _host_double_detected = false;
};

// Per-record layout checks: return at once when already done, else check and
// set the flag. Fail with 0xc53c94c7 (float) / 0x08e2dd7c (double).
void detectHostFloatEndianness(HostLayout& record);
void detectHostDoubleEndianness(HostLayout& record);
// The same checks without a record (made on every call).
void checkHostFloatLayout();
void checkHostDoubleLayout();

void saveIntBin(std::int32_t value, std::ostream& file);
std::int32_t loadIntBin(bifstream& file);
std::int32_t loadIntBin(std::istream& file);

void saveCharBin(char value, std::ostream& file);
char loadCharBin(bifstream& file);
char loadCharBin(std::istream& file);

void saveStringBin(const std::string& value, std::ostream& file);
std::string loadStringBin(bifstream& file);
std::string loadStringBin(std::istream& file);

void saveFloatBin(float value, std::ostream& file);
float loadFloatBin(bifstream& file);
float loadFloatBin(std::istream& file);

void saveDoubleBin(double value, std::ostream& file);
double loadDoubleBin(bifstream& file);
double loadDoubleBin(std::istream& file);

// Arrays: count elements, no count in the stream. A negative count fails
// with std::length_error (save) or a coded error (load) before any I/O.
void saveFloatArrayBin(const float* source, int count, std::ostream& file);
void loadFloatArrayBin(float* destination, int count, bifstream& file);
void loadFloatArrayBin(float* destination, int count, std::istream& file);

void saveDoubleArrayBin(const double* source, int count, std::ostream& file);
void loadDoubleArrayBin(double* destination, int count, bifstream& file);
void loadDoubleArrayBin(double* destination, int count, std::istream& file);

// count floats read in one read, and the checksum of their bytes
// (integrity::floatBlockChecksum); 0 when count is 0.
void loadFloatArrayChecksumBin(float* destination, int count, bifstream& file, int& checksum);
void loadFloatArrayChecksumBin(float* destination, int count, std::istream& file, int& checksum);

// Matrices of one channel, 32- or 64-bit float: rows, cols, then (when there
// is data) the type and the elements row by row.
void saveMatBin(const cv::Mat& matrix, std::ostream& file);
void loadMatBin(cv::Mat& matrix, bifstream& file);
void loadMatBin(cv::Mat& matrix, std::istream& file);

// Embedded text file: int size (> 0) and the bytes.
void saveXmlFileBin(const std::string& path, std::ostream& file);
// Writes the embedded file to a new file of its own, named after path with a
// unique part before the extension ("dir/model.xml" -> "dir/model.Ab3dE9.xml"),
// created exclusively with mode 0600; returns the path of the file written.
std::string loadXmlFileBin(const std::string& path, bifstream& file);
std::string loadXmlFileBin(const std::string& path, std::istream& file);

// 4 bytes through the application's stream as an unsigned little-endian
// value; bytes the stream does not deliver read as 0.
std::uint32_t loadUIntBin(zorb::stl_wraps::WrapIStream& stream);

}  // namespace binaryio
}  // namespace utils
}  // namespace nyx
