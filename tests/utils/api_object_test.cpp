/*
 * Tests wrapApiCall, which runs a callable and turns any exception it throws into an apiException
 * object handed back through an out-pointer, together with the stream adapters built on
 * application callbacks. run() calls the wrapper with the wrap code 0x0a0b0c0d and collects the
 * returned value, the code and the message, then deletes the exception. The tests check which code
 * each kind of failure keeps and what suffix its message gets. They also check that success clears
 * the out-pointer and that a null out-pointer raises before the work runs.
 */
#include "utils/api_object.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_capture.hpp"
#include "utils/functional_wrap_stream.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::wrapApiCall;

namespace {

// Text appended to every message produced by the wrapper for the wrap code used in run(); sizeof
// includes the terminator, so comparisons subtract one.
const char kSuffix[] = " wrap code: 0x0a0b0c0d. sdk version: 3.26.0.";

struct Outcome {
  int result;
  std::uint32_t code;
  std::string message;
};

template <class Work>
Outcome run(Work&& work) {
  apiException* e = nullptr;
  const int r = wrapApiCall<int>(&e, 0x0a0b0c0d, work);
  Outcome o{r, e ? e->code : 0u, e ? e->message : "<none>"};
  delete e;
  return o;
}

// Derives only from boost::exception and not from std::exception, so it takes the wrapper's Boost
// branch.
struct BoostOnly : virtual boost::exception {};

}  // namespace

TEST(ApiObjectTest, EachKindOfFailureBecomesOneExceptionObject) {
  // A library assertion keeps its own code rather than the wrap code, and its message still gets
  // the suffix.
  const Outcome lib = run([]() -> int { NYX_ASSERT(false, 0x12345678); return 1; });
  EXPECT_EQ(lib.code, 0x12345678u);
  EXPECT_EQ(lib.message, std::string("Assertion 'false' failed, error code: 0x12345678.") + kSuffix);

  const Outcome alloc = run([]() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(alloc.code, 0x0a0b0c0du);
  EXPECT_EQ(alloc.message, std::string(std::bad_alloc().what()) + kSuffix);

  // A thrown value of no known exception type gets the generic '...' text with the wrap code.
  const Outcome other = run([]() -> int { throw 7; });
  EXPECT_EQ(other.code, 0x0a0b0c0du);
  EXPECT_EQ(other.message, "Error: '...' exception, wrap code: 0x0a0b0c0d. sdk version: 3.26.0.");

  // An apiException thrown inside is passed on unchanged: its code and text stay as they are and
  // no second suffix is added.
  const Outcome nested = run([]() -> int { throw apiException(0x55, "inner text wrap code: 0x00000001."); });
  EXPECT_EQ(nested.code, 0x55u);
  EXPECT_EQ(nested.message, "inner text wrap code: 0x00000001.");

  const Outcome boosted = run([]() -> int { throw BoostOnly(); });
  EXPECT_EQ(boosted.code, 0x0a0b0c0du);
  // The message must name the Boost exception type and end with exactly the suffix.
  EXPECT_NE(boosted.message.find("BoostOnly"), std::string::npos);
  EXPECT_EQ(boosted.message.substr(boosted.message.size() - (sizeof kSuffix - 1)), kSuffix);
  // Every failed call returns 0 as its result, so the sum of three failures is 0.
  EXPECT_EQ(other.result + alloc.result + lib.result, 0);
}

TEST(ApiObjectTest, SuccessClearsALeftOverExceptionAndNullArgumentRaises) {
  apiException stale(1, "stale");
  apiException* e = &stale;
  // On success the value is returned and the left-over pointer is set to nullptr.
  EXPECT_EQ(wrapApiCall<int>(&e, 0x1, [] { return 42; }), 42);
  EXPECT_EQ(e, nullptr);

  bool ran = false;
  // A null out-pointer raises an assertion named after the parameter; the work lambda must not
  // run.
  EXPECT_EQ(lumivex_test::messageOf([&] { wrapApiCall<void>(nullptr, 0x1, [&] { ran = true; }); }),
            "Assertion 'out_exception' failed, error code: 0xf5c088db.");
  EXPECT_EQ(lumivex_test::messageOf([&] {
              // The named form puts the caller's parameter name into the message in place of
              // out_exception.
              zorb::lumivex::wrapApiCallNamed<void>(nullptr, "outException", 0x1, [&] { ran = true; });
            }),
            "Assertion 'outException' failed, error code: 0xf5c088db.");
  // Checked once after both null-argument calls: neither ran its work.
  EXPECT_FALSE(ran);
}

namespace {
// Records the size of every callback call and the bytes written, so the tests can count transfers.
struct Calls {
  std::vector<std::uint64_t> sizes;
  std::string bytes;
};
void recordWrite(void* stream, const void* data, std::uint64_t size) {
  auto* c = static_cast<Calls*>(stream);
  c->sizes.push_back(size);
  c->bytes.append(static_cast<const char*>(data), size);
}
void recordRead(void* stream, void* data, std::uint64_t size) {
  auto* c = static_cast<Calls*>(stream);
  c->sizes.push_back(size);
  // Fills the requested bytes with 'r', so the buffer shows exactly how many bytes the reader
  // asked for.
  std::memset(data, 'r', size);
}
}  // namespace

TEST(ApiObjectTest, StreamAdaptersMakeOneCallbackCallPerTransfer) {
  Calls out;
  zorb::lumivex::FunctionalWrapOStream writer(&out, recordWrite);
  writer.write("abc", 3);
  // A zero-size write still makes one callback call, as the recorded sizes {3, 0} show.
  writer.write("", 0);
  EXPECT_EQ(out.sizes, (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(out.bytes, "abc");

  Calls in;
  zorb::lumivex::FunctionalWrapIStream reader(&in, recordRead);
  // Five bytes zero-initialised, so after a four-byte read the buffer is still NUL-terminated for
  // EXPECT_STREQ.
  char buffer[5] = {};
  reader.read(buffer, 4);
  EXPECT_EQ(in.sizes, (std::vector<std::uint64_t>{4}));
  EXPECT_STREQ(buffer, "rrrr");

  std::stringstream collected;
  zorb::lumivex::stringstreamWriteFunc(&collected, "xy", 2);
  std::ostringstream text;
  zorb::stl_wraps::WrapOStreamImpl impl(text);
  impl.write("zz", 2);
  // Both write paths deliver their bytes unchanged; the two outputs are joined and compared as one
  // string.
  EXPECT_EQ(collected.str() + text.str(), "xyzz");
}
