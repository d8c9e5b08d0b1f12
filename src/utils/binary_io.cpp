// The low-level RC4 routines are deprecated in OpenSSL 3 but remain the
// plain way to run one RC4 keystream without loading the legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "utils/binary_io.hpp"

#include <openssl/crypto.h>
#include <openssl/rc4.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "utils/error.hpp"
#include "utils/integrity_constants.hpp"
#include "utils/wrap_istream.hpp"

namespace nyx {
namespace utils {
namespace binaryio {

// Defined only in this file, so the header sees an incomplete type and never needs RC4_KEY.
struct bifstream::CipherState {
  RC4_KEY key;
};

namespace {

// Largest block deciphered at once; keeps the keyed read's buffers small
// whatever length a caller asks for.
constexpr std::size_t kKeyedChunk = 64 * 1024;

// Only file streams can be closed, so any other stream, such as a string stream, counts as open
// and the checks reduce to good().
bool streamIsOpen(const std::istream& s) {
  if (auto* f = dynamic_cast<const std::ifstream*>(&s)) return f->is_open();
  if (auto* f = dynamic_cast<const std::fstream*>(&s)) return f->is_open();
  return true;
}

bool streamIsOpen(const std::ostream& s) {
  if (auto* f = dynamic_cast<const std::ofstream*>(&s)) return f->is_open();
  if (auto* f = dynamic_cast<const std::fstream*>(&s)) return f->is_open();
  return true;
}

// Views with the names the check messages show.
struct OutFile {
  std::ostream& s;
  bool is_open() const { return streamIsOpen(s); }
  bool good() const { return s.good(); }
};

// Before any I/O the stream must be open with no error bit; afterwards only good() is required, so
// a short read or write (eof or fail bit) throws here.
void checkBefore(const bifstream& file) { NYX_ASSERT(file.is_open() && file.good(), 0x00000000); }
void checkAfter(const bifstream& file) { NYX_ASSERT(file.good(), 0x00000000); }
void checkBefore(std::ostream& out) {
  OutFile file{out};
  NYX_ASSERT(file.is_open() && file.good(), 0x00000000);
}
void checkAfter(std::ostream& out) {
  OutFile file{out};
  NYX_ASSERT(file.good(), 0x00000000);
}

void writeBytes(const void* data, std::size_t size, std::ostream& file) {
  // The write result is not inspected here; every caller runs checkAfter once the bytes are out.
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Reads sizeof(T) raw host-layout bytes through bifstream, so they are deciphered when the stream
// is keyed; a short read throws from checkAfter rather than returning the zero-initialised value.
template <typename T>
T loadPlain(bifstream& file) {
  checkBefore(file);
  T value{};
  file.read(&value, sizeof(T));
  checkAfter(file);
  return value;
}

template <typename T>
void savePlain(T value, std::ostream& file) {
  checkBefore(file);
  writeBytes(&value, sizeof(T), file);
  checkAfter(file);
}

// Decimal text of a byte count that may exceed 64 bits.
std::string decimal(unsigned __int128 value) {
  std::string digits;
  // Builds the digits least significant first, inserting at the front: 1234 gives "4", "34",
  // "234", "1234". The do-while makes 0 give "0" instead of an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// A size read from a file, in bytes, checked before anything is allocated for
// it: it must be a size this process can hold and, when the stream can tell,
// fit in what is left of the stream. The count arrives as a 128-bit product,
// so no multiplication of sizes read from a file can wrap on its way here.
std::size_t checkedSize(const bifstream& file, unsigned __int128 bytes, std::uint32_t code, const char* what) {
  // remaining() is -1 when the stream cannot tell its size, and that case skips the fit test.
  const std::int64_t left = file.remaining();
  const bool representable = bytes <= static_cast<unsigned __int128>(std::numeric_limits<std::size_t>::max());
  // For example, bytes 100 with left -1 passes, and bytes 100 with left 40 fails with the "exceeds
  // the 40 bytes left" message. A count above SIZE_MAX always fails, with the "too large" message
  // when the size is unknown.
  if (representable && (left < 0 || bytes <= static_cast<unsigned __int128>(left)))
    return static_cast<std::size_t>(bytes);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08x", code);
  if (left < 0)
    throw ::nyx::utils::rassert::Error(code, NYX_STR("Assertion failed (" << what << " of " << decimal(bytes)
                                                                           << " bytes is too large), error code: "
                                                                           << hex << "."));
  throw ::nyx::utils::rassert::Error(
      code, NYX_STR("Assertion failed (" << what << " of " << decimal(bytes) << " bytes exceeds the " << left
                                         << " bytes left in the file), error code: " << hex << "."));
}

// Largest piece read at once from a stream that cannot tell its size.
constexpr std::size_t kUnsizedPiece = 1 << 20;

// Reads `size` bytes (already passed through checkedSize). A stream that can
// tell its size has been checked to hold them and is read in one go; any
// other stream is read in bounded pieces into a growing buffer, so that a
// size it does not back fails at the stream's end ("file.good()") without
// anything being allocated for bytes that never arrive.
std::vector<char> readBlock(bifstream& file, std::size_t size) {
  std::vector<char> bytes;
  // A sized stream was already checked by checkedSize to hold size bytes, so one allocation and
  // one read are enough.
  if (file.remaining() >= 0) {
    bytes.resize(size);
    if (size) file.read(bytes.data(), size);
    checkAfter(file);
    return bytes;
  }
  // For example, 2.5 MiB is read as pieces of 1 MiB, 1 MiB and 0.5 MiB. checkAfter throws at the
  // first short piece, so at most one piece beyond the delivered bytes is ever allocated.
  while (bytes.size() < size) {
    const std::size_t done = bytes.size();
    const std::size_t piece = std::min(size - done, kUnsizedPiece);
    bytes.resize(done + piece);
    file.read(bytes.data() + done, piece);
    checkAfter(file);
  }
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// bifstream

bifstream::bifstream(std::istream& stream) : _stream(stream), _keyed(false) {}

bifstream::bifstream(std::istream& stream, std::size_t key_length, const void* key)
    : _stream(stream), _keyed(true) {
  NYX_ASSERT_ANON(key_length != 0, 0x9223a66b);
  NYX_ASSERT_ANON(key != nullptr, 0xb35f447e);
  // RC4_set_key takes an int length, so a longer key could not be passed without truncation.
  NYX_ASSERT_ANON_D(key_length <= static_cast<std::size_t>(INT_MAX), 0x4b0e7d21,
                    "key length " << key_length << " is too large");
  _cipher.reset(new CipherState);
  RC4_set_key(&_cipher->key, static_cast<int>(key_length), static_cast<const unsigned char*>(key));
}

bifstream::~bifstream() {
  // Wipes the key schedule before the unique_ptr frees it; an unkeyed stream has no cipher state.
  if (_cipher) OPENSSL_cleanse(&_cipher->key, sizeof(_cipher->key));
}

void bifstream::read(void* destination, std::size_t length) {
  char* dst = static_cast<char*>(destination);
  if (!_keyed) {
    _stream.read(dst, static_cast<std::streamsize>(length));
    return;
  }
  // The scratch space is counted in 64-bit words covering one chunk plus slack: 100 bytes gives
  // 100/8+2 = 14 words (112 bytes), and any length of 64 KiB or more gives 8194 words.
  const std::size_t words = std::min(length, kKeyedChunk) / 8 + 2;
  // The buffers only grow and are reused by later reads, so a run of small reads allocates once.
  if (_in.size() < words) {
    _in.resize(words);
    _out.resize(words);
  }
  unsigned char* in = reinterpret_cast<unsigned char*>(_in.data());
  unsigned char* out = reinterpret_cast<unsigned char*>(_out.data());
  std::size_t done = 0;
  while (done < length) {
    const std::size_t n = std::min(length - done, kKeyedChunk);
    _stream.read(reinterpret_cast<char*>(in), static_cast<std::streamsize>(n));
    // Each call advances the one RC4 keystream by n bytes, which is why reading 8 bytes at once or
    // as 4+4 deciphers to the same output.
    RC4(&_cipher->key, n, in, out);
    std::memcpy(dst + done, out, n);
    done += n;
    // After a short read the stream can deliver nothing more, so the loop stops; the caller sees
    // the failure through good().
    if (!_stream.good()) break;  // nothing further can arrive
  }
}

bool bifstream::good() const { return _stream.good(); }

bool bifstream::is_open() const { return streamIsOpen(_stream); }

std::int64_t bifstream::remaining() const {
  // An errored stream reports -1 (unknown), so callers fall back to bounded reading instead of
  // trusting a seek.
  if (!_stream.good()) return -1;
  std::streambuf* buf = _stream.rdbuf();
  if (!buf) return -1;
  // The size is measured as end minus current: at position 10 of a 50-byte stream it gives 40. The
  // read position is then restored so the probe leaves nothing moved.
  const std::streampos cur = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (cur == std::streampos(-1)) return -1;
  const std::streampos end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  buf->pubseekpos(cur, std::ios_base::in);
  if (end == std::streampos(-1)) return -1;
  return static_cast<std::int64_t>(end - cur);
}

// ---------------------------------------------------------------------------
// Host layout

void checkHostFloatLayout() {
  // Reinterprets a fixed byte image as a float and compares it with a constant; a host whose float
  // layout differs fails the equality and throws.
  static const unsigned char image[4] = {0x7b, 0xc7, 0xc2, 0xf4};
  float stored;
  std::memcpy(&stored, image, sizeof(stored));
  const bool _host_float_detected = (stored == -1.23456e32f);
  NYX_ASSERT_D(_host_float_detected, 0xc53c94c7, "can't determine host float endianness" << " " << "");
}

void checkHostDoubleLayout() {
  // The same test as the float check, done with an 8-byte image for double.
  static const unsigned char image[8] = {0x11, 0xbb, 0xcd, 0x96, 0xd9, 0xf1, 0x89, 0xfb};
  double stored;
  std::memcpy(&stored, image, sizeof(stored));
  const bool _host_double_detected = (stored == -1.23456789876543e287);
  NYX_ASSERT_D(_host_double_detected, 0x08e2dd7c, "can't determine host double endianness" << " " << "");
}

void detectHostFloatEndianness(HostLayout& record) {
  // Once the record's flag is set, later calls skip the check; the flag is set only after the
  // check passed, because a failure throws first.
  if (record._host_float_detected) return;
  checkHostFloatLayout();
  record._host_float_detected = true;
}

void detectHostDoubleEndianness(HostLayout& record) {
  if (record._host_double_detected) return;
  checkHostDoubleLayout();
  record._host_double_detected = true;
}

// ---------------------------------------------------------------------------
// Scalars and strings

void saveIntBin(std::int32_t value, std::ostream& file) { savePlain(value, file); }
std::int32_t loadIntBin(bifstream& file) { return loadPlain<std::int32_t>(file); }
// Wraps the plain stream in a temporary unkeyed bifstream for this one call, so bytes are read as
// they are and no keystream carries over to the next call.
std::int32_t loadIntBin(std::istream& file) {
  bifstream in(file);
  return loadIntBin(in);
}

void saveCharBin(char value, std::ostream& file) { savePlain(value, file); }
char loadCharBin(bifstream& file) { return loadPlain<char>(file); }
char loadCharBin(std::istream& file) {
  bifstream in(file);
  return loadCharBin(in);
}

void saveStringBin(const std::string& value, std::ostream& file) {
  // The size must fit in the int32 length prefix written before the bytes.
  NYX_ASSERT_D(value.size() <= static_cast<std::size_t>(INT32_MAX), 0x1f6d2c83,
               "string of " << value.size() << " bytes is too long");
  saveIntBin(static_cast<std::int32_t>(value.size()), file);
  writeBytes(value.data(), value.size(), file);  // the same bytes as one char at a time
  checkAfter(file);
}

std::string loadStringBin(bifstream& file) {
  const std::int32_t length = loadIntBin(file);
  // A negative prefix is rejected before any size check or allocation.
  NYX_ASSERT(length >= 0, 0x00000000);
  // Only the throw of checkedSize matters here. The reservation below is capped at 1 MiB, so a
  // large claimed length on an unsized stream cannot force one big allocation before the bytes
  // arrive.
  checkedSize(file, static_cast<unsigned __int128>(length), 0x5a1c3e07, "string");
  std::string value;
  value.reserve(static_cast<std::size_t>(std::min<std::int32_t>(length, 1 << 20)));
  // One byte per loadCharBin call, each checking the stream before and after; on a keyed stream
  // this deciphers the same bytes a single bulk read would.
  for (std::int32_t i = 0; i < length; ++i) value.push_back(loadCharBin(file));
  return value;
}
std::string loadStringBin(std::istream& file) {
  bifstream in(file);
  return loadStringBin(in);
}

void saveFloatBin(float value, std::ostream& file) {
  checkBefore(file);
  // Without a HostLayout record the layout check runs on every call.
  checkHostFloatLayout();
  writeBytes(&value, sizeof(value), file);
  checkAfter(file);
}
float loadFloatBin(bifstream& file) {
  checkBefore(file);
  checkHostFloatLayout();
  float value = 0.f;
  file.read(&value, sizeof(value));
  checkAfter(file);
  return value;
}
float loadFloatBin(std::istream& file) {
  bifstream in(file);
  return loadFloatBin(in);
}

void saveDoubleBin(double value, std::ostream& file) {
  checkBefore(file);
  checkHostDoubleLayout();
  writeBytes(&value, sizeof(value), file);
  checkAfter(file);
}
double loadDoubleBin(bifstream& file) {
  checkBefore(file);
  checkHostDoubleLayout();
  double value = 0.;
  file.read(&value, sizeof(value));
  checkAfter(file);
  return value;
}
double loadDoubleBin(std::istream& file) {
  bifstream in(file);
  return loadDoubleBin(in);
}

// ---------------------------------------------------------------------------
// Arrays

namespace {

template <typename T>
void saveArray(const T* source, int count, std::ostream& file) {
  // A negative count throws before the stream is touched, so nothing is written for it.
  if (count < 0) throw std::length_error("binary array save: negative element count");
  checkBefore(file);
  // Picks the layout check by element size; only float and double are instantiated, so a size of 4
  // means float.
  if (sizeof(T) == 4)
    checkHostFloatLayout();
  else
    checkHostDoubleLayout();
  // A count of 0 writes nothing, and the stream is still checked afterwards.
  if (count > 0) writeBytes(source, sizeof(T) * static_cast<std::size_t>(count), file);
  checkAfter(file);
}

template <typename T>
void loadArray(T* destination, int count, bifstream& file) {
  NYX_ASSERT_D(count >= 0, 0x7c3a0e94, "negative element count " << count);
  checkBefore(file);
  if (sizeof(T) == 4)
    checkHostFloatLayout();
  else
    checkHostDoubleLayout();
  // All elements are read in one read call, so on a keyed stream they come from one continuous
  // stretch of keystream.
  if (count > 0) file.read(destination, sizeof(T) * static_cast<std::size_t>(count));
  checkAfter(file);
}

}  // namespace

void saveFloatArrayBin(const float* source, int count, std::ostream& file) { saveArray(source, count, file); }
void loadFloatArrayBin(float* destination, int count, bifstream& file) { loadArray(destination, count, file); }
void loadFloatArrayBin(float* destination, int count, std::istream& file) {
  bifstream in(file);
  loadFloatArrayBin(destination, count, in);
}

void saveDoubleArrayBin(const double* source, int count, std::ostream& file) { saveArray(source, count, file); }
void loadDoubleArrayBin(double* destination, int count, bifstream& file) { loadArray(destination, count, file); }
void loadDoubleArrayBin(double* destination, int count, std::istream& file) {
  bifstream in(file);
  loadDoubleArrayBin(destination, count, in);
}

void loadFloatArrayChecksumBin(float* destination, int count, bifstream& file, int& checksum) {
  loadFloatArrayBin(destination, count, file);
  // The checksum is taken over the bytes as they landed in destination, after the read passed its
  // checks; count 0 hashes an empty block.
  checksum = static_cast<int>(integrity::floatBlockChecksum(
      reinterpret_cast<const unsigned char*>(destination), sizeof(float) * static_cast<std::size_t>(count)));
}
void loadFloatArrayChecksumBin(float* destination, int count, std::istream& file, int& checksum) {
  bifstream in(file);
  loadFloatArrayChecksumBin(destination, count, in, checksum);
}

// ---------------------------------------------------------------------------
// Matrices

namespace {

#define NYX_MAT_TYPE_CHECK(image_type)                                                       \
  NYX_ASSERT_T((image_type) == CV_32FC1 || (image_type) == CV_64FC1,                         \
               "image_type == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) || image_type == "   \
               "(((6) & ((1 << 3) - 1)) + (((1)-1) << 3))",                                  \
               0x00000000)

}  // namespace

void saveMatBin(const cv::Mat& matrix, std::ostream& file) {
  checkBefore(file);
  // Rows and cols do not describe a matrix of three or more dimensions: such
  // a matrix could be written but never read back.
  NYX_ASSERT_D(matrix.dims <= 2, 0x4e6a2b1d, "a matrix of " << matrix.dims << " dimensions can't be saved");
  // Rows and cols are always written. The type and the elements follow only when the matrix holds
  // data, so an empty matrix is just two ints.
  saveIntBin(matrix.rows, file);
  saveIntBin(matrix.cols, file);
  if (matrix.data && matrix.total() != 0) {
    const int image_type = matrix.type();
    NYX_MAT_TYPE_CHECK(image_type);
    saveIntBin(image_type, file);
    if (image_type == CV_32FC1)
      checkHostFloatLayout();
    else
      checkHostDoubleLayout();
    // Writes row by row using ptr(r), because a matrix's rows can be padded or belong to a larger
    // matrix; only cols*elemSize bytes of each row are written.
    const std::size_t row_bytes = static_cast<std::size_t>(matrix.cols) * matrix.elemSize();
    for (int r = 0; r < matrix.rows; ++r) writeBytes(matrix.ptr(r), row_bytes, file);
  }
  checkAfter(file);
}

void loadMatBin(cv::Mat& matrix, bifstream& file) {
  checkBefore(file);
  const std::int32_t rows = loadIntBin(file);
  const std::int32_t cols = loadIntBin(file);
  // Both counts must be non-zero to carry data; a prefix with just one zero falls to the else
  // branch and fails its both-zero assertion.
  if (rows != 0 && cols != 0) {
    const std::int32_t image_type = loadIntBin(file);
    NYX_MAT_TYPE_CHECK(image_type);
    // The signs are checked after the type, so a negative count never reaches the size
    // computation.
    NYX_ASSERT_D(rows > 0 && cols > 0, 0x3b7e91d2, "matrix of " << rows << " x " << cols);
    const std::size_t elem = image_type == CV_32FC1 ? sizeof(float) : sizeof(double);
    // Both counts are below 2^31, so the 128-bit product is exact.
    const std::size_t data_bytes =
        checkedSize(file, static_cast<unsigned __int128>(rows) * static_cast<unsigned __int128>(cols) * elem,
                    0x6f04c8a5, "matrix data");
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * elem;
    if (image_type == CV_32FC1)
      checkHostFloatLayout();
    else
      checkHostDoubleLayout();
    // A stream that cannot tell its size delivers every byte before the
    // matrix is made for them.
    std::vector<char> staged;
    // Whether the stream can tell its size decides between reading straight into the matrix and
    // staging the bytes first through readBlock.
    const bool sized = file.remaining() >= 0;
    if (!sized) staged = readBlock(file, data_bytes);
    // An existing matrix with the same shape and type keeps its buffer, and any other matrix is
    // recreated.
    if (!(matrix.dims <= 2 && matrix.rows == rows && matrix.cols == cols && matrix.type() == image_type &&
          matrix.data))
      matrix.create(rows, cols, image_type);
    for (int r = 0; r < rows; ++r) {
      // A sized stream was already checked to hold data_bytes, so rows are read in place, one read
      // per row because of possible row padding.
      if (sized)
        file.read(matrix.ptr(r), row_bytes);
      else
        std::memcpy(matrix.ptr(r), staged.data() + static_cast<std::size_t>(r) * row_bytes, row_bytes);
    }
    checkAfter(file);
  } else {
    NYX_ASSERT(rows == 0 && cols == 0, 0x00000000);
    // A 0x0 prefix always leaves an empty matrix, whatever the matrix held before.
    matrix = cv::Mat();
  }
}
void loadMatBin(cv::Mat& matrix, std::istream& file) {
  bifstream in(file);
  loadMatBin(matrix, in);
}

// ---------------------------------------------------------------------------
// Embedded text files

void saveXmlFileBin(const std::string& path, std::ostream& file) {
  checkBefore(file);
  // Opened in binary mode so the embedded bytes match the file exactly.
  std::ifstream xml_file(path, std::ios::in | std::ios::binary);
  NYX_ASSERT(xml_file.is_open() && xml_file.good(), 0x00000000);
  xml_file.seekg(0, std::ios::end);
  // A failed tellg gives -1, which the positive-size check then rejects, just as it rejects an
  // empty file.
  const std::int64_t xml_file_size = static_cast<std::int64_t>(xml_file.tellg());
  NYX_ASSERT(xml_file_size > 0, 0x00000000);
  NYX_ASSERT_D(xml_file_size <= INT32_MAX, 0x2b8f0c5e, "file of " << xml_file_size << " bytes is too large");
  xml_file.seekg(0, std::ios::beg);
  std::vector<char> bytes(static_cast<std::size_t>(xml_file_size));
  xml_file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  NYX_ASSERT(xml_file.good(), 0x00000000);
  xml_file.close();
  // The int32 size goes first, then the raw bytes, matching what loadXmlFileBin reads.
  saveIntBin(static_cast<std::int32_t>(xml_file_size), file);
  writeBytes(bytes.data(), bytes.size(), file);
  checkAfter(file);
}

namespace {

// "dir/name.ext" -> template "dir/name.XXXXXX.ext" and the suffix length.
std::string uniqueTemplate(const std::string& path, int& suffix_length) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  // A dot that sits in a directory name, or that starts the file name, is not treated as an
  // extension: "d.x/name" gives "d.x/name.XXXXXX" with a suffix of 0.
  if (dot == std::string::npos || dot <= name_start) {
    suffix_length = 0;
    return path + ".XXXXXX";
  }
  // For example, "dir/model.xml" gives a suffix length of 4 (".xml") and the template
  // "dir/model.XXXXXX.xml".
  suffix_length = static_cast<int>(path.size() - dot);
  return path.substr(0, dot) + ".XXXXXX" + path.substr(dot);
}

}  // namespace

std::string loadXmlFileBin(const std::string& path, bifstream& file) {
  checkBefore(file);
  const std::int32_t buff_size = loadIntBin(file);
  NYX_ASSERT(buff_size > 0, 0x00000000);
  // The size is checked against the stream before readBlock allocates anything, so all the bytes
  // are in memory before a file is created.
  const std::vector<char> buff =
      readBlock(file, checkedSize(file, static_cast<unsigned __int128>(buff_size), 0x2d9b5f61, "embedded file"));

  int suffix_length = 0;
  std::string name = uniqueTemplate(path, suffix_length);
  // mkostemps replaces the six X's and keeps suffix_length trailing characters as they are, so the
  // extension stays last; O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = mkostemps(&name[0], suffix_length, O_CLOEXEC);
  // A local view whose member names make the assertion messages read the same as for an opened
  // stream.
  struct XmlFile {
    int fd;
    bool ok;
    bool is_open() const { return fd >= 0; }
    bool good() const { return ok; }
  } xml_file{fd, fd >= 0};
  // When the file could not be created, this throws before any write, and no name exists to
  // unlink.
  NYX_ASSERT(xml_file.is_open() && xml_file.good(), 0x00000000);
  std::size_t written = 0;
  while (written < buff.size()) {
    // Loops until every byte is written: partial writes continue from the offset reached, EINTR
    // retries, and a zero or negative result ends the loop as a failure.
    const ssize_t n = ::write(fd, buff.data() + written, buff.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      xml_file.ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // An error reported by close also counts as a failed write.
  if (::close(fd) != 0) xml_file.ok = false;
  // A failed file is removed before the assertion throws, so no partial copy is left under the
  // generated name.
  if (!xml_file.ok) ::unlink(name.c_str());
  NYX_ASSERT(xml_file.good(), 0x00000000);
  // Returns the generated name, which differs from path; the file stays on disk for the caller.
  return name;
}
std::string loadXmlFileBin(const std::string& path, std::istream& file) {
  bifstream in(file);
  return loadXmlFileBin(path, in);
}

// ---------------------------------------------------------------------------

std::uint32_t loadUIntBin(zorb::stl_wraps::WrapIStream& stream) {
  // Zero-initialised, so bytes the stream does not deliver read as 0. The value is assembled from
  // the bytes in little-endian order whatever the host: {0x01, 0x02, 0, 0} gives 0x0201, which is
  // 513.
  unsigned char b[4] = {0, 0, 0, 0};
  stream.read(reinterpret_cast<char*>(b), sizeof(b));
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

}  // namespace binaryio
}  // namespace utils
}  // namespace nyx
