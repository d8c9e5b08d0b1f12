/*
 * Tests the buffered recognition templates and the method table they are built from. The helpers
 * build a storage sized from the method type, fill one row with random bytes or floats, and then
 * save or load that row through in-memory streams. Each record is a begin label, then the large
 * feature block, then a small feature block if the method has one, then an end label. The tests
 * check these sizes byte for byte, the order of sink and source calls, and the point at which a
 * load stops. They also check the label and compatibility rules, the finite-float rule, casts, and
 * how the API entries pass errors back.
 */
#include "recognition/buffered_template.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/method_table.hpp"
#include "recognition/recognition_methods.hpp"
#include "support/memory_streams.hpp"
#include "utils/error.hpp"

using namespace zorb::lumivex;
using lumivex_test::MemorySink;
using lumivex_test::MemorySource;
using nyx::utils::rassert::Error;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Returns the thrown Error, or a zero-coded one if the call did not throw, so a missing throw
// fails the code check rather than the test harness; other exception types pass through uncaught.
template <class F>
Error errorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return Error(0u, "<no throw>");
}

// A storage for method M with a few rows per chunk.
template <class M>
std::unique_ptr<typename M::Storage> makeStorage() {
  // Twice the feature size, times the small feature size when there is one, so each chunk has room
  // for more than one row and a later load takes a new row of the same chunk.
  const std::uint32_t chunk = M::FEATURE_SIZE * (M::SMALL_FEATURE_SIZE ? M::SMALL_FEATURE_SIZE : 1) * 2;
  return std::make_unique<typename M::Storage>(chunk, M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE);
}

// A template of M whose rows hold random bytes (int4) or random floats.
template <class M>
std::unique_ptr<M> makeTemplate(typename M::Storage& storage, unsigned seed) {
  std::mt19937 gen(seed);
  // Taking a row before filling it means later loads into the same storage get the next row, which
  // is why a loaded template reports row 1.
  auto [row, chunk] = storage.allocate();
  auto fill = [&](std::uint8_t* p, std::size_t bytes) {
    // Int4 rows take any byte value; float rows get normally distributed values, so no non-finite
    // feature can appear and trip the load check.
    if (M::T::bitsize == 4) {
      for (std::size_t i = 0; i < bytes; ++i) p[i] = std::uint8_t(gen());
    } else {
      std::normal_distribution<float> d;
      for (std::size_t i = 0; i < bytes / 4; ++i) {
        const float f = d(gen);
        std::memcpy(p + 4 * i, &f, 4);
      }
    }
  };
  // The small row is found through the chunk's linked small-feature chunk at its offset plus the
  // row, not at the row itself.
  fill(chunk->rowData(row, M::FEATURE_SIZE), M::LARGE_ROW_BYTES);
  if (M::SMALL_FEATURE_SIZE)
    fill(chunk->small_feature_chunk->rowData(chunk->small_feature_offset + row, M::SMALL_FEATURE_SIZE),
         M::SMALL_ROW_BYTES);
  return std::make_unique<M>(chunk, row);
}

Bytes saved(const Template& t) {
  MemorySink sink;
  t.saveImpl(sink);
  return sink.bytes;
}

std::uint32_t labelAt(const Bytes& b, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

template <class M>
std::unique_ptr<M> load(const Bytes& bytes, typename M::Storage& storage, bool compat = false,
                        MemorySource* src = nullptr) {
  // The caller's source, when given, replaces the local one so the test can read its position and
  // call log after the load has returned or thrown.
  MemorySource local(bytes);
  MemorySource& source = src ? *src : local;
  nyx::utils::binaryio::HostLayout host;
  return std::unique_ptr<M>(M::load(host, source, storage, compat));
}

}  // namespace

// Every label and name must be unique across the 32 entries, and each lookup must return the table
// entry itself rather than a copy, compared by address.
TEST(MethodTableTest, TableHoldsThirtyTwoDistinctMethods) {
  std::set<std::uint32_t> ends, begins;
  std::set<std::string> impl_names, tool_names;
  for (const RecognitionMethodInfo& m : kRecognitionMethods) {
    ends.insert(m.end_label);
    begins.insert(m.begin_label);
    impl_names.insert(m.impl_name);
    tool_names.insert(m.tool_name);
    EXPECT_EQ(findMethodByImplName(m.impl_name), &m);
    EXPECT_EQ(findMethodByToolName(m.tool_name), &m);
    EXPECT_EQ(findMethodByEndLabel(m.end_label), &m);
    // For 32-bit float methods both scales are 1, and a method has no small features exactly when
    // its feature size is 128; every other method needs a small block.
    if (m.bitsize == 32) {
      EXPECT_EQ(m.feature_scale, 1u);
      EXPECT_EQ(m.small_feature_scale, 1u);
      EXPECT_EQ(m.small_feature_size == 0, m.feature_size == 128) << m.impl_name;
    } else {
      EXPECT_GT(m.small_feature_size, 0u);
    }
  }
  EXPECT_EQ(ends.size(), 32u);
  EXPECT_EQ(begins.size(), 32u);
  EXPECT_EQ(impl_names.size(), 32u);
  EXPECT_EQ(tool_names.size(), 32u);
  EXPECT_EQ(findMethodByToolName("10v300"), nullptr);
  EXPECT_EQ(findMethodByImplName("Method6"), nullptr);

  // the m-variants differ from their twins only in their labels
  for (const char* twin : {"method12v30", "method12v50", "method12v100", "method12v1000"}) {
    const auto* a = findMethodByImplName(twin);
    const auto* b = findMethodByImplName(std::string(twin) + "m");
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a->display_name, b->display_name);
    EXPECT_EQ(a->feature_scale, b->feature_scale);
    EXPECT_EQ(a->small_feature_size, b->small_feature_size);
    EXPECT_NE(a->end_label, b->end_label);
  }
  // the method10 labels are those of the method9 mask methods minus one
  const char* pairs[][2] = {{"method10v30", "method9v30mask"},
                            {"method10v100", "method9v300mask"},
                            {"method10v1000", "method9v1000mask"}};
  for (auto& p : pairs) {
    // This one-step offset is what lets method10 load method9 mask records under the compatibility
    // flag in a later test.
    EXPECT_EQ(findMethodByImplName(p[0])->begin_label + 1, findMethodByImplName(p[1])->begin_label);
    EXPECT_EQ(findMethodByImplName(p[0])->end_label + 1, findMethodByImplName(p[1])->end_label);
  }
}

TEST(MethodTableTest, TypesAgreeWithTheTable) {
  std::size_t i = 0;
  // The visitor walks the method types in table order, so the running index pairs each type with
  // its own row; the final count proves that no type was skipped.
  forEachRecognitionMethod([&](auto tag) {
    using M = typename decltype(tag)::type;
    const RecognitionMethodInfo& m = kRecognitionMethods[i++];
    EXPECT_EQ(M::END_LABEL, m.end_label);
    EXPECT_EQ(M::BEGIN_LABEL, m.begin_label);
    EXPECT_EQ(std::uint32_t(M::FEATURE_SCALE), m.feature_scale);
    EXPECT_EQ(std::uint32_t(M::SMALL_FEATURE_SCALE), m.small_feature_scale);
    EXPECT_EQ(M::RECORD_BYTES, m.recordBytes());
    EXPECT_STREQ(M::NAME, m.display_name);
  });
  EXPECT_EQ(i, 32u);
  struct Shape {
    const char* impl;
    std::uint64_t record;
  } shapes[] = {{"method6", 520},     {"method6v5", 4232},    {"method8v7", 536},
                {"method9v300", 280}, {"method12v50m", 288}, {"method11v1000", 296}};
  for (const Shape& s : shapes) EXPECT_EQ(findMethodByImplName(s.impl)->recordBytes(), s.record);
}

TEST(BufferedTemplateTest, Method9v300RecordLayout) {
  using M = methods::method9v300;
  auto storage = makeStorage<M>();
  auto t = makeTemplate<M>(*storage, 1);
  MemorySink sink;
  t->saveImpl(sink);
  const Bytes& b = sink.bytes;
  ASSERT_EQ(b.size(), 280u);
  // The begin label sits in the first 4 bytes and the end label in the last 4; the label bytes are
  // compared in file order.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0xAC, 0xDC, 0x79, 0xB5}));
  EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{0x79, 0xD1, 0x52, 0x8C}));
  EXPECT_EQ(0, std::memcmp(b.data() + 4, t->largeFeatures(), 256));
  EXPECT_EQ(0, std::memcmp(b.data() + 260, t->smallFeatures(), 16));
  // The record leaves the sink in exactly four writes: begin label, large block, small block, end
  // label.
  EXPECT_EQ(sink.calls, (std::vector<std::size_t>{4, 256, 16, 4}));
}

TEST(BufferedTemplateTest, FloatRecordLayouts) {
  using M6 = methods::method6;
  auto s6 = makeStorage<M6>();
  auto t6 = makeTemplate<M6>(*s6, 2);
  MemorySink sink;
  t6->saveImpl(sink);
  ASSERT_EQ(sink.bytes.size(), 520u);
  // A method with no small block writes three pieces: 4 + 512 + 4 = 520 bytes.
  EXPECT_EQ(sink.calls, (std::vector<std::size_t>{4, 512, 4}));
  EXPECT_EQ(labelAt(sink.bytes, 0), 0x01578e81u);
  EXPECT_EQ(labelAt(sink.bytes, 516), 0x7a654908u);

  using M65 = methods::method6v5;
  auto s65 = makeStorage<M65>();
  auto t65 = makeTemplate<M65>(*s65, 3);
  const Bytes b = saved(*t65);
  ASSERT_EQ(b.size(), 4232u);
  // For method6v5 the large block fills bytes 4 to 4099, the small block 4100 to 4227, and the end
  // label 4228 to 4231.
  EXPECT_EQ(0, std::memcmp(b.data() + 4, t65->largeFeatures(), 4096));
  EXPECT_EQ(0, std::memcmp(b.data() + 4100, t65->smallFeatures(), 128));
  EXPECT_EQ(labelAt(b, 4228), 0xf9f94b05u);
}

TEST(BufferedTemplateTest, SaveLoadSaveIsByteIdenticalForEveryMethod) {
  forEachRecognitionMethod([](auto tag) {
    using M = typename decltype(tag)::type;
    auto storage = makeStorage<M>();
    // Seeding with the end label gives every method different feature data.
    auto original = makeTemplate<M>(*storage, M::END_LABEL);
    const Bytes first = saved(*original);
    ASSERT_EQ(first.size(), M::RECORD_BYTES);
    MemorySource source(first);
    auto loaded = load<M>(first, *storage, false, &source);
    EXPECT_EQ(source.position, first.size());
    // Loading reads in the same pieces as saving writes: four reads with a small block, three
    // without.
    EXPECT_EQ(source.calls.size(), M::SMALL_FEATURE_SIZE ? 4u : 3u);
    EXPECT_EQ(saved(*loaded), first) << M::NAME;
    // The original already holds row 0 of the shared storage, so the loaded copy lands in row 1.
    EXPECT_EQ(loaded->row(), 1u);
    EXPECT_EQ(loaded->end_label_storage, M::END_LABEL);
  });
}

TEST(BufferedTemplateTest, Int4BytesLoadUnchangedIncludingMinusEight) {
  using M = methods::method9v300;
  // Filling with 0x88 puts -8 in every nibble; byte 4 becomes 0x3F, so feature 0 (low nibble F)
  // reads -1 and feature 1 (high nibble) reads 3, as the expectations show.
  Bytes record(280, 0x88);
  std::uint32_t begin = M::BEGIN_LABEL, end = M::END_LABEL;
  std::memcpy(record.data(), &begin, 4);
  std::memcpy(record.data() + 276, &end, 4);
  record[4] = 0x3F;
  auto storage = makeStorage<M>();
  auto t = load<M>(record, *storage);
  EXPECT_EQ(int4FeatureAt(t->largeFeatures(), 0), -1);
  EXPECT_EQ(int4FeatureAt(t->largeFeatures(), 1), 3);
  EXPECT_EQ(int4FeatureAt(t->largeFeatures(), 2), -8);
  // Resaving gives back the exact input bytes, so loading leaves int4 values as they are, -8
  // included.
  EXPECT_EQ(saved(*t), record);
}

TEST(BufferedTemplateTest, RecordOfAnotherMethodIsRefusedAfterFourBytes) {
  auto s30 = makeStorage<methods::method9v30>();
  const Bytes other = saved(*makeTemplate<methods::method9v30>(*s30, 4));
  auto storage = makeStorage<methods::method9v300>();
  MemorySource source(other);
  // The flag admits only a label one above the own one, so a method9v30 record is refused even
  // with it.
  const Error e = errorOf([&] { load<methods::method9v300>(other, *storage, true, &source); });
  EXPECT_EQ(e.code, 0x6b4b4115u);
  EXPECT_STREQ(e.what(),
               "Assertion 'hash == BEGIN_LABEL || hash == BEGIN_LABEL + (int)use_compatibility' "
               "failed (Error while loading template: template labels do not match. Make sure that "
               "the current `Recognizer` method is the same as the one used when saving the "
               "template.), error code: 0x6b4b4115.");
  // Only the begin label was read, and since no storage chunk exists afterwards, the refusal came
  // before any row was taken.
  EXPECT_EQ(source.position, 4u);
  EXPECT_EQ(storage->largeFeatureChunk(), nullptr);  // no row taken
}

TEST(BufferedTemplateTest, DamagedEndLabelIsRefusedAfterTheWholeRecord) {
  using M = methods::method9v300;
  auto storage = makeStorage<M>();
  Bytes record = saved(*makeTemplate<M>(*storage, 5));
  // Flipping one bit of the last byte damages only the end label, leaving the begin label and
  // features valid.
  record.back() ^= 0x01;
  const std::uint32_t used = storage->largeFeatureCount();
  MemorySource source(record);
  const Error e = errorOf([&] { load<M>(record, *storage, false, &source); });
  EXPECT_EQ(e.code, 0x3e16469bu);
  EXPECT_STREQ(e.what(),
               "Assertion 'hash == END_LABEL || hash == END_LABEL + (int)use_compatibility' failed "
               "(load template error: wrong end label ), error code: 0x3e16469b.");
  EXPECT_EQ(source.position, 280u);
  // The end label is checked after the whole record has been read into a new row, and that row
  // stays counted after the throw.
  EXPECT_EQ(storage->largeFeatureCount(), used + 1);
}

TEST(BufferedTemplateTest, ShortSourceEndsInALabelError) {
  using M = methods::method6;
  auto storage = makeStorage<M>();
  Bytes record = saved(*makeTemplate<M>(*storage, 6));
  // Losing two bytes leaves the end label incomplete, so the load fails on that label; an empty
  // source fails on the begin label.
  record.resize(record.size() - 2);  // end label cut short
  EXPECT_EQ(errorOf([&] { load<M>(record, *storage); }).code, 0x3e16469bu);
  EXPECT_EQ(errorOf([&] { load<M>(Bytes{}, *storage); }).code, 0x6b4b4115u);
}

TEST(BufferedTemplateTest, NonFiniteFloatFeaturesAreRefused) {
  using M = methods::method6v5;
  auto storage = makeStorage<M>();
  // Offsets 32 and 4224 hit a large float and the last small float, so both blocks are checked for
  // NaN and negative infinity.
  for (std::size_t offset : {std::size_t(4 + 4 * 7), std::size_t(4100 + 4 * 31)}) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
      Bytes record = saved(*makeTemplate<M>(*storage, 7));
      std::memcpy(record.data() + offset, &bad, 4);
      const Error e = errorOf([&] { load<M>(record, *storage); });
      EXPECT_EQ(e.code, 0x5b8e3f62u);
      EXPECT_STREQ(e.what(),
                   "Assertion 'std::isfinite(feature)' failed (load template error: non-finite "
                   "feature ), error code: 0x5b8e3f62.");
    }
  }
}

TEST(BufferedTemplateTest, CompatibilityFlagAdmitsLabelsPlusOne) {
  using M10 = methods::method10v30;
  using M9 = methods::method9v30mask;
  auto s9 = makeStorage<M9>();
  auto s10 = makeStorage<M10>();
  const Bytes rec9 = saved(*makeTemplate<M9>(*s9, 8));
  const Bytes rec10 = saved(*makeTemplate<M10>(*s10, 9));

  EXPECT_EQ(errorOf([&] { load<M10>(rec9, *s10, false); }).code, 0x6b4b4115u);
  // The method9 mask labels are the method10 labels plus one, so the flag admits them; the
  // template still becomes a method10 one.
  auto t = load<M10>(rec9, *s10, true);
  EXPECT_EQ(t->methodName(), "Method_10.30");
  EXPECT_EQ(t->end_label_storage, M10::END_LABEL);
  const Bytes resaved = saved(*t);
  EXPECT_EQ(labelAt(resaved, 0), 0x9ecd3ea7u);
  EXPECT_EQ(labelAt(resaved, 276), 0x062b574fu);
  // Resaving writes method10's own labels around the unchanged method9 features.
  EXPECT_TRUE(std::equal(resaved.begin() + 4, resaved.end() - 4, rec9.begin() + 4));
  EXPECT_NO_THROW(load<M10>(rec10, *s10, true));  // own records still load

  // the converse never holds
  EXPECT_EQ(errorOf([&] { load<M9>(rec10, *s9, true); }).code, 0x6b4b4115u);
  // a mixed record (own begin, partner's end) loads with the flag only
  Bytes mixed = rec10;
  std::memcpy(mixed.data() + 276, rec9.data() + 276, 4);
  EXPECT_EQ(errorOf([&] { load<M10>(mixed, *s10, false); }).code, 0x3e16469bu);
  EXPECT_NO_THROW(load<M10>(mixed, *s10, true));

  // same display name, different labels
  auto s12 = makeStorage<methods::method12v30>();
  auto s12m = makeStorage<methods::method12v30m>();
  const Bytes rec12 = saved(*makeTemplate<methods::method12v30>(*s12, 10));
  for (bool flag : {false, true})
    EXPECT_EQ(errorOf([&] { load<methods::method12v30m>(rec12, *s12m, flag); }).code, 0x6b4b4115u);
}

TEST(BufferedTemplateTest, CastTestsTheEndLabel) {
  using A = methods::method12v30;
  using B = methods::method12v30m;
  auto sb = makeStorage<B>();
  auto t = makeTemplate<B>(*sb, 11);
  Template& base = *t;
  // A cast passes only when the stored end label matches the target type's, so the m-twin, though
  // of the same layout, is refused.
  EXPECT_EQ(&B::cast(base), t.get());
  const Error e = errorOf([&] { A::cast(base); });
  EXPECT_EQ(e.code, 0x2b086de7u);
  EXPECT_STREQ(e.what(),
               "Assertion 'result->end_label_storage == END_LABEL' failed (cast error: got wrong "
               "template ), error code: 0x2b086de7.");
}

TEST(BufferedTemplateTest, ApiEntriesWriteNameAndRecordAndWrapErrors) {
  auto s6 = makeStorage<methods::method6>();
  auto t6 = makeTemplate<methods::method6>(*s6, 12);
  auto sm = makeStorage<methods::method9v1000mask>();
  auto tm = makeTemplate<methods::method9v1000mask>(*sm, 13);
  auto s12m = makeStorage<methods::method12v30m>();
  auto t12m = makeTemplate<methods::method12v30m>(*s12m, 14);

  // A stale pointer is placed in the out slot to show that success overwrites it with null; the
  // test keeps its own copy to free it.
  apiException* stale = new apiException(1, "stale");
  apiException* ex = stale;
  MemorySink name;
  t6->getMethodName(name, &ex);
  EXPECT_EQ(ex, nullptr);
  delete stale;
  EXPECT_EQ(std::string(name.bytes.begin(), name.bytes.end()), "Method_6");
  // The name goes to the sink in one 8-byte write, with no terminator.
  EXPECT_EQ(name.calls, std::vector<std::size_t>{8});
  for (auto* t : std::initializer_list<Template*>{tm.get(), t12m.get()}) {
    MemorySink sink;
    t->getMethodName(sink, &ex);
    EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), t->methodName());
  }
  EXPECT_EQ(tm->methodName(), "Method_9.1000mask");
  EXPECT_EQ(t12m->methodName(), "Method_12.30");

  MemorySink record;
  t6->save(record, &ex);
  EXPECT_EQ(ex, nullptr);
  EXPECT_EQ(record.bytes, saved(*t6));

  // A null out-exception slot is not reported through the slot; the entry throws directly.
  const Error e = errorOf([&] { t6->save(record, nullptr); });
  EXPECT_EQ(e.code, 0xf5c088dbu);
  EXPECT_STREQ(e.what(), "Assertion 'out_exception' failed, error code: 0xf5c088db.");

  // Each kind throws a different type, to check the three wrapping paths: Error keeps its code, a
  // standard exception gets one fixed code, and any other throw gets another with a generic
  // message.
  struct ThrowingSink : zorb::stl_wraps::WrapOStream {
    int kind = 0;
    void write(const char*, std::size_t) override {
      if (kind == 0) throw Error(0x12345678u, "Error 'sink', error code: 0x12345678.");
      if (kind == 1) throw std::runtime_error("disk full");
      throw 42;
    }
  } bad;
  t6->save(bad, &ex);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->code, 0x12345678u);
  // The wrapped message is the original text plus the wrap code and a version suffix.
  EXPECT_EQ(ex->message,
            "Error 'sink', error code: 0x12345678. wrap code: 0x31644799. sdk version: 3.26.0.");
  delete ex;
  bad.kind = 1;
  t6->getMethodName(bad, &ex);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->code, 0xf97e1f1bu);
  EXPECT_EQ(ex->message, "disk full wrap code: 0xf97e1f1b. sdk version: 3.26.0.");
  delete ex;
  bad.kind = 2;
  t6->save(bad, &ex);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->code, 0x31644799u);
  EXPECT_EQ(ex->message, "Error: '...' exception, wrap code: 0x31644799. sdk version: 3.26.0.");
  delete ex;
}

TEST(BufferedTemplateTest, ViewsOutliveStorageAndEachOther) {
  using M = methods::method7v3;
  std::unique_ptr<M> original, copy;
  Bytes expected;
  {
    auto storage = makeStorage<M>();
    original = makeTemplate<M>(*storage, 15);
    expected = saved(*original);
    // The clone shares the chunk and row instead of copying features.
    copy.reset(original->clone());
    EXPECT_EQ(copy->featureChunk(), original->featureChunk());
    EXPECT_EQ(copy->row(), original->row());
  }
  original.reset();
  // The chunk outlives both its storage and the original, so the clone still saves the same bytes.
  EXPECT_EQ(saved(*copy), expected);
}

TEST(BufferedTemplateTest, MissingSmallChunkFailsAfterLargeBlock) {
  using M = methods::method9v30;
  using Chunk = M::Chunk;
  // A chunk adopted on its own has no small-feature chunk linked, unlike the ones storage
  // allocates.
  M::ChunkPtr bare = M::ChunkPtr::adopt(Chunk::open(1024));
  M t(bare, 0);
  MemorySink sink;
  const Error e = errorOf([&] { t.saveImpl(sink); });
  EXPECT_EQ(e.code, 0xabec7f4bu);
  EXPECT_STREQ(e.what(), "Assertion 'chunk.small_feature_chunk' failed, error code: 0xabec7f4b.");
  // The begin label and large block (4 + 256 bytes) are written before the missing small chunk is
  // detected, so a failed save can leave a partial record in the sink.
  EXPECT_EQ(sink.bytes.size(), 260u);
}
