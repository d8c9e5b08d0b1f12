/*
 * Tests the binary reading and writing helpers in nyx::utils::binaryio. These cover scalars,
 * strings, arrays, OpenCV matrices, embedded XML files and the RC4-keyed input stream bifstream.
 * Values are written into files, string streams or named pipes and read back, and the size checks
 * are run against seekable streams and against pipes that cannot tell their size. catchError turns
 * a raised Error into a code and its what() text, so failures can be compared exactly. evpRc4
 * enciphers test data through OpenSSL on its own, independently of the stream's cipher, so the
 * keyed reads can be checked against it.
 */
#include "utils/binary_io.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.hpp"
#include "utils/error.hpp"
#include "utils/wrap_istream.hpp"

namespace bio = nyx::utils::binaryio;
using nyx::utils::rassert::Error;

namespace {

struct Caught {
  // 0xffffffff marks that no Error was caught; it differs from 0, which many assertions in this
  // library use as their code.
  std::uint32_t code = 0xffffffffu;
  std::string message;
};

Caught catchError(const std::function<void()>& f) {
  Caught c;
  try {
    f();
    // Set only when f returns normally; any exception that is not an Error still propagates to the
    // test.
    c.message = "<no throw>";
  } catch (const Error& e) {
    c.code = e.code;
    c.message = e.what();
  }
  return c;
}

// Builds a string byte by byte, so layouts can be written as exact byte lists.
std::string bytesOf(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Copies the int in host byte order; the layout test below shows the format is little-endian,
// which this helper matches on a little-endian host.
std::string intBytes(std::int32_t v) {
  std::string s(4, '\0');
  std::memcpy(&s[0], &v, 4);
  return s;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// RC4 through OpenSSL's EVP interface in a library context of its own: a
// path independent of the stream's.
std::string evpRc4(const std::string& key, const std::string& plain) {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  // Since OpenSSL 3, RC4 is provided only by the legacy provider, and loading a provider
  // explicitly stops the default one from loading on its own, so both are loaded.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(lib, "default");
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(lib, "RC4", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int n = 0;
  // If the fetch fails, the expectation fails and out stays all zero bytes, so the caller's
  // comparison fails too.
  EXPECT_NE(rc4, nullptr);
  if (rc4) {
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, rc4, nullptr, nullptr, nullptr), 1);
    // RC4 keys vary in length, so the length is set before the key itself is given in a second
    // init call.
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
    EXPECT_EQ(
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())),
              1);
  }
  // Objects are freed in the reverse order of creation, and the library context goes last, after
  // its providers.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  if (legacy) OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(lib);
  return out;
}

class BinaryIoTest : public ::testing::Test {
 protected:
  // Each test builds its file paths under this directory with path().
  std::string dir = lumivex_test::makeTempDir();
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace

TEST_F(BinaryIoTest, ScalarsRoundTripThroughFiles) {
  const std::string p = path("scalars.bin");
  {
    std::ofstream out(p, std::ios::binary);
    bio::saveIntBin(-123456789, out);
    bio::saveIntBin(INT32_MIN, out);
    bio::saveCharBin('\xfe', out);
    bio::saveFloatBin(-1.5e-20f, out);
    bio::saveDoubleBin(-2.25e300, out);
    bio::saveStringBin("", out);
    bio::saveStringBin(std::string("a\0b", 3), out);
  }
  // 4 bytes per int and float, 1 per char and 8 per double; a string is a 4-byte length and its
  // bytes, so "" takes 4 and "a\0b" takes 4 + 3 = 7.
  EXPECT_EQ(readFile(p).size(), 4u + 4 + 1 + 4 + 8 + 4 + 7);
  std::ifstream in(p, std::ios::binary);
  // Unkeyed wrapper over the same ifstream; reads alternate between b and in, so both must advance
  // the same stream position.
  bio::bifstream b(in);
  EXPECT_EQ(bio::loadIntBin(b), -123456789);
  EXPECT_EQ(bio::loadIntBin(in), INT32_MIN);  // plain-stream overload continues the same file
  EXPECT_EQ(bio::loadCharBin(b), '\xfe');
  EXPECT_EQ(bio::loadFloatBin(b), -1.5e-20f);
  EXPECT_EQ(bio::loadDoubleBin(in), -2.25e300);
  // The empty string round-trips, and the embedded NUL in "a\0b" survives because the length is
  // stored explicitly.
  EXPECT_EQ(bio::loadStringBin(b), "");
  EXPECT_EQ(bio::loadStringBin(b), std::string("a\0b", 3));
}

TEST_F(BinaryIoTest, ValuesUseLittleEndianLayout) {
  std::ostringstream out;
  bio::saveIntBin(0x01020304, out);
  bio::saveFloatBin(1.0f, out);
  bio::saveStringBin("", out);
  // 0x01020304 is stored as 04 03 02 01, 1.0f as 00 00 80 3f, and "" as a zero length of four
  // bytes.
  EXPECT_EQ(out.str(), bytesOf({4, 3, 2, 1, 0, 0, 0x80, 0x3f, 0, 0, 0, 0}));
}

TEST_F(BinaryIoTest, StreamStateChecks) {
  // A default-constructed stream is not open, so the check before reading fails.
  std::ifstream closed;
  EXPECT_EQ(catchError([&] { bio::loadIntBin(closed); }).message,
            "Assertion 'file.is_open() && file.good()' failed, error code: 0x00000000.");
  std::ofstream closed_out;
  EXPECT_EQ(catchError([&] { bio::saveFloatBin(1.f, closed_out); }).message,
            "Assertion 'file.is_open() && file.good()' failed, error code: 0x00000000.");

  // A truncated value fails the state check after reading.
  std::istringstream truncated(bytesOf({1, 2}));
  // Only two of the four bytes exist, so the check after the read fails.
  const Caught c = catchError([&] { bio::loadIntBin(truncated); });
  EXPECT_EQ(c.message, "Assertion 'file.good()' failed, error code: 0x00000000.");
  EXPECT_EQ(c.code, 0u);
}

TEST_F(BinaryIoTest, StringLengthChecks) {
  // A stored length of -1 is refused by its sign before any size check.
  std::istringstream negative(intBytes(-1));
  EXPECT_EQ(catchError([&] { bio::loadStringBin(negative); }).message,
            "Assertion 'length >= 0' failed, error code: 0x00000000.");

  // A length beyond the end of the file is refused before anything is read.
  std::istringstream huge(intBytes(2000000000) + "abc");
  // On a seekable stream the loader measures the bytes remaining: 2000000000 announced against the
  // 3 present.
  const Caught c = catchError([&] { bio::loadStringBin(huge); });
  EXPECT_EQ(c.code, 0x5a1c3e07u);
  EXPECT_EQ(c.message,
            "Assertion failed (string of 2000000000 bytes exceeds the 3 bytes left in the file), error code: "
            "0x5a1c3e07.");
}

TEST_F(BinaryIoTest, ArraysRoundTripAndNegativeCounts) {
  const std::vector<float> f = {1.f, -2.5f, 3e30f};
  const std::vector<double> d = {-1e-300, 0.5};
  std::stringstream s;
  // Arrays are raw values with no count stored, so the reader must pass the same counts in the
  // same order.
  bio::saveFloatArrayBin(f.data(), 3, s);
  bio::saveDoubleArrayBin(d.data(), 2, s);
  // A null array with count 0 writes nothing, which the size 3*4 + 2*8 below confirms.
  bio::saveFloatArrayBin(nullptr, 0, s);
  EXPECT_EQ(s.str().size(), 3u * 4 + 2 * 8);
  std::vector<float> f2(3);
  std::vector<double> d2(2);
  bio::loadFloatArrayBin(f2.data(), 3, s);
  bio::loadDoubleArrayBin(d2.data(), 2, s);
  EXPECT_EQ(f2, f);
  EXPECT_EQ(d2, d);

  std::ostringstream out;
  // Negative counts on save throw std::length_error rather than an Error, and nothing reaches the
  // stream.
  EXPECT_THROW(bio::saveFloatArrayBin(f.data(), -1, out), std::length_error);
  EXPECT_THROW(bio::saveDoubleArrayBin(d.data(), -1, out), std::length_error);
  EXPECT_TRUE(out.str().empty());
  std::istringstream in(std::string(16, '\0'));
  // On load, a negative count raises an Error with its own code, even though 16 bytes are there to
  // read.
  EXPECT_EQ(catchError([&] { bio::loadFloatArrayBin(f2.data(), -1, in); }).code, 0x7c3a0e94u);
}

TEST_F(BinaryIoTest, ChecksumOfFloatBlock) {
  // Starts at -1 so the test sees that the loader overwrites it.
  int checksum = -1;
  float value = 0.f;
  std::istringstream one(bytesOf({0x00, 0x00, 0x80, 0x3f}));
  bio::loadFloatArrayChecksumBin(&value, 1, one, checksum);
  EXPECT_EQ(value, 1.0f);
  // Traced with the formula below over the bytes 00 00 80 3f: h stays 0, becomes 128, then
  // (128*997 + 63) % 9973 = 127679 % 9973 = 8003.
  EXPECT_EQ(checksum, 8003);

  std::istringstream none("");
  bio::loadFloatArrayChecksumBin(nullptr, 0, none, checksum);
  // An empty block reads nothing and gives checksum 0.
  EXPECT_EQ(checksum, 0);

  // A hash over all bytes: two floats 1.0, 2.0 (00 00 80 3f 00 00 00 40).
  std::istringstream two(bytesOf({0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40}));
  float values[2];
  bio::loadFloatArrayChecksumBin(values, 2, two, checksum);
  std::uint32_t h = 0;
  // The same hash computed in the test, one byte at a time across both floats, so the hash runs
  // over the whole block rather than per value.
  for (int b : {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x40}) h = (h * 997 + b) % 9973;
  EXPECT_EQ(checksum, static_cast<int>(h));

  std::istringstream short_block(bytesOf({0, 0, 0x80}));
  // Three bytes cannot make a float, so the read fails the state check.
  EXPECT_EQ(catchError([&] { bio::loadFloatArrayChecksumBin(&value, 1, short_block, checksum); }).message,
            "Assertion 'file.good()' failed, error code: 0x00000000.");
}

TEST_F(BinaryIoTest, MatricesRoundTrip) {
  cv::Mat f(3, 4, CV_32FC1);
  cv::randu(f, -10, 10);
  cv::Mat big(5, 7, CV_64FC1);
  cv::randu(big, -1e10, 1e10);
  // A 3x2 window of a 5x7 matrix, so its rows are not adjacent in memory and saving must handle
  // row strides.
  const cv::Mat view = big(cv::Rect(1, 1, 3, 2));  // not continuous
  ASSERT_FALSE(view.isContinuous());

  std::stringstream s;
  bio::saveMatBin(f, s);
  bio::saveMatBin(view, s);
  bio::saveMatBin(cv::Mat(), s);
  // Each matrix takes 12 header bytes (rows, cols, type) plus its data; the empty matrix takes
  // only 8, rows and cols with no type.
  EXPECT_EQ(s.str().size(), (12u + 12 * 4) + (12u + 6 * 8) + 8);

  // c starts as a 2x2 matrix of ones and must come back empty after the empty record is loaded.
  cv::Mat a, b, c = cv::Mat::ones(2, 2, CV_32FC1);
  bio::loadMatBin(a, s);
  bio::loadMatBin(b, s);
  bio::loadMatBin(c, s);
  EXPECT_EQ(a.type(), CV_32FC1);
  EXPECT_EQ(cv::norm(a, f, cv::NORM_INF), 0.0);
  EXPECT_EQ(b.type(), CV_64FC1);
  EXPECT_EQ(cv::norm(b, view, cv::NORM_INF), 0.0);
  EXPECT_TRUE(c.empty());
}

TEST_F(BinaryIoTest, MatrixLoadReusesMatchingDestination) {
  cv::Mat src(2, 3, CV_32FC1, cv::Scalar(4.f));
  std::stringstream s;
  bio::saveMatBin(src, s);
  bio::saveMatBin(src, s);
  cv::Mat dst(2, 3, CV_32FC1, cv::Scalar(0.f));
  const uchar* before = dst.data;
  bio::loadMatBin(dst, s);
  // The destination already has the same shape and type, so the load fills it in place without a
  // new buffer.
  EXPECT_EQ(dst.data, before);
  EXPECT_EQ(dst.at<float>(1, 2), 4.f);
  cv::Mat other(3, 2, CV_32FC1);
  // A destination of another shape is replaced by a matrix of the stored 2x3 shape.
  bio::loadMatBin(other, s);  // different shape: a new matrix
  EXPECT_EQ(other.rows, 2);
  EXPECT_EQ(other.cols, 3);
}

TEST_F(BinaryIoTest, MatrixChecks) {
  // The text is the macro expansion of the check that the type is CV_32FC1 or CV_64FC1; the
  // assertion quotes its source after preprocessing.
  const std::string type_message =
      "Assertion 'image_type == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)) || image_type == (((6) & ((1 << 3) - "
      "1)) + (((1)-1) << 3))' failed, error code: 0x00000000.";
  {
    // A three-channel matrix: rows and cols are written, then the type check fails.
    std::ostringstream out;
    EXPECT_EQ(catchError([&] { bio::saveMatBin(cv::Mat(2, 2, CV_32FC3), out); }).message, type_message);
    // rows and cols are written before the type check fails, so eight bytes are already in the
    // stream.
    EXPECT_EQ(out.str(), intBytes(2) + intBytes(2));
  }
  struct Case {
    std::string bytes;
    std::uint32_t code;
    std::string message;
  };
  // With rows 0, cols must be 0 too; then come an unsupported type, a negative row count, 100000 x
  // 100000 x 8 = 80000000000 bytes against 64, 16 bytes against 15, and a product that wraps
  // around.
  const Case cases[] = {
      {intBytes(0) + intBytes(5), 0, "Assertion 'rows == 0 && cols == 0' failed, error code: 0x00000000."},
      {intBytes(2) + intBytes(2) + intBytes(CV_8UC1), 0, type_message},
      {intBytes(-2) + intBytes(2) + intBytes(CV_32FC1), 0x3b7e91d2,
       "Assertion 'rows > 0 && cols > 0' failed (matrix of -2 x 2), error code: 0x3b7e91d2."},
      {intBytes(100000) + intBytes(100000) + intBytes(CV_64FC1) + std::string(64, '\0'), 0x6f04c8a5,
       "Assertion failed (matrix data of 80000000000 bytes exceeds the 64 bytes left in the file), error code: "
       "0x6f04c8a5."},
      {intBytes(2) + intBytes(2) + intBytes(CV_32FC1) + std::string(15, '\0'), 0x6f04c8a5,
       "Assertion failed (matrix data of 16 bytes exceeds the 15 bytes left in the file), error code: "
       "0x6f04c8a5."},
      // rows x cols x 8 is 2^64 + 61184: a size that wraps to what the file holds.
      {intBytes(1518506280) + intBytes(1518494220) + intBytes(CV_64FC1) + std::string(61184, '\x5a'), 0x6f04c8a5,
       "Assertion failed (matrix data of 18446744073709612800 bytes exceeds the 61184 bytes left in the file), "
       "error code: 0x6f04c8a5."},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    cv::Mat m(1, 1, CV_32FC1, cv::Scalar(9.f));
    const Caught got = catchError([&] { bio::loadMatBin(m, in); });
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.code, c.code);
  }
  const int sizes[3] = {2, 2, 2};
  std::ostringstream out;
  // A three-dimensional matrix cannot be stored in the two-dimension format, so saving raises its
  // own code.
  EXPECT_EQ(catchError([&] { bio::saveMatBin(cv::Mat(3, sizes, CV_32FC1), out); }).code, 0x4e6a2b1du);
}

TEST_F(BinaryIoTest, KeyedReadsFollowOneKeystream) {
  // Known RC4 vector: key "Key", "Plaintext" -> BB F3 16 E8 D9 40 AF 0A D3.
  {
    std::istringstream cipher(bytesOf({0xbb, 0xf3, 0x16, 0xe8, 0xd9, 0x40, 0xaf, 0x0a, 0xd3}));
    // The key length is given separately from the key pointer, here 3 bytes of "Key".
    bio::bifstream keyed(cipher, 3, "Key");
    char plain[9];
    keyed.read(plain, 9);
    EXPECT_EQ(std::string(plain, 9), "Plaintext");
  }

  std::mt19937 rng(7);
  std::string key(128, '\0'), plain(30, '\0');
  for (auto& c : key) c = static_cast<char>(rng());
  for (auto& c : plain) c = static_cast<char>(rng());
  const std::string cipher = evpRc4(key, plain);
  ASSERT_EQ(cipher.size(), 30u);

  const std::string p = path("model.enc");
  writeFile(p, cipher);
  std::ifstream f1(p, std::ios::binary), f2(p, std::ios::binary);
  bio::bifstream one(f1, key.size(), key.data());
  bio::bifstream split(f2, key.size(), key.data());
  std::string whole(30, '\0'), parts(30, '\0');
  one.read(&whole[0], 30);
  split.read(&parts[0], 10);
  // Splitting one read into 10 and 20 bytes must give the same plaintext, so the keystream carries
  // on across reads instead of restarting.
  split.read(&parts[10], 20);
  EXPECT_EQ(whole, plain);
  EXPECT_EQ(parts, plain);
  EXPECT_TRUE(split.good());
}

TEST_F(BinaryIoTest, KeyedLoadsOverLargeBlocks) {
  // Values written plainly, then enciphered as a whole; read back with
  // uneven splits larger than the stream's internal block.
  std::mt19937 rng(11);
  std::vector<float> block(70000);
  for (auto& v : block) v = static_cast<float>(rng()) / 7.f;
  std::ostringstream plain;
  bio::saveIntBin(-42, plain);
  // 70000 floats are 280000 bytes, and together with the int and the string they are enciphered as
  // one stream.
  bio::saveFloatArrayBin(block.data(), static_cast<int>(block.size()), plain);
  bio::saveStringBin("tail", plain);
  const std::string key = "0123456789abcdef0123456789abcdef";
  std::istringstream cipher(evpRc4(key, plain.str()));
  bio::bifstream keyed(cipher, key.size(), key.data());
  EXPECT_EQ(bio::loadIntBin(keyed), -42);
  std::vector<float> got(block.size());
  int checksum = 0;
  // The checksum is not compared here; the call must only decipher the long block correctly
  // between the int and the string.
  bio::loadFloatArrayChecksumBin(got.data(), static_cast<int>(got.size()), keyed, checksum);
  EXPECT_EQ(got, block);
  EXPECT_EQ(bio::loadStringBin(keyed), "tail");
}

TEST_F(BinaryIoTest, KeyedConstructionChecks) {
  std::istringstream s("x");
  // A zero key length is refused with its own code.
  const Caught zero = catchError([&] { bio::bifstream b(s, 0, "k"); });
  EXPECT_EQ(zero.code, 0x9223a66bu);
  EXPECT_EQ(zero.message, "Assertion failed, error code: 0x9223a66b.");
  const Caught null = catchError([&] { bio::bifstream b(s, 16, nullptr); });
  EXPECT_EQ(null.code, 0xb35f447eu);
  EXPECT_EQ(null.message, "Assertion failed, error code: 0xb35f447e.");
  // Neither failed construction reads from the stream, so its position stays at 0.
  EXPECT_EQ(s.tellg(), 0);  // nothing read
}

TEST_F(BinaryIoTest, EmbeddedFileGoesToNewUniqueFile) {
  const std::string src = path("source.xml");
  const std::string content = "<?xml version=\"1.0\"?>\n<opencv_storage><a>1</a></opencv_storage>\n";
  writeFile(src, content);
  std::stringstream s;
  bio::saveXmlFileBin(src, s);
  bio::saveXmlFileBin(src, s);
  // An embedded file is stored as a 4-byte size followed by the file's bytes; saving twice writes
  // two identical records.
  EXPECT_EQ(s.str(), intBytes(static_cast<int>(content.size())) + content + intBytes(static_cast<int>(content.size())) +
                         content);

  // A file planted at the requested path is neither followed nor changed.
  const std::string wanted = path("out.xml");
  writeFile(wanted, "planted");
  // The loader writes to a new file beside the requested path and returns its name; the two loads
  // give two different names.
  const std::string first = bio::loadXmlFileBin(wanted, s);
  const std::string second = bio::loadXmlFileBin(wanted, s);
  EXPECT_NE(first, wanted);
  EXPECT_NE(first, second);
  // The new name keeps the requested directory, stem and extension, with something unique in
  // between.
  EXPECT_EQ(first.substr(0, dir.size() + 5), dir + "/out.");
  EXPECT_EQ(first.substr(first.size() - 4), ".xml");
  EXPECT_EQ(readFile(first), content);
  EXPECT_EQ(readFile(second), content);
  EXPECT_EQ(readFile(wanted), "planted");
  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  // The created file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BinaryIoTest, EmbeddedFileChecks) {
  std::ostringstream out;
  EXPECT_EQ(catchError([&] { bio::saveXmlFileBin(path("missing.xml"), out); }).message,
            "Assertion 'xml_file.is_open() && xml_file.good()' failed, error code: 0x00000000.");
  writeFile(path("empty.xml"), "");
  EXPECT_EQ(catchError([&] { bio::saveXmlFileBin(path("empty.xml"), out); }).message,
            "Assertion 'xml_file_size > 0' failed, error code: 0x00000000.");
  // Neither failed save wrote anything to the stream.
  EXPECT_TRUE(out.str().empty());

  std::istringstream zero(intBytes(0));
  EXPECT_EQ(catchError([&] { bio::loadXmlFileBin(path("o.xml"), zero); }).message,
            "Assertion 'buff_size > 0' failed, error code: 0x00000000.");
  std::istringstream too_long(intBytes(1000) + "abc");
  // 1000 bytes announced but only 3 present is refused by the size check, with its own code.
  EXPECT_EQ(catchError([&] { bio::loadXmlFileBin(path("o.xml"), too_long); }).code, 0x2d9b5f61u);
  std::istringstream ok(intBytes(3) + "abc");
  // The stored bytes are fine, but the output file cannot be created in a directory that does not
  // exist.
  EXPECT_EQ(catchError([&] { bio::loadXmlFileBin(path("no/such/dir/o.xml"), ok); }).message,
            "Assertion 'xml_file.is_open() && xml_file.good()' failed, error code: 0x00000000.");
}

TEST_F(BinaryIoTest, UIntThroughApplicationStream) {
  struct Source : zorb::stl_wraps::WrapIStream {
    std::string bytes;
    std::size_t pos = 0;
    void read(char* data, std::size_t size) override {
      // Copies only what is left, so a short source delivers fewer bytes than asked for.
      const std::size_t n = std::min(size, bytes.size() - pos);
      std::memcpy(data, bytes.data() + pos, n);
      pos += n;
    }
  };
  Source full;
  full.bytes = bytesOf({0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(bio::loadUIntBin(full), 0x12345678u);
  EXPECT_EQ(bio::loadUIntBin(full), 0xffffffffu);
  Source partial;
  partial.bytes = bytesOf({0x01, 0x02});
  // The two bytes land in the low end of the little-endian value and the missing two count as 0.
  EXPECT_EQ(bio::loadUIntBin(partial), 0x0201u);  // missing bytes read as 0
}

TEST_F(BinaryIoTest, HostLayoutRecord) {
  bio::HostLayout record;
  EXPECT_FALSE(record._host_float_detected);
  EXPECT_FALSE(record._host_double_detected);
  // Each detection sets only its own flag, so float and double are checked independently.
  bio::detectHostFloatEndianness(record);
  EXPECT_TRUE(record._host_float_detected);
  EXPECT_FALSE(record._host_double_detected);
  bio::detectHostDoubleEndianness(record);
  EXPECT_TRUE(record._host_double_detected);
  EXPECT_NO_THROW(bio::checkHostFloatLayout());
  EXPECT_NO_THROW(bio::checkHostDoubleLayout());
}

namespace {

// A named pipe: `bytes` are written by a second thread (all of them fit in
// the pipe's buffer, so the writer never waits for the reader), then the
// pipe is closed. The reader sees a stream that cannot tell its size.
class PipeSource {
 public:
  PipeSource(const std::string& path, std::string bytes) : path_(path) {
    // The FIFO is created before the writer thread starts, so both ends open the same pipe.
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    writer_ = std::thread([this, bytes] {
      std::ofstream out(path_, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    });
    // Opening a FIFO for reading blocks until the writer thread opens it for writing, so the
    // constructor returns with both ends connected.
    in.open(path, std::ios::binary);
  }
  ~PipeSource() {
    // The writer is joined before the FIFO is unlinked, so the next PipeSource can create it again
    // at the same path.
    writer_.join();
    unlink(path_.c_str());
  }
  std::ifstream in;

 private:
  std::string path_;
  std::thread writer_;
};

}  // namespace

TEST_F(BinaryIoTest, UnsizedStreamsDeliverBeforeAnythingIsAllocated) {
  const std::string file_good = "Assertion 'file.good()' failed, error code: 0x00000000.";
  struct Case {
    std::string name;
    std::string bytes;
    std::function<void(std::istream&)> load;
    std::uint32_t code;
    std::string message;
  };
  cv::Mat m;
  // On a pipe the bytes left cannot be measured, so a loader reads what arrives and then fails the
  // state check. The wrapping matrix size is refused before any read.
  const Case cases[] = {
      // 80 GB announced, 100 bytes sent.
      {"matrix", intBytes(100000) + intBytes(100000) + intBytes(CV_64FC1) + std::string(100, '\0'),
       [&](std::istream& s) { bio::loadMatBin(m, s); }, 0, file_good},
      {"wrapping matrix", intBytes(1518506280) + intBytes(1518494220) + intBytes(CV_64FC1) + std::string(64, '\0'),
       [&](std::istream& s) { bio::loadMatBin(m, s); }, 0x6f04c8a5,
       "Assertion failed (matrix data of 18446744073709612800 bytes is too large), error code: 0x6f04c8a5."},
      {"string", intBytes(2000000000) + "abc", [](std::istream& s) { bio::loadStringBin(s); }, 0, file_good},
      {"embedded file", intBytes(2000000000) + "abc",
       [&](std::istream& s) { bio::loadXmlFileBin(path("pipe.xml"), s); }, 0, file_good},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh pipe at the same path, which the previous case's destructor has
    // removed.
    PipeSource pipe(path("fifo"), c.bytes);
    ASSERT_TRUE(pipe.in.is_open()) << c.name;
    const Caught got = catchError([&] { c.load(pipe.in); });
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.message, c.message) << c.name;
  }

  // Complete values arrive whole.
  cv::Mat sent(3, 5, CV_64FC1);
  cv::randu(sent, -1e6, 1e6);
  std::ostringstream out;
  bio::saveMatBin(sent, out);
  bio::saveStringBin("tail", out);
  const std::string content = "<a>1</a>";
  // The embedded-file record is written by hand: a 4-byte size and then the content.
  out << intBytes(static_cast<int>(content.size())) << content;
  PipeSource pipe(path("fifo"), out.str());
  cv::Mat got;
  bio::loadMatBin(got, pipe.in);
  EXPECT_EQ(cv::norm(got, sent, cv::NORM_INF), 0.0);
  EXPECT_EQ(bio::loadStringBin(pipe.in), "tail");
  // All three records come through the pipe in order, and the embedded file lands in a new file
  // whose name the loader returns.
  EXPECT_EQ(readFile(bio::loadXmlFileBin(path("piped.xml"), pipe.in)), content);
}
