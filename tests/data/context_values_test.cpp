/*
 * Tests how Context stores and reads single values. The fourteen inline types, and raw pointers,
 * are stored without a node; strings, vectors, matrices, shared pointers and other library types
 * are boxed in a node identified by its type hash. get<T> and is<T> match only the exact stored
 * type and name the requested type through typeNameOf when they fail. retype_as converts between
 * numeric types, saturating out-of-range values and mapping NaN to zero. getContextValue and
 * getRetypedContextValue read a key with a default and never insert it.
 */
#include "data/context.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context_test_util.hpp"
#include "data/template.hpp"
#include "estimators/active_liveness_estimator.hpp"
#include "modules/recognition/resizable_template_index.hpp"
#include "modules/recognition/template_index_array.hpp"
#include "modules/recognition/template_index_node.hpp"
#include "sample/raw_sample.hpp"

using context_test::thrown;
using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using nyx::data::context::v2::getRetypedContextValue;
using nyx::data::context::v2::typeHashOf;
using nyx::data::context::v2::typeNameOf;

namespace {

// Moves a value into a fresh Context, so every test stores through the same assignment path.
template <class T>
Context holding(T value) {
  Context c;
  c = std::move(value);
  return c;
}

// Builds the thrown() string for a failed get<T>, where name is typeNameOf of the requested type.
std::string mismatch(const char* name) {
  return std::string("runtime_error|Context type mismatch: ") + name + " was requested";
}

// The message retype_as gives for any value that is not a number.
const std::string kBadConversion = "runtime_error|(retype_as): Bad conversion error!";

}  // namespace

TEST(ContextValues, TypeNames) {
  EXPECT_STREQ(typeNameOf<double>(), "d");
  EXPECT_STREQ(typeNameOf<long>(), "l");
  EXPECT_STREQ(typeNameOf<std::string>(), "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
  EXPECT_STREQ(typeNameOf<std::vector<int>>(), "St6vectorIiSaIiEE");
  EXPECT_STREQ(typeNameOf<std::shared_ptr<unsigned char>>(), "St10shared_ptrIhE");
  EXPECT_STREQ(typeNameOf<nyx::modules::ResizableTemplateIndex*>(),
               "PN3nyx7modules22ResizableTemplateIndexE");
  EXPECT_STREQ(typeNameOf<cv::Mat>(), "N2cv3MatE");
  EXPECT_STREQ(typeNameOf<char*>(), "Pc");
  // typeHashOf equals typeid's hash_code, so long and long long keep distinct hashes.
  EXPECT_EQ(typeHashOf<long>(), static_cast<std::uint64_t>(typeid(long).hash_code()));
  EXPECT_NE(typeHashOf<long>(), typeHashOf<long long>());
}

// Each of the fourteen inline types: stored without a node, read back exactly,
// recognised only as itself.
template <class T>
void checkInline(T value, const char* name) {
  SCOPED_TRACE(name);
  // Each inline type must have no node, read back through both get and getOwn, and copy equal. It
  // must fail as bool, or, for bool itself, must not pass as long.
  Context c = holding(value);
  EXPECT_TRUE(c.isInline());
  EXPECT_EQ(c.node(), nullptr);
  EXPECT_TRUE(c.is<T>());
  EXPECT_STREQ(typeNameOf<T>(), name);
  EXPECT_EQ(c.get<T>(), value);
  EXPECT_EQ(c.getOwn<T>(), value);
  if constexpr (!std::is_same<T, bool>::value) {
    EXPECT_FALSE(c.is<bool>());
    EXPECT_EQ(thrown([&] { c.get<bool>(); }), mismatch("b"));
  } else {
    EXPECT_FALSE(c.is<long>());
  }
  Context copy(c);
  EXPECT_TRUE(copy == c);
}

TEST(ContextValues, FourteenInlineTypes) {
  checkInline<bool>(true, "b");
  checkInline<char>('x', "c");
  checkInline<unsigned char>(200, "h");
  checkInline<short>(-300, "s");
  checkInline<unsigned short>(60000, "t");
  checkInline<int>(-7, "i");
  checkInline<unsigned int>(4000000000u, "j");
  checkInline<long>(-5000000000L, "l");
  checkInline<unsigned long>(18000000000000000000ul, "m");
  checkInline<long long>(-9LL, "x");
  checkInline<unsigned long long>(9ULL, "y");
  checkInline<float>(0.25f, "f");
  checkInline<double>(-1.5, "d");
  checkInline<std::nullptr_t>(nullptr, "Dn");
}

TEST(ContextValues, InlinePointers) {
  char buffer[4] = {};
  // A char* is stored as a pointer. get returns the same address, a copied pointer compares equal
  // by address, and retype_as refuses it.
  Context c = holding<char*>(buffer);
  EXPECT_TRUE(c.is<char*>());
  EXPECT_EQ(c.get<char*>(), buffer);

  auto* index = reinterpret_cast<nyx::modules::ResizableTemplateIndex*>(buffer);
  Context d;
  d = index;
  Context copy(d);
  EXPECT_EQ(copy.get<nyx::modules::ResizableTemplateIndex*>(), index);
  EXPECT_TRUE(copy == d);  // by address
  EXPECT_EQ(thrown([&] { d.retype_as<long>(); }), kBadConversion);
}

TEST(ContextValues, LongSevenAcrossReads) {
  Context c = holding(7L);
  EXPECT_EQ(c.get<long>(), 7L);
  EXPECT_EQ(thrown([&] { c.get<int>(); }), mismatch("i"));
  EXPECT_EQ(thrown([&] { c.get<double>(); }), mismatch("d"));
  EXPECT_EQ(thrown([&] { c.get<std::string>(); }),
            mismatch("NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
  // retype_as converts without touching the stored value, whereas get<int> on a long fails because
  // get needs the exact type.
  EXPECT_EQ(c.retype_as<double>(), 7.0);
  EXPECT_EQ(c.retype_as<long>(), 7L);
  EXPECT_EQ(c.get<long>(), 7L);  // unchanged

  Context i = holding(7);
  EXPECT_TRUE(i.is<int>());
  EXPECT_FALSE(i.is<long>());
  EXPECT_EQ(thrown([&] { i.get<long>(); }), mismatch("l"));
  EXPECT_EQ(i.retype_as<double>(), 7.0);
  EXPECT_EQ(i.retype_as<long>(), 7L);
}

TEST(ContextValues, RetypeAsTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Context value;
    long asLong;
    double asDouble;
  };
  // Double to long truncates toward zero (2.9 gives 2, -2.9 gives -2) and saturates at LONG_MAX
  // and LONG_MIN, including 2^63, one past LONG_MAX. Unsigned values wrap instead: ulong max gives
  // -1 and ull 2^63 gives LONG_MIN. char 0xFF reads as 255, and 2^53+1 becomes the double 2^53.
  const std::vector<Case> cases = {
      {"double 2.9", holding(2.9), 2, 2.9},
      {"double -2.9", holding(-2.9), -2, -2.9},
      {"double 1e300", holding(1e300), LONG_MAX, 1e300},
      {"double -1e300", holding(-1e300), LONG_MIN, -1e300},
      {"double 2^63", holding(9223372036854775808.0), LONG_MAX, 9223372036854775808.0},
      {"double -2^63", holding(-9223372036854775808.0), LONG_MIN, -9223372036854775808.0},
      {"double inf", holding(std::numeric_limits<double>::infinity()), LONG_MAX,
       std::numeric_limits<double>::infinity()},
      {"float 1e30", holding(1e30f), LONG_MAX, static_cast<double>(1e30f)},
      {"float -0.5", holding(-0.5f), 0, -0.5},
      {"ulong max", holding(std::numeric_limits<unsigned long>::max()), -1,
       18446744073709551615.0},
      {"ull 2^63", holding(9223372036854775808ULL), LONG_MIN, 9223372036854775808.0},
      {"char 0xFF", holding(static_cast<char>(0xFF)), 255, 255.0},
      {"uchar 200", holding(static_cast<unsigned char>(200)), 200, 200.0},
      {"short -3", holding(static_cast<short>(-3)), -3, -3.0},
      {"ushort 65535", holding(static_cast<unsigned short>(65535)), 65535, 65535.0},
      {"int -7", holding(-7), -7, -7.0},
      {"uint max", holding(4294967295u), 4294967295L, 4294967295.0},
      {"long long -9", holding(-9LL), -9, -9.0},
      {"long 2^53+1", holding((1L << 53) + 1), (1L << 53) + 1, 9007199254740992.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.retype_as<long>(), c.asLong) << c.name;
    EXPECT_EQ(c.value.retype_as<double>(), c.asDouble) << c.name;
  }
  // NaN gives 0 for integer targets, and other targets saturate to their own range: 3e9 gives
  // INT_MAX, -1.0 gives 0u and 1e300 gives float infinity.
  Context n = holding(nan);
  EXPECT_EQ(n.retype_as<long>(), 0L);
  EXPECT_TRUE(std::isnan(n.retype_as<double>()));
  Context nf = holding(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nf.retype_as<long>(), 0L);
  EXPECT_EQ(nf.retype_as<int>(), 0);
  EXPECT_EQ(holding(3e9).retype_as<int>(), INT_MAX);
  EXPECT_EQ(holding(-3e9).retype_as<int>(), INT_MIN);
  EXPECT_EQ(holding(-1.0).retype_as<unsigned int>(), 0u);
  EXPECT_EQ(holding(1e300).retype_as<float>(), std::numeric_limits<float>::infinity());
}

TEST(ContextValues, RetypeAsRejectsNonNumbers) {
  Context empty;
  Context text = holding(std::string("1"));
  Context map;
  map["a"] = 1L;
  char buffer[1];
  // An empty Context, a bool, nullptr, a pointer, a string that looks numeric and a map all raise
  // the bad-conversion error.
  const std::vector<Context> bad = {empty, holding(true), holding(nullptr),
                                    holding<char*>(buffer), text, map};
  for (const auto& c : bad) {
    EXPECT_EQ(thrown([&] { c.retype_as<long>(); }), kBadConversion);
    EXPECT_EQ(thrown([&] { c.retype_as<double>(); }), kBadConversion);
  }
}

TEST(ContextValues, GetContextValue) {
  Context empty;
  Context array;
  array.push_back(1L);
  Context scalar = holding(3.0);
  Context map;
  map["other"] = 1L;
  // When the key is missing, or the Context is not a map, both readers return the default, and the
  // map is not given the key.
  for (const Context* c : {&empty, &array, &scalar, &map}) {
    EXPECT_EQ(getContextValue<double>(*c, "iou_threshold", 0.5), 0.5);
    EXPECT_EQ(getRetypedContextValue<long>(*c, "iou_threshold", 9L), 9L);
  }
  EXPECT_EQ(map.size(), 1u);  // never inserts

  Context cfg;
  cfg["iou_threshold"] = 1L;
  cfg["name"] = std::string("blf");
  cfg["flag"] = true;
  cfg["count"] = 4;
  cfg["empty"];
  // A present key is read strictly: a long cannot be read as double or an int as long, while the
  // retyped reader turns 1 into 1.0. An empty child counts as present, so no default applies and
  // both readers throw.
  EXPECT_EQ(thrown([&] { getContextValue<double>(cfg, "iou_threshold", 0.5); }), mismatch("d"));
  EXPECT_EQ(getRetypedContextValue<double>(cfg, "iou_threshold", 0.5), 1.0);
  EXPECT_EQ(getContextValue<long>(cfg, "iou_threshold", 0L), 1L);
  EXPECT_EQ(getContextValue<std::string>(cfg, "name", "x"), "blf");
  EXPECT_EQ(getContextValue<bool>(cfg, "flag", false), true);
  EXPECT_EQ(getContextValue<int>(cfg, "count", 0), 4);
  EXPECT_EQ(thrown([&] { getContextValue<long>(cfg, "count", 0L); }), mismatch("l"));
  EXPECT_EQ(thrown([&] { getContextValue<double>(cfg, "empty", 0.5); }), mismatch("d"));
  EXPECT_EQ(thrown([&] { getRetypedContextValue<double>(cfg, "empty", 0.5); }), kBadConversion);
  EXPECT_EQ(thrown([&] { getRetypedContextValue<long>(cfg, "name", 0L); }), kBadConversion);
  EXPECT_EQ(cfg.size(), 5u);
}

TEST(ContextValues, AtNeverInserts) {
  Context empty;
  // at throws runtime_error on an empty Context and out_of_range on a missing map key; for a
  // present key it returns a writable reference.
  EXPECT_EQ(thrown([&] { empty.at("k"); }), "runtime_error|Context has no item k");
  Context map;
  map["a"] = 1L;
  EXPECT_EQ(thrown([&] { map.at("k"); }), "out_of_range|map::at");
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("a").get<long>(), 1L);
  map.at("a") = 2L;
  EXPECT_EQ(map["a"].get<long>(), 2L);
}

TEST(ContextValues, StringWrites) {
  Context c;
  c["child"] = 1L;
  // Assigning a string over a map replaces the map. get<std::string> returns a reference, so +=
  // changes the stored string.
  c = std::string("replaces the map");
  EXPECT_TRUE(c.is<std::string>());
  EXPECT_EQ(c.get<std::string>(), "replaces the map");
  c.get<std::string>() += "!";  // boxed reads are references
  EXPECT_EQ(c.get<std::string>(), "replaces the map!");

  c = "literal";
  EXPECT_EQ(c.get<std::string>(), "literal");
  const char* nullText = nullptr;
  // Assigning a null const char* throws from the std::string constructor and leaves the previous
  // string in place.
  EXPECT_EQ(thrown([&] { c = nullText; }),
            "logic_error|basic_string::_M_construct null not valid");
  EXPECT_EQ(c.get<std::string>(), "literal");

  Context s1 = holding(std::string("ab"));
  Context s2 = holding(std::string("ab"));
  Context s3 = holding(std::string("abc"));
  // Strings compare by content and never equal a long.
  EXPECT_TRUE(s1 == s2);
  EXPECT_FALSE(s1 == s3);
  EXPECT_FALSE(s1 == holding(1L));
}

TEST(ContextValues, VectorOfContextsBecomesArray) {
  std::vector<Context> elements(2);
  elements[0] = 1L;
  elements[1] = std::string("x");
  Context c;
  // Moving in a vector of Contexts makes an array of those elements.
  c = std::move(elements);
  EXPECT_TRUE(c.isArray());
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].get<std::string>(), "x");
}

TEST(ContextValues, MapOfContextsBecomesMapNode) {
  Context c;
  c = Context::MapType();
  EXPECT_TRUE(c.isMap());
  EXPECT_EQ(c.size(), 0u);
  Context::MapType entries;
  entries["b"] = 2L;
  entries["a"] = 1L;
  // A MapType becomes a map sorted by key, so "a" comes first although "b" was inserted first.
  c = std::move(entries);
  EXPECT_TRUE(c.isMap());
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.kvcbegin()->first, "a");
}

// The boxed value types: held in a node, recognised by their type hash,
// compared by value, by pointer, or never, as fits each type.
namespace {

// Whether a copy of the boxed value should compare equal to the original.
enum class Eq { Value, Never };

template <class T>
void checkBoxed(const T& value, const T& different, Eq eq) {
  SCOPED_TRACE(typeNameOf<T>());
  // A boxed value lives in a node whose typeHash matches typeHashOf<T> and that has no blob. get
  // and getOwn return the same stored object, and copying creates a new node.
  Context c = holding(value);
  ASSERT_TRUE(c.isNode());
  EXPECT_TRUE(c.is<T>());
  EXPECT_EQ(c.node()->typeHash(), typeHashOf<T>());
  EXPECT_EQ(c.node()->blob(), nullptr);
  EXPECT_FALSE(c.is<long>());
  EXPECT_FALSE(holding(1L).is<T>());
  EXPECT_EQ(thrown([&] { c.get<long>(); }), mismatch("l"));
  EXPECT_EQ(thrown([&] { holding(1L).get<T>(); }), mismatch(typeNameOf<T>()));
  EXPECT_EQ(thrown([&] { Context().get<T>(); }), mismatch(typeNameOf<T>()));
  EXPECT_EQ(&c.get<T>(), &c.getOwn<T>());
  EXPECT_EQ(thrown([&] { c.size(); }),
            "runtime_error|size() is not applicable for the scalar Context");
  Context copy(c);
  EXPECT_NE(copy.node(), c.node());
  // Value types compare by content, while Never types fail even when compared with themselves.
  if (eq == Eq::Value) {
    EXPECT_TRUE(copy == c);
    EXPECT_FALSE(holding(different) == c);
  } else {
    EXPECT_FALSE(copy == c);
    EXPECT_FALSE(c == c);
  }
  EXPECT_FALSE(c == holding(std::string("other")));
}

}  // namespace

TEST(ContextValues, BoxedTypes) {
  using Result = zorb::lumivex::ActiveLivenessEstimator::ActiveLivenessResult;
  using Futures = std::shared_ptr<std::future<Context>>;
  checkBoxed<std::string>("a", "b", Eq::Value);
  checkBoxed<std::vector<int>>({1, 2}, {1, 3}, Eq::Value);
  // The liveness result, RawSample, RotatedRect, Mat and Mat_ never compare equal; the other types
  // here compare with their own ==.
  checkBoxed<Result>(Result{1, 2, 0.5f}, Result{}, Eq::Never);
  checkBoxed<zorb::lumivex::RawSample>({}, {}, Eq::Never);
  checkBoxed<cv::RotatedRect>(cv::RotatedRect({1, 2}, {3, 4}, 5), {}, Eq::Never);
  auto bytes = std::shared_ptr<unsigned char>(new unsigned char[4], std::default_delete<unsigned char[]>());
  auto bytes2 = std::shared_ptr<unsigned char>(new unsigned char[4], std::default_delete<unsigned char[]>());
  // Two separately allocated byte arrays differ as pointers, so the pair still checks inequality.
  checkBoxed(bytes, bytes2, Eq::Value);
  checkBoxed(std::make_shared<nyx::data::Template>(), std::make_shared<nyx::data::Template>(),
             Eq::Value);
  checkBoxed<std::vector<std::vector<cv::Point_<float>>>>({{{1, 2}}}, {{{1, 3}}}, Eq::Value);
  checkBoxed<cv::Mat>(cv::Mat::eye(2, 2, CV_32F), cv::Mat(), Eq::Never);
  checkBoxed<std::tuple<int, int, double>>({1, 2, 0.5}, {1, 2, 0.25}, Eq::Value);
  checkBoxed<std::vector<std::vector<float>>>({{1.f}}, {{2.f}}, Eq::Value);
  checkBoxed<Futures>(std::make_shared<std::future<Context>>(),
                      std::make_shared<std::future<Context>>(), Eq::Value);
  checkBoxed(std::make_shared<Context>(), std::make_shared<Context>(), Eq::Value);
  checkBoxed<cv::Mat_<float>>(cv::Mat_<float>::eye(2, 2), cv::Mat_<float>(), Eq::Never);
  checkBoxed<cv::Point3_<float>>({1, 2, 3}, {1, 2, 4}, Eq::Value);
  checkBoxed<std::vector<std::vector<int>>>({{1}}, {{2}}, Eq::Value);
  checkBoxed(std::make_shared<nyx::modules::Node>(), std::make_shared<nyx::modules::Node>(),
             Eq::Value);
  checkBoxed<std::vector<float>>({1.f}, {2.f}, Eq::Value);
  checkBoxed<std::vector<unsigned char>>({1}, {2}, Eq::Value);
  checkBoxed(std::make_shared<nyx::modules::TemplateIndexArray>("1000_1", 0, false),
             std::make_shared<nyx::modules::TemplateIndexArray>("1000_1", 0, false), Eq::Value);
  checkBoxed<std::vector<std::vector<long>>>({{1, 2}}, {{2, 1}}, Eq::Value);
}

TEST(ContextValues, SharedPointersAreSharedByCopies) {
  auto tpl = std::make_shared<nyx::data::Template>();
  Context c;
  c["template"] = tpl;
  // Storing a shared_ptr adds one owner, a deep copy adds another, and destroying or releasing
  // drops them again: the count goes 2, 3, 2, 1.
  EXPECT_EQ(tpl.use_count(), 2);
  {
    Context copy(c);
    EXPECT_EQ(tpl.use_count(), 3);
    EXPECT_EQ(copy["template"].get<std::shared_ptr<nyx::data::Template>>(), tpl);
  }
  EXPECT_EQ(tpl.use_count(), 2);
  c.release();
  EXPECT_EQ(tpl.use_count(), 1);

  // Storing a scalar over a map destroys the whole subtree.
  Context tree;
  tree["a"]["b"].push_back(tpl);
  EXPECT_EQ(tpl.use_count(), 2);
  // Assigning a string over the tree drops the pointer held two levels down.
  tree = std::string("flat");
  EXPECT_EQ(tpl.use_count(), 1);
}

TEST(ContextValues, TypedPushBack) {
  Context c;
  // push_back on an empty Context makes an array that accepts typed values; the string literal is
  // stored as std::string.
  c.push_back(1.5);
  c.push_back(2L);
  c.push_back(false);
  c.push_back(std::string("s"));
  c.push_back("lit");
  c.push_back(std::make_shared<std::future<Context>>());
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].get<double>(), 1.5);
  EXPECT_EQ(c[1].get<long>(), 2L);
  EXPECT_FALSE(c[2].get<bool>());
  EXPECT_EQ(c[3].get<std::string>(), "s");
  EXPECT_EQ(c[4].get<std::string>(), "lit");
  EXPECT_TRUE(c[5].is<std::shared_ptr<std::future<Context>>>());
}
