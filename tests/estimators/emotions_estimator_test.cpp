/*
 * Checks EmotionsEstimator's factory errors and the pointer-and-stream form of estimateEmotions.
 * StubEstimator overrides the per-sample overload so that it returns two fixed emotions or, when
 * fail is set, throws. The stream form writes each result as a 4-byte int32 id followed by a
 * 4-byte float confidence into StringStream, which keeps the bytes. On an error it returns 0,
 * writes nothing and stores a new apiException that the caller must delete.
 */
#include "estimators/emotions_estimator.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/test_paths.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using zorb::lumivex::apiException;
using zorb::lumivex::EmotionsEstimator;
using zorb::lumivex::RawSample;

namespace {

class StubEstimator : public EmotionsEstimator {
 public:
  using EmotionsEstimator::estimateEmotions;
  Emotions estimateEmotions(const RawSample&) const override {
    if (fail) throw NYX_ERROR("no landmarks", 0x229242c5);
    Emotions r{};
    r.count = 2;
    r.emotion[0] = HAPPY;
    r.confidence[0] = 0.75f;
    r.emotion[1] = SAD;
    r.confidence[1] = 0.25f;
    return r;
  }
  bool fail = false;
};

class StringStream : public zorb::stl_wraps::WrapOStream {
 public:
  void write(const char* data, std::size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

std::string writeIni(const std::string& name, const std::string& body) {
  const std::string path = lumivex_test::makeTempDir() + "/" + name;
  // Each ini gets a YAML header line and a document marker before the given body.
  std::ofstream(path) << "%YAML:1.0\n---\n" << body;
  return path;
}

}  // namespace

TEST(EmotionsEstimatorTest, FactoryFailures) {
  EXPECT_EQ(messageOf([] { EmotionsEstimator::create(nullptr); }),
            "Assertion 'ini_file != __null' failed (error creating EmotionsEstimator: got NULL instead of file path ), "
            "error code: 0xbfdf28a7.");
  EXPECT_EQ(codeOf([] { EmotionsEstimator::create("emotions.xml"); }), 0x9a9b427fu);
  const std::string missing = lumivex_test::makeTempDir() + "/no_such_dir/e.yml";
  EXPECT_EQ(messageOf([&] { EmotionsEstimator::create(missing.c_str()); }),
            "Assertion 'file_storage.isOpened()' failed (error creating EmotionsEstimator: ini file '" + missing +
                "' not opened. System error description: No such file or directory ), error code: 0x56e14ccd.");
  const std::string ini = writeIni("emotions_two.yml", "emotion_impl_name: the_two\n");
  EXPECT_EQ(messageOf([&] { EmotionsEstimator::create(ini.c_str()); }),
            "Error 'error creating EmotionsEstimator: wrong emotion_impl_name', error code: 0x85fedeb4.");
}

TEST(EmotionsEstimatorTest, InterfaceFormWritesPairs) {
  StubEstimator estimator;
  RawSample sample;
  StringStream stream;
  apiException* exception = nullptr;
  EXPECT_EQ(estimator.estimateEmotions(&sample, stream, &exception), 2);
  EXPECT_EQ(exception, nullptr);
  // Two pairs of 4 + 4 bytes.
  ASSERT_EQ(stream.bytes.size(), 16u);
  std::int32_t id = -1;
  float confidence = -1;
  std::memcpy(&id, stream.bytes.data(), 4);
  std::memcpy(&confidence, stream.bytes.data() + 4, 4);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(confidence, 0.75f);
  std::memcpy(&id, stream.bytes.data() + 8, 4);
  std::memcpy(&confidence, stream.bytes.data() + 12, 4);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(confidence, 0.25f);

  estimator.fail = true;
  stream.bytes.clear();
  // With fail set, the form returns 0 and reports the thrown code and text, extended with a wrap
  // code, through exception.
  EXPECT_EQ(estimator.estimateEmotions(&sample, stream, &exception), 0);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x229242c5u);
  EXPECT_EQ(exception->message,
            "Error 'no landmarks', error code: 0x229242c5. wrap code: 0x6e9b43c0. sdk version: 3.26.0.");
  delete exception;
  EXPECT_TRUE(stream.bytes.empty());
  // A null exception pointer is not used for reporting; the call throws its own assertion instead.
  EXPECT_EQ(messageOf([&] { estimator.estimateEmotions(&sample, stream, nullptr); }),
            "Assertion 'out_exception' failed, error code: 0xf5c088db.");
  estimator.fail = false;
  // A later success sets exception back to nullptr.
  EXPECT_EQ(estimator.estimateEmotions(&sample, stream, &exception), 2);
  EXPECT_EQ(exception, nullptr);
}
