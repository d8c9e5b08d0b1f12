/*
 * Tests the NYXContext C API over a C++ Context: handle lifetime, typed put and get, map and array
 * access, data pointers, templates, copy and clone, and JSON serialization. Each call reports
 * through an ErrorHandler** slot. On failure it stores a fresh handle whose message is checked as
 * text plus suffix of the function's wrap code, and typed getters return a zero value. On success
 * it stores null. Ctx owns one handle per test and exposes the underlying Context for setups the C
 * API cannot make, such as an Uncopyable that makes copies fail partway.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi_test_util.hpp"
#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "data/template.hpp"
#include "lumivex/nyx_context.h"
#include "modules/recognition/resizable_template_index_wrapper.hpp"

using capi_test::ExceptionVar;
using capi_test::suffix;
using nyx::data::context::v2::Context;

namespace {

// An owned Context handle for a test.
struct Ctx {
  // Created in the constructor and destroyed once in the destructor; copying is deleted so no two
  // Ctx objects destroy the same handle.
  HContext h;
  Ctx() {
    ErrorHandler* eh = nullptr;
    h = NYXContext_create(&eh);
    EXPECT_EQ(eh, nullptr);
  }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() {
    ErrorHandler* eh = nullptr;
    NYXContext_destroy(h, &eh);
  }
  operator HContext() const { return h; }
  // Reinterprets the handle as the Context it stands for, letting a test store values the C API
  // has no setter for.
  Context& cpp() const { return *reinterpret_cast<Context*>(h); }
};

// Serializes h for comparisons, giving "<null>" when serialization fails; the returned C string
// belongs to the caller and is released with nyxFreeStr.
std::string json(HContext h) {
  ExceptionVar e;
  char* text = NYXContext_serializeToJson(h, e());
  std::string out = text ? text : "<null>";
  nyxFreeStr(text);
  return out;
}

// A value whose copies fail.
struct Uncopyable {
  // Its copy constructor throws while its move succeeds. So it can be moved into a Context and
  // then makes every later copy of that Context fail. operator== lets Contexts holding it be
  // compared.
  Uncopyable() = default;
  Uncopyable(Uncopyable&&) noexcept {}
  Uncopyable(const Uncopyable&) { throw std::runtime_error("no copies"); }
  bool operator==(const Uncopyable&) const { return true; }
};

}  // namespace

TEST(NyxContextCapiTest, FailureCarriesWrapCodeAndSuffix) {
  Ctx c;
  ExceptionVar e;
  NYXContext_putStr(c, "text", e());
  ASSERT_FALSE(e.failed());
  // getLong does not convert a string, so it returns 0 and stores an exception carrying getLong's
  // wrap code.
  EXPECT_EQ(NYXContext_getLong(c, e()), 0);
  EXPECT_EQ(e.code(), 0x2353ead7u);
  EXPECT_EQ(e.message(),
            "Context type mismatch: l was requested wrap code: 0x2353ead7. sdk version: 3.26.0.");
}

TEST(NyxContextCapiTest, WrapCodeKeepsLeadingZero) {
  Ctx src, dst;
  // Assignment moves the temporary in through the noexcept move, so only the later copy throws.
  src.cpp() = Uncopyable();
  ExceptionVar e;
  NYXContext_copy(src, dst, e());
  // The code keeps its leading zero, printed as eight hex digits.
  EXPECT_EQ(e.code(), 0x06e0b1ceu);
  EXPECT_EQ(e.message(), "no copies wrap code: 0x06e0b1ce. sdk version: 3.26.0.");
  // The failed copy leaves dst as it was, still none.
  EXPECT_TRUE(NYXContext_isNone(dst, e()));
  // clone fails the same way, with its own code, and hands out nothing.
  EXPECT_EQ(NYXContext_clone(src, e()), nullptr);
  EXPECT_EQ(e.message(), "no copies" + suffix(0xf52416f4));
}

TEST(NyxContextCapiTest, ExceptionVariableIsOverwrittenNotFreed) {
  Ctx c;
  ErrorHandler* eh = nullptr;
  NYXContext_getBool(c, &eh);
  ErrorHandler* first = eh;
  ASSERT_NE(first, nullptr);
  NYXContext_getBool(c, &eh);  // fails again: a new handle replaces the old one
  ASSERT_NE(eh, nullptr);
  // The caller owns every handle stored in the slot and frees both at the end.
  EXPECT_NE(eh, first);
  EXPECT_EQ(NYXException_getErrorCode(first), 0xfe8d07c6u);  // still readable
  ErrorHandler* second = eh;
  NYXContext_putBool(c, true, &eh);  // succeeds: null stored
  EXPECT_EQ(eh, nullptr);
  // Reloading the old handle shows that deleteString(nullptr) writes null over whatever the slot
  // held; the handle itself is still freed below.
  eh = second;
  NYXContext_deleteString(nullptr, &eh);  // stores null, frees nothing
  EXPECT_EQ(eh, nullptr);
  NYXException_deleteException(first);
  NYXException_deleteException(second);
}

TEST(NyxContextCapiTest, NullArgumentsOfTheConventionReturnZeroValues) {
  // Without an exception slot, creation returns null rather than a handle.
  EXPECT_EQ(NYXContext_create(nullptr), nullptr);
  Ctx c;
  NYXContext_putLong(c, 5, nullptr);  // not stored: nothing runs without eh
  ExceptionVar e;
  EXPECT_TRUE(NYXContext_isNone(c, e()));
  EXPECT_EQ(NYXContext_getLong(c, nullptr), 0);
  EXPECT_EQ(NYXException_getMessage(nullptr), nullptr);
  EXPECT_EQ(NYXException_getErrorCode(nullptr), 0u);
  NYXException_deleteException(nullptr);
  nyxFreeStr(nullptr);
  NYXContext_freePtr(nullptr);
}

TEST(NyxContextCapiTest, NewContext) {
  Ctx c;
  ExceptionVar e;
  EXPECT_TRUE(NYXContext_isNone(c, e()));
  EXPECT_TRUE(NYXContext_empty(c, e()));
  EXPECT_EQ(NYXContext_getLength(c, e()), 0u);
  EXPECT_FALSE(e.failed());
  EXPECT_FALSE(NYXContext_isObject(c, e()));
  EXPECT_FALSE(NYXContext_isArray(c, e()));
  EXPECT_EQ(json(c), "null");
  ErrorHandler* eh = reinterpret_cast<ErrorHandler*>(&e);  // stale value, overwritten
  // Destroying a null handle is not an error, and the slot ends up null.
  NYXContext_destroy(nullptr, &eh);
  EXPECT_EQ(eh, nullptr);
}

TEST(NyxContextCapiTest, LongInMapChild) {
  Ctx c;
  ExceptionVar e;
  // Inserting a key turns the none root into a map and returns a handle into it; getByKey later
  // returns the same handle.
  HContext child = NYXContext_getOrInsertByKey(c, "n", e());
  NYXContext_putLong(child, 5, e());
  EXPECT_EQ(NYXContext_getLong(child, e()), 5);
  EXPECT_TRUE(NYXContext_isLong(child, e()));
  EXPECT_FALSE(NYXContext_isDouble(child, e()));
  EXPECT_FALSE(NYXContext_empty(child, e()));
  // There is no conversion from long to double: the read fails and returns 0.0.
  EXPECT_EQ(NYXContext_getDouble(child, e()), 0.0);
  EXPECT_EQ(e.message(), "Context type mismatch: d was requested" + suffix(0xd4fbd56c));
  // A scalar has no length, so this fails, whereas a none Context reports 0.
  EXPECT_EQ(NYXContext_getLength(child, e()), 0u);
  EXPECT_EQ(e.message(), "size() is not applicable for the scalar Context" + suffix(0xd45f61aa));
  EXPECT_EQ(NYXContext_getByKey(c, "n", e()), child);
  EXPECT_TRUE(NYXContext_isObject(c, e()));
  EXPECT_EQ(json(c), "{\"n\":5}");
}

TEST(NyxContextCapiTest, FailedTypedReadsReturnZero) {
  Ctx c;
  ExceptionVar e;
  NYXContext_putDouble(c, 2.5, e());
  // The signed and unsigned getters carry neighbouring wrap codes, 0x2353ead7 and 0x2353ead8, so
  // the code tells which one failed.
  EXPECT_EQ(NYXContext_getLong(c, e()), 0);
  EXPECT_EQ(e.code(), 0x2353ead7u);
  EXPECT_EQ(NYXContext_getUnsignedLong(c, e()), 0u);
  EXPECT_EQ(e.message(), "Context type mismatch: m was requested" + suffix(0x2353ead8));
  EXPECT_EQ(NYXContext_getBool(c, e()), false);
  EXPECT_EQ(e.message(), "Context type mismatch: b was requested" + suffix(0xfe8d07c6));
  EXPECT_EQ(NYXContext_getStr(c, e()), nullptr);
  EXPECT_EQ(e.code(), 0x9097d24au);
  EXPECT_EQ(NYXContext_getDynamicTemplateIndex(c, e()), nullptr);
  // Types other than scalars are named by their mangled C++ type in the mismatch message.
  EXPECT_EQ(e.message(),
            "Context type mismatch: PN3nyx7modules22ResizableTemplateIndexE was requested" +
                suffix(0x51337370));
  // A long is not readable as a double either; each read needs the exact stored type.
  NYXContext_putLong(c, 7, e());
  EXPECT_EQ(NYXContext_getDouble(c, e()), 0.0);
  EXPECT_TRUE(e.failed());
  // Assigning 9ul through the C++ Context stores an unsigned long, which the unsigned getter then
  // reads back.
  c.cpp() = 9ul;
  EXPECT_TRUE(NYXContext_isUnsignedLong(c, e()));
  EXPECT_EQ(NYXContext_getUnsignedLong(c, e()), 9u);
}

TEST(NyxContextCapiTest, PutStrLimit) {
  Ctx c;
  ExceptionVar e;
  // 65534 characters are accepted and 65535 refused below, so the limit lies exactly between them;
  // the refusal keeps the earlier value.
  std::string text(65534, 'x');
  NYXContext_putStr(c, text.c_str(), e());
  ASSERT_FALSE(e.failed());
  EXPECT_EQ(NYXContext_getStrSize(c, e()), 65534u);
  std::string longer(65535, 'y');
  NYXContext_putStr(c, longer.c_str(), e());
  EXPECT_EQ(e.code(), 0xaa600d43u);
  EXPECT_EQ(e.message(),
            "arg is not null terminated c-string or longer then MAX_STR_SIZE" + suffix(0xaa600d43));
  EXPECT_EQ(std::string(NYXContext_getStr(c, e())), text);  // old value kept
  NYXContext_putStr(c, nullptr, e());
  EXPECT_TRUE(e.failed());
}

TEST(NyxContextCapiTest, PutStrReplacesMapAndEmptyString) {
  Ctx c;
  ExceptionVar e;
  NYXContext_putLong(NYXContext_getOrInsertByKey(c, "a", e()), 1, e());
  // Storing a string replaces the whole map, and an empty string is still not an empty Context,
  // since it holds a value.
  NYXContext_putStr(c, "", e());
  EXPECT_TRUE(NYXContext_isString(c, e()));
  EXPECT_FALSE(NYXContext_isObject(c, e()));
  EXPECT_FALSE(NYXContext_empty(c, e()));
  EXPECT_STREQ(NYXContext_getStr(c, e()), "");
  EXPECT_EQ(NYXContext_getStrSize(c, e()), 0u);
}

TEST(NyxContextCapiTest, GetByKeyFailures) {
  Ctx c;
  ExceptionVar e;
  // The lookup error depends on what the Context holds: none, map, null key and array each give a
  // different message under the same wrap code.
  EXPECT_EQ(NYXContext_getByKey(c, "k", e()), nullptr);
  EXPECT_EQ(e.message(), "Context has no item k" + suffix(0xb2a4ab43));
  NYXContext_getOrInsertByKey(c, "a", e());
  EXPECT_EQ(NYXContext_getByKey(c, "k", e()), nullptr);
  EXPECT_EQ(e.message(), "map::at" + suffix(0xb2a4ab43));
  EXPECT_EQ(NYXContext_getLength(c, e()), 1u);  // nothing inserted
  EXPECT_EQ(NYXContext_getByKey(c, nullptr, e()), nullptr);
  EXPECT_EQ(e.message(), "basic_string::_M_construct null not valid" + suffix(0xb2a4ab43));
  Ctx arr;
  // getByIndex(0) on a none Context turns it into a one-element array; the tests use this to
  // obtain arrays.
  NYXContext_getByIndex(arr, 0, e());
  EXPECT_EQ(NYXContext_getByKey(arr, "k", e()), nullptr);
  EXPECT_EQ(e.message(), "no item: k" + suffix(0xb2a4ab43));
}

TEST(NyxContextCapiTest, GetKeys) {
  Ctx c;
  ExceptionVar e;
  // Keys come back in byte order, not insertion order: B (0x42) before a (0x61) before b (0x62).
  for (const char* k : {"b", "a", "B"}) NYXContext_getOrInsertByKey(c, k, e());
  char** keys = NYXContext_getKeys(c, 3, e());
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[0], "B");
  EXPECT_STREQ(keys[1], "a");
  EXPECT_STREQ(keys[2], "b");
  // The caller frees every key and then the array itself with NYXContext_freePtr.
  for (int i = 0; i < 3; ++i) NYXContext_freePtr(keys[i]);
  NYXContext_freePtr(keys);

  // Asking for 2 returns the first two keys in the same order, so keys[1] is still a.
  keys = NYXContext_getKeys(c, 2, e());
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[1], "a");
  NYXContext_freePtr(keys[0]);
  NYXContext_freePtr(keys[1]);
  NYXContext_freePtr(keys);

  // A count of zero yields a non-null array with nothing inside to free.
  keys = NYXContext_getKeys(c, 0, e());
  EXPECT_NE(keys, nullptr);
  EXPECT_FALSE(e.failed());
  NYXContext_freePtr(keys);

  // Any count above the 3 keys is refused, up to the largest uint64 value.
  for (std::uint64_t count : {std::uint64_t{4}, ~std::uint64_t{0}}) {
    EXPECT_EQ(NYXContext_getKeys(c, count, e()), nullptr);
    EXPECT_EQ(e.message(), "length exceeds current size" + suffix(0xd48f61aa));
  }
  Ctx arr, scalar;
  NYXContext_reserve(arr, 2, e());
  NYXContext_putLong(scalar, 1, e());
  // Arrays and scalars are refused even for a count of zero.
  for (HContext h : {arr.h, scalar.h}) {
    EXPECT_EQ(NYXContext_getKeys(h, 0, e()), nullptr);
    EXPECT_EQ(e.message(), "kvbegin() is not applicable for the called Context" + suffix(0xd48f61aa));
  }
}

TEST(NyxContextCapiTest, ReserveClearCompare) {
  Ctx a, b;
  ExceptionVar e;
  // reserve on a none Context makes it an empty array; reserved capacity does not count toward
  // length.
  NYXContext_reserve(a, 4, e());
  EXPECT_TRUE(NYXContext_isArray(a, e()));
  EXPECT_EQ(NYXContext_getLength(a, e()), 0u);
  NYXContext_getOrInsertByKey(b, "k", e());
  NYXContext_reserve(b, 4, e());
  EXPECT_EQ(e.message(), "reserve() is not applicable for the called Context" + suffix(0x261b9c3c));

  Ctx x, y;
  // Two none Contexts compare equal; long 1 and double 1.0 do not, so comparison includes the
  // stored type.
  EXPECT_TRUE(NYXContext_compare(x, y, e()));
  NYXContext_putLong(x, 1, e());
  NYXContext_putDouble(y, 1.0, e());
  EXPECT_FALSE(NYXContext_compare(x, y, e()));
  // Only a live dynamic template index is stored.
  Context config;
  config["model_version"] = std::string("1000_1");
  // live owns the index; both contexts are given the same pointer, which the getter returns
  // unchanged.
  std::unique_ptr<nyx::modules::ResizableTemplateIndex> live = zorb::lumivex::createDynamicTemplateIndex(config);
  auto index = reinterpret_cast<HDynamicTemplateIndex>(live.get());
  NYXContext_putDynamicTemplateIndex(x, index, e());
  NYXContext_putDynamicTemplateIndex(y, index, e());
  EXPECT_TRUE(NYXContext_isDynamicTemplateIndex(x, e()));
  EXPECT_TRUE(NYXContext_compare(x, y, e()));
  EXPECT_EQ(NYXContext_getDynamicTemplateIndex(y, e()), index);

  HContext child = NYXContext_getOrInsertByKey(b, "k", e());
  NYXContext_putLong(child, 3, e());
  // clear resets the child to none but leaves its key in the parent map.
  NYXContext_clear(child, e());
  EXPECT_TRUE(NYXContext_contains(b, "k", e()));
  EXPECT_TRUE(NYXContext_isNone(NYXContext_getByKey(b, "k", e()), e()));
}

TEST(NyxContextCapiTest, AllocAndPutDataPtr) {
  Ctx c;
  ExceptionVar e;
  NYXContext_putStr(c, "kept", e());
  // A zero-size allocation returns null without failing and leaves the stored string in place.
  EXPECT_EQ(NYXContext_allocDataPtr(c, 0, e()), nullptr);
  EXPECT_FALSE(e.failed());
  EXPECT_STREQ(NYXContext_getStr(c, e()), "kept");

  auto* buffer = static_cast<unsigned char*>(NYXContext_allocDataPtr(c, 8, e()));
  ASSERT_NE(buffer, nullptr);
  std::memset(buffer, 7, 8);
  EXPECT_TRUE(NYXContext_isDataPtr(c, e()));
  EXPECT_EQ(NYXContext_getDataPtr(c, e()), buffer);

  unsigned char mine[4] = {1, 2, 3, 4};
  {
    Ctx ref;
    // Size 0 stores the caller's pointer as is, so destroying the Context must not free it.
    EXPECT_EQ(NYXContext_putDataPtr(ref, mine, 0, e()), mine);
    EXPECT_EQ(NYXContext_getDataPtr(ref, e()), mine);
  }  // destroying the Context leaves the caller's memory alone
  EXPECT_EQ(mine[3], 4);

  // A nonzero size copies the bytes into a new buffer, which later writes to mine do not reach.
  void* copy = NYXContext_putDataPtr(c, mine, 4, e());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, static_cast<void*>(mine));
  mine[0] = 9;
  EXPECT_EQ(static_cast<unsigned char*>(NYXContext_getDataPtr(c, e()))[0], 1);
  // Library buffers record their byte size for later reads to check.
  EXPECT_EQ(nyx::data::blobByteSize(c.cpp().get<std::shared_ptr<unsigned char>>()),
            std::optional<std::size_t>(4));
  NYXContext_allocDataPtr(c, 8, e());
  EXPECT_EQ(nyx::data::blobByteSize(c.cpp().get<std::shared_ptr<unsigned char>>()),
            std::optional<std::size_t>(8));

  Ctx untouched;
  // A null source with a nonzero size stores nothing and returns null.
  EXPECT_EQ(NYXContext_putDataPtr(untouched, nullptr, 4, e()), nullptr);
  EXPECT_TRUE(NYXContext_isNone(untouched, e()));
}

TEST(NyxContextCapiTest, GetDataPtrReadsImageBlobBytes) {
  cv::Mat image(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  Ctx c;
  // The pixel bytes end up under the blob key; a 2 x 3 three-channel image has 2 * 3 * 3 = 18 of
  // them.
  nyx::data::cvMatToBsm(c.cpp(), image, true);
  ExceptionVar e;
  HContext blob = NYXContext_getByKey(c, "blob", e());
  ASSERT_TRUE(NYXContext_isDataPtr(blob, e()));
  const auto* bytes = static_cast<const unsigned char*>(NYXContext_getDataPtr(blob, e()));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 18),
            std::vector<unsigned char>(image.data, image.data + 18));
}

TEST(NyxContextCapiTest, PutConstDataPtr) {
  Ctx c;
  ExceptionVar e;
  // putConstDataPtr must copy, so a zero size is an error even with a null pointer, while a null
  // pointer with size 4 stores nothing and is not an error.
  EXPECT_EQ(NYXContext_putConstDataPtr(c, nullptr, 0, e()), nullptr);
  EXPECT_EQ(e.message(), "const data should be copied but copy size is zero" + suffix(0x4c551e44));
  EXPECT_EQ(NYXContext_putConstDataPtr(c, nullptr, 4, e()), nullptr);
  EXPECT_FALSE(e.failed());
  EXPECT_TRUE(NYXContext_isNone(c, e()));
  const unsigned char bytes[3] = {5, 6, 7};
  void* stored = NYXContext_putConstDataPtr(c, bytes, 3, e());
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, static_cast<const void*>(bytes));
  EXPECT_EQ(std::memcmp(stored, bytes, 3), 0);
}

TEST(NyxContextCapiTest, DataPtrSharingAndIdentity) {
  ExceptionVar e;
  const unsigned char bytes[4] = {1, 2, 3, 4};
  // first is heap-allocated so that it can be destroyed while clone is still in use.
  auto* first = new Ctx();
  void* stored = NYXContext_putConstDataPtr(*first, bytes, 4, e());
  HContext clone = NYXContext_clone(*first, e());
  // The clone shares the stored buffer rather than copying it, and the buffer survives deletion of
  // the original through the clone.
  EXPECT_EQ(NYXContext_getDataPtr(clone, e()), stored);
  EXPECT_TRUE(NYXContext_compare(*first, clone, e()));
  delete first;
  EXPECT_EQ(std::memcmp(NYXContext_getDataPtr(clone, e()), bytes, 4), 0);  // still alive

  Ctx other;
  NYXContext_putConstDataPtr(other, bytes, 4, e());
  // Data pointers compare by identity, so equal bytes in a separate buffer compare unequal.
  EXPECT_FALSE(NYXContext_compare(other, clone, e()));  // equal bytes, other buffer
  NYXContext_destroy(clone, e());

  // A data pointer is not a string, so getStrSize fails with its own code.
  EXPECT_EQ(NYXContext_getStrSize(other, e()), 0u);
  EXPECT_EQ(e.code(), 0x8fc91369u);
  Ctx text;
  NYXContext_putStr(text, "s", e());
  EXPECT_EQ(NYXContext_getDataPtr(text, e()), nullptr);
  EXPECT_EQ(e.message(),
            "Context type mismatch: St10shared_ptrIhE was requested wrap code: 0x51228370. sdk "
            "version: 3.26.0.");
}

TEST(NyxContextCapiTest, ContextTemplates) {
  ExceptionVar e;
  // A "100_1" template: begin label, 256 + 16 feature bytes, end label.
  const std::uint32_t begin = 0x2a7ef13e, end = 0x2f1aba12;
  // The array is value-initialized, so the 272 feature bytes are zero; 276 = 4 + 256 + 16 is the
  // offset of the end label.
  std::shared_ptr<std::uint8_t> bytes(new std::uint8_t[280](), std::default_delete<std::uint8_t[]>());
  std::memcpy(bytes.get(), &begin, 4);
  std::memcpy(bytes.get() + 276, &end, 4);
  auto* mine = new nyx::data::Template(bytes);
  // Dropping the local reference leaves mine as the only owner of the bytes before storing.
  bytes.reset();
  auto* c = new Ctx();
  // The Context keeps its own Template copy that shares mine's bytes, which is why the count below
  // is 3 and why it is not a data pointer.
  NYXContext_putContextTemplate(*c, reinterpret_cast<HContextTemplate>(mine), e());
  EXPECT_TRUE(NYXContext_isContextTemplate(*c, e()));
  EXPECT_FALSE(NYXContext_isDataPtr(*c, e()));
  EXPECT_EQ(mine->getSharedData().use_count(), 3);  // mine, the stored copy, this temporary
  // The getter hands out a separate heap Template that the caller must delete; it shares the same
  // bytes.
  auto* got = reinterpret_cast<nyx::data::Template*>(NYXContext_getContextTemplate(*c, e()));
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got, mine);
  EXPECT_EQ(got->getData(), mine->getData());
  EXPECT_EQ(got->getMethodIndex(), 1);
  EXPECT_EQ(got->getSmallSize(), 16);
  delete c;
  EXPECT_EQ(mine->getSharedData().use_count(), 3);  // the handed-out copy keeps its reference
  delete got;
  EXPECT_EQ(mine->getSharedData().use_count(), 2);
  delete mine;

  Ctx empty;
  EXPECT_EQ(NYXContext_getContextTemplate(empty, e()), nullptr);
  EXPECT_EQ(e.message(), "Context type mismatch: St10shared_ptrIN3nyx4data8TemplateEE was requested" +
                             suffix(0x51337370));
  // A null template is refused with putContextTemplate's code.
  NYXContext_putContextTemplate(empty, nullptr, e());
  EXPECT_EQ(e.code(), 0x4f651e44u);
}

TEST(NyxContextCapiTest, GetByIndex) {
  ExceptionVar e;
  Ctx c;
  // On a none Context only index 0 is accepted, creating a one-element array; index 1 fails.
  EXPECT_EQ(NYXContext_getByIndex(c, 1, e()), nullptr);
  EXPECT_EQ(e.message(), "Context has no index 1" + suffix(0x6ba98764));
  HContext first = NYXContext_getByIndex(c, 0, e());
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(NYXContext_isArray(c, e()));
  EXPECT_EQ(NYXContext_getLength(c, e()), 1u);

  Ctx arr;
  for (long v : {10L, 20L, 30L}) {
    Ctx item;
    NYXContext_putLong(item, v, e());
    NYXContext_pushBack(arr, item, true, e());
  }
  // Negative indices count from the end: in a 3-element array, -1 is 30 and -3 is 10.
  EXPECT_EQ(NYXContext_getLong(NYXContext_getByIndex(arr, -1, e()), e()), 30);
  EXPECT_EQ(NYXContext_getLong(NYXContext_getByIndex(arr, -3, e()), e()), 10);
  EXPECT_EQ(NYXContext_getByIndex(arr, 3, e()), nullptr);
  EXPECT_EQ(e.message(), "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)" +
                             suffix(0x6ba98764));
  // -4 maps to 3 - 4 = -1, which as an unsigned index is 18446744073709551615, so the bounds check
  // rejects it.
  EXPECT_EQ(NYXContext_getByIndex(arr, -4, e()), nullptr);
  EXPECT_EQ(e.message(),
            "vector::_M_range_check: __n (which is 18446744073709551615) >= this->size() (which "
            "is 3)" + suffix(0x6ba98764));
  Ctx map;
  NYXContext_getOrInsertByKey(map, "a", e());
  EXPECT_EQ(NYXContext_getByIndex(map, 2, e()), nullptr);
  EXPECT_EQ(e.message(), "no index: 2" + suffix(0x6ba98764));
}

TEST(NyxContextCapiTest, InsertContainsErase) {
  ExceptionVar e;
  Ctx c;
  // A none Context contains nothing without failing, but erase on it is an error.
  EXPECT_FALSE(NYXContext_contains(c, "k", e()));
  EXPECT_FALSE(e.failed());
  NYXContext_erase(c, "k", e());
  EXPECT_EQ(e.message(), "erase() is not valid for for the called Context" + suffix(0x0d744c41));
  NYXContext_getOrInsertByKey(c, "k", e());
  EXPECT_TRUE(NYXContext_contains(c, "k", e()));
  // Erasing an absent key from a map is not an error.
  NYXContext_erase(c, "absent", e());
  EXPECT_FALSE(e.failed());
  NYXContext_erase(c, "k", e());
  EXPECT_FALSE(NYXContext_contains(c, "k", e()));
  // A null key fails while building the std::string, and false is returned.
  EXPECT_FALSE(NYXContext_contains(c, nullptr, e()));
  EXPECT_EQ(e.message(), "basic_string::_M_construct null not valid" + suffix(0xcab1f006));

  Ctx arr;
  NYXContext_getByIndex(arr, 0, e());
  EXPECT_FALSE(NYXContext_contains(arr, "k", e()));
  EXPECT_EQ(e.message(), "contains() is not applicable for the called Context" + suffix(0xcab1f006));
  NYXContext_erase(arr, "k", e());
  EXPECT_EQ(e.message(), "erase() is not valid for the called Context" + suffix(0x0d744c41));
  // getOrInsertByKey does not turn an array or a scalar into a map; the two are refused with
  // different messages under one wrap code.
  EXPECT_EQ(NYXContext_getOrInsertByKey(arr, "k", e()), nullptr);
  EXPECT_EQ(e.message(), "no item: k" + suffix(0xcb1ec66f));
  Ctx scalar;
  NYXContext_putBool(scalar, true, e());
  EXPECT_EQ(NYXContext_getOrInsertByKey(scalar, "k", e()), nullptr);
  EXPECT_EQ(e.message(), "Context has no item k" + suffix(0xcb1ec66f));
}

TEST(NyxContextCapiTest, PushBackCopyAndMove) {
  ExceptionVar e;
  Ctx arr, item;
  NYXContext_putLong(NYXContext_getOrInsertByKey(item, "v", e()), 1, e());
  // true copies the item and leaves it in place; false moves it and leaves item none.
  NYXContext_pushBack(arr, item, true, e());
  EXPECT_TRUE(NYXContext_isObject(item, e()));
  NYXContext_pushBack(arr, item, false, e());
  EXPECT_TRUE(NYXContext_isNone(item, e()));
  EXPECT_EQ(json(arr), "[{\"v\":1},{\"v\":1}]");

  Ctx map;
  NYXContext_getOrInsertByKey(map, "a", e());
  // Maps and scalars both refuse push_back with the same wrap code.
  NYXContext_pushBack(map, item, true, e());
  EXPECT_EQ(e.message(), "push_back() is not applicable for the called Context" + suffix(0x6b8d124a));
  Ctx scalar;
  NYXContext_putDouble(scalar, 1.5, e());
  NYXContext_pushBack(scalar, item, false, e());
  EXPECT_EQ(e.code(), 0x6b8d124au);
}

TEST(NyxContextCapiTest, PushBackRefusesToMoveAnAncestorIntoItsTree) {
  ExceptionVar e;
  Ctx root;
  // inner is an empty array two levels under root, at a.list.
  HContext inner = NYXContext_getOrInsertByKey(NYXContext_getOrInsertByKey(root, "a", e()), "list", e());
  NYXContext_reserve(inner, 1, e());
  const std::string before = json(root);
  for (HContext target : {inner, root.h}) {
    // Moving root into itself or into one of its descendants would put a Context inside its own
    // tree, so both are refused and root stays exactly as before.
    NYXContext_pushBack(target, root, false, e());
    EXPECT_EQ(e.message(), "push_back() of an item that contains the called Context" + suffix(0x6b8d124a));
    EXPECT_EQ(json(root), before);
  }
  // A copy of an ancestor is fine.
  NYXContext_pushBack(inner, root, true, e());
  EXPECT_FALSE(e.failed());
  // The copy is of root as it stood, so the inserted element holds an empty list and the tree
  // stays finite.
  EXPECT_EQ(json(root), "{\"a\":{\"list\":[{\"a\":{\"list\":[]}}]}}");
}

TEST(NyxContextCapiTest, CopyWithinOneTree) {
  ExceptionVar e;
  Ctx root;
  HContext child = NYXContext_getOrInsertByKey(root, "c", e());
  NYXContext_putStr(NYXContext_getOrInsertByKey(child, "s", e()), "x", e());
  // Copying a Context onto itself leaves it unchanged.
  NYXContext_copy(root, root, e());
  EXPECT_EQ(json(root), "{\"c\":{\"s\":\"x\"}}");
  NYXContext_copy(root, child, e());  // map into its own child
  EXPECT_EQ(json(root), "{\"c\":{\"c\":{\"s\":\"x\"}}}");
  NYXContext_copy(NYXContext_getByKey(child, "c", e()), root, e());  // child into ancestor
  // The source lived inside the destination, yet the result is intact, so the source was read in
  // full before root was replaced.
  EXPECT_EQ(json(root), "{\"s\":\"x\"}");
  HContext clone = NYXContext_clone(root, e());
  EXPECT_TRUE(NYXContext_compare(clone, root, e()));
  NYXContext_destroy(clone, e());
}

TEST(NyxContextCapiTest, ReleaseFunctionsReleaseWithoutExceptionArgument) {
  ExceptionVar e;
  HContext ctx = NYXContext_create(e());
  // The weak_ptr watches the blob so the test can see destruction free it.
  auto bytes = std::make_shared<unsigned char>(5);
  const std::weak_ptr<unsigned char> watch = bytes;
  reinterpret_cast<Context*>(ctx)->operator[]("blob") = std::move(bytes);
  // Destruction runs even with a null exception slot, unlike putLong, which is skipped without
  // one.
  NYXContext_destroy(ctx, nullptr);
  EXPECT_TRUE(watch.expired());
  // Freed as well (the leak checker of a sanitized build watches it).
  Ctx c;
  NYXContext_deleteString(NYXContext_serializeToJson(c, e()), nullptr);
}

TEST(NyxContextCapiTest, DeepContexts) {
  // 200000 levels, far beyond the 512-level limit that serialization enforces.
  constexpr int kDepth = 200000;
  ExceptionVar e;
  for (bool arrays : {false, true}) {
    HContext root = NYXContext_create(e());
    HContext at = root;
    // With arrays set, odd levels are array elements at index 0 and even levels are map entries
    // under k, so both container kinds nest.
    for (int i = 0; i < kDepth; ++i)
      at = arrays && i % 2 ? NYXContext_getByIndex(at, 0, e()) : NYXContext_getOrInsertByKey(at, "k", e());
    NYXContext_putLong(at, 1, e());
    ASSERT_FALSE(e.failed()) << e.message();

    // Clone, compare and copy all succeed at this depth.
    HContext clone = NYXContext_clone(root, e());
    ASSERT_NE(clone, nullptr) << e.message();
    EXPECT_TRUE(NYXContext_compare(root, clone, e()));
    NYXContext_putLong(at, 2, e());
    EXPECT_FALSE(NYXContext_compare(root, clone, e()));
    NYXContext_copy(root, clone, e());
    EXPECT_TRUE(NYXContext_compare(clone, root, e()));

    // Serialization refuses nesting deeper than 512 levels; the inner assertion code 0x3e91c5a7
    // appears in the message while the exception carries the serializer's wrap code.
    EXPECT_EQ(NYXContext_serializeToJson(root, e()), nullptr);
    EXPECT_EQ(e.code(), 0x5470a78fu);
    EXPECT_EQ(e.message(),
              "Assertion failed (Context nests maps and arrays deeper than 512 levels), error code: 0x3e91c5a7." +
                  suffix(0x5470a78f));

    // A copy that fails deep down leaves the destination as it was and
    // frees what it had built.
    Ctx failing;
    failing.cpp() = 5L;
    // Replacing the deepest value with an Uncopyable makes any copy of root fail at the bottom of
    // the tree.
    reinterpret_cast<Context*>(at)->operator=(Uncopyable());
    NYXContext_copy(root, failing, e());
    EXPECT_EQ(e.message(), "no copies" + suffix(0x06e0b1ce));
    // The failed copy leaves failing holding 5, as before.
    EXPECT_EQ(NYXContext_getLong(failing, e()), 5);
    EXPECT_EQ(NYXContext_clone(root, e()), nullptr);
    EXPECT_EQ(e.message(), "no copies" + suffix(0xf52416f4));

    // Both handles came from create or clone and are released here at full depth without error.
    NYXContext_destroy(clone, e());
    EXPECT_FALSE(e.failed());
    NYXContext_destroy(root, e());
    EXPECT_FALSE(e.failed());
  }
}
