/*
 * Tests the factory functions of the depth, IR and 2D liveness estimators, the config data-root
 * helper, and the argument checks each estimateLiveness wrapper applies. Test subclasses override
 * estimateLivenessImpl to record their inputs, return fixed verdicts, throw, or block on a
 * promise. Blocking holds a call open while a second thread makes an overlapping call. The
 * wrappers are expected to reject bad arguments before the Impl runs and to turn thrown errors
 * into heap-allocated apiException objects carrying a wrap code. They must also refuse overlapping
 * calls unless a depth estimator is marked as owned by a video worker. The caller deletes any
 * exception it receives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "estimators/config_data_root.hpp"
#include "estimators/depth_liveness_estimator.hpp"
#include "estimators/ir_liveness_estimator.hpp"
#include "estimators/liveness_2d_estimator.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::DepthFrame;
using zorb::lumivex::DepthLivenessEstimator;
using zorb::lumivex::IRLivenessEstimator;
using zorb::lumivex::Liveness2DEstimator;
using zorb::lumivex::RawSample;

namespace {

std::string writeIni(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  // Writes the OpenCV FileStorage YAML header followed by the body, so the factories read the file
  // as YAML.
  std::ofstream(path) << "%YAML:1.0\n---\n" << body;
  return path;
}

// Records how often the Impl ran, a clone of the depth matrix (the frame may view caller memory)
// and the depth unit, and always answers REAL.
class RecordingDepth : public DepthLivenessEstimator {
 public:
  explicit RecordingDepth(bool video_worker_owned = false) : DepthLivenessEstimator(video_worker_owned) {}
  std::int32_t estimateLivenessImpl(const apiObject*, const DepthFrame& frame) override {
    ++calls;
    depth = frame.depth.clone();
    unit = frame.depth_unit_in_millimeters;
    // While block is set, the call tells the test it has entered and then waits until the test
    // releases it, so a second call can overlap it.
    if (block) {
      entered.set_value();
      release.get_future().wait();
    }
    return zorb::lumivex::REAL;
  }
  int calls = 0;
  cv::Mat depth;
  float unit = 0;
  bool block = false;
  // Each promise can be set only once, so one object can block in one call only.
  std::promise<void> entered, release;
};

class RecordingIR : public IRLivenessEstimator {
 public:
  RecordingIR() : IRLivenessEstimator(false) {}
  std::int32_t estimateLivenessImpl(const apiObject*, const cv::Mat& ir) override {
    // Clones because ir may wrap the caller's buffer, which must not be needed after the call
    // returns.
    image = ir.clone();
    return zorb::lumivex::FAKE;
  }
  cv::Mat image;
};

class Scripted2D : public Liveness2DEstimator {
 public:
  std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject*) override {
    if (block) {
      entered.set_value();
      release.get_future().wait();
    }
    // The wrapper must pass this thrown code through as the exception code, as
    // FailuresLeaveVerdictZeroAndNeverWriteThroughNull checks.
    if (fail) throw NYX_ERROR("no model", 0x1234abcd);
    return {zorb::lumivex::REAL, 0.75f};
  }
  bool block = false, fail = false;
  std::promise<void> entered, release;
};

std::int32_t callDepth(DepthLivenessEstimator& e, int rows, int cols, const std::uint16_t* data, int stride,
                       apiException** exception) {
  RawSample sample;
  // Only the size, data, stride and exception vary; the 0.5f arrives as depth_unit_in_millimeters,
  // as StrideForms checks.
  return e.estimateLiveness(&sample, rows, cols, data, stride, 0, 0, 1, 1, 60, 45, 0.5f, exception);
}

}  // namespace

TEST(LivenessFactoryTest, CreationFailures) {
  const std::string dir = lumivex_test::makeTempDir();
  // The name differs from an accepted one only in letter case, and the 2D factory rejects it.
  const std::string two = writeIni(dir, "two.yml", "liveness_2d_impl_name: The_Two\n");
  const std::string one = writeIni(dir, "one.yml", "depth_liveness_impl_name: THE_ONE\n");
  const std::string empty = writeIni(dir, "empty.yml", "num_threads: 1\n");
  // Lower-case the_one passes the name check and then fails with a different code (0xc23a14bd)
  // than THE_ONE in one.yml.
  const std::string simple = writeIni(dir, "simple.yml", "depth_liveness_impl_name: the_one\nmin_face_depth: 1\n");
  const std::string ir_cnn = writeIni(dir, "ir.yml", "ir_liveness_impl_name: cnn\n");
  const std::string missing = dir + "/none.yml";
  const std::string no_such = "No such file or directory";
  // Does not parse: the parse error is the cause.
  const std::string broken = writeIni(dir, "broken.yml", "depth_liveness_impl_name: [\"the_one\"\n");
  // Each call must throw; codeOf reads the code, and messageOf runs the call a second time to read
  // the full text.
  const struct {
    std::function<void()> call;
    std::uint32_t code;
    std::string message;  // compared when not empty
  } cases[] = {
      {[] { DepthLivenessEstimator::create(nullptr, 0, nullptr, nullptr, false); }, 0xe2e45994,
       "Assertion 'ini_file != __null' failed (error creating DepthLivenessEstimator: got NULL instead of file path ), "
       "error code: 0xe2e45994."},
      {[] { IRLivenessEstimator::create(nullptr, 0, nullptr, nullptr, false); }, 0xbee0ee40, ""},
      {[] { Liveness2DEstimator::create(nullptr, 0, nullptr, nullptr); }, 0xb47faae6, ""},
      {[] { DepthLivenessEstimator::create("depth.ini", 0, nullptr, nullptr, false); }, 0x9a9b427f, ""},
      {[] { Liveness2DEstimator::create("liveness.ini", 0, nullptr, nullptr); }, 0x9a9b427f, ""},
      {[&] { DepthLivenessEstimator::create(missing.c_str(), 0, nullptr, nullptr, false); }, 0x0b974f35,
       "Assertion 'file_storage.isOpened()' failed (error creating DepthLivenessEstimator: ini file '" + missing +
           "' not opened. System error description: " + no_such + " ), error code: 0x0b974f35."},
      {[&] { DepthLivenessEstimator::create(broken.c_str(), 0, nullptr, nullptr, false); }, 0x0b974f35,
       "Assertion 'file_storage.isOpened()' failed (error creating DepthLivenessEstimator: ini file '" + broken +
           "' not opened. System error description: " + broken +
           "(3): Missing , between the elements ), error code: 0x0b974f35."},
      {[&] { IRLivenessEstimator::create(missing.c_str(), 0, nullptr, nullptr, false); }, 0x5c76ed07, ""},
      {[&] { Liveness2DEstimator::create(missing.c_str(), 0, nullptr, nullptr); }, 0x5c76ed07,
       "Assertion 'file_storage.isOpened()' failed (error creating Liveness2DEstimator: ini file '" + missing +
           "' not opened ), error code: 0x5c76ed07."},
      {[&] { Liveness2DEstimator::create(two.c_str(), 0, nullptr, nullptr); }, 0x10a0ad8b,
       "Error 'error creating Liveness2DEstimator: wrong liveness2d_impl_name', error code: 0x10a0ad8b."},
      {[&] { DepthLivenessEstimator::create(one.c_str(), 0, nullptr, nullptr, false); }, 0xbac9c89e, ""},
      {[&] { DepthLivenessEstimator::create(simple.c_str(), 0, nullptr, nullptr, false); }, 0xc23a14bd, ""},
      {[&] { IRLivenessEstimator::create(ir_cnn.c_str(), 0, nullptr, nullptr, false); }, 0x8c4f2a29, ""},
      {[&] { IRLivenessEstimator::create(empty.c_str(), 0, nullptr, nullptr, false); }, 0xe9d5151a,
       "Error 'error creating IRLivenessEstimator: wrong ir_liveness_impl_name', error code: 0xe9d5151a."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(c.call), c.code) << c.message;
    // An empty message means only the code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(c.call), c.message);
    }
  }
}

TEST(LivenessFactoryTest, DataRootIsTheDirectoryAndTwoLevelsUp) {
  // The ini file's directory followed by "../../", the form the quality factory test also shows in
  // its folder message.
  EXPECT_EQ(zorb::lumivex::configDataRoot("/opt/sdk/conf/facerec/liveness.ini"), "/opt/sdk/conf/facerec/../../");
  EXPECT_EQ(zorb::lumivex::configDataRoot("conf/a.ini"), "conf/../../");
  // A path without a slash is refused with the same code the factories give for the bare names
  // depth.ini and liveness.ini.
  EXPECT_EQ(messageOf([] { zorb::lumivex::configDataRoot("a.ini"); }),
            "Assertion 'index >= 0' failed (no slash in the ini file path ), error code: 0x9a9b427f.");
}

TEST(DepthLivenessTest, StrideForms) {
  // A 4 by 6 depth frame holding the values 100 to 123 in row order.
  std::vector<std::uint16_t> packed(24);
  for (int i = 0; i < 24; ++i) packed[i] = static_cast<std::uint16_t>(100 + i);
  RecordingDepth zero, twelve, odd;
  apiException* exception = nullptr;
  EXPECT_EQ(callDepth(zero, 4, 6, packed.data(), 0, &exception), zorb::lumivex::REAL);
  EXPECT_EQ(exception, nullptr);
  // A stride of 12 bytes equals 6 columns of 16 bits, so it reads the same matrix as stride 0
  // (packed), and the two records match.
  EXPECT_EQ(callDepth(twelve, 4, 6, packed.data(), 12, &exception), zorb::lumivex::REAL);
  ASSERT_EQ(zero.depth.size(), cv::Size(6, 4));
  EXPECT_EQ(cv::norm(zero.depth, twelve.depth, cv::NORM_INF), 0.0);
  // Element (3, 5) is index 3 * 6 + 5 = 23, so its value is 123.
  EXPECT_EQ(zero.depth.at<std::uint16_t>(3, 5), 123);
  EXPECT_EQ(zero.unit, 0.5f);

  // An odd byte stride, a negative stride and null data are each refused with the wrapper's code
  // before the Impl runs, so odd.calls stays 0.
  for (const int stride : {13, -12, 0}) {
    EXPECT_EQ(callDepth(odd, 4, 6, stride == 0 ? nullptr : packed.data(), stride, &exception), 0);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->code, 0x92633481u);
    EXPECT_NE(exception->message.find(" wrap code: 0x92633481. sdk version: 3.26.0."), std::string::npos);
    delete exception;
  }
  EXPECT_EQ(odd.calls, 0);
  // With one row the stride is not used.
  EXPECT_EQ(callDepth(odd, 1, 6, packed.data(), 13, &exception), zorb::lumivex::REAL);
  EXPECT_EQ(exception, nullptr);
  // No exception argument: refused to the caller, nothing estimated.
  EXPECT_EQ(codeOf([&] { callDepth(odd, 4, 6, packed.data(), 0, nullptr); }), 0xf5c088dbu);
  EXPECT_EQ(odd.calls, 1);
}

TEST(DepthLivenessTest, ConcurrentCallIsRefusedUnlessVideoWorkerOwned) {
  std::vector<std::uint16_t> packed(24, 7);
  for (const bool owned : {false, true}) {
    RecordingDepth estimator(owned);
    estimator.block = true;
    std::thread first([&] {
      apiException* exception = nullptr;
      EXPECT_EQ(callDepth(estimator, 4, 6, packed.data(), 0, &exception), zorb::lumivex::REAL);
      EXPECT_EQ(exception, nullptr);
    });
    // Waiting here makes sure the first call is inside the Impl before the second starts.
    estimator.entered.get_future().wait();
    // Cleared so that a second call reaching the Impl (the owned case) does not touch the promises
    // again.
    estimator.block = false;
    apiException* exception = nullptr;
    const std::int32_t verdict = callDepth(estimator, 4, 6, packed.data(), 0, &exception);
    if (owned) {
      EXPECT_EQ(verdict, zorb::lumivex::REAL);
      EXPECT_EQ(exception, nullptr);
    } else {
      // When not owned, the overlapping call is refused with verdict 0 and its own code under the
      // depth wrap code.
      EXPECT_EQ(verdict, 0);
      ASSERT_NE(exception, nullptr);
      EXPECT_EQ(exception->code, 0xff90fe57u);
      EXPECT_EQ(exception->message,
                "Error 'Estimation can't be runned in two threads by the same DepthLivenessEstimator object in the "
                "same time.', error code: 0xff90fe57. wrap code: 0x92633481. sdk version: 3.26.0.");
      delete exception;
    }
    estimator.release.set_value();
    first.join();
    // After the first call finishes, the object accepts calls again, so the busy state does not
    // outlive a call.
    EXPECT_EQ(callDepth(estimator, 4, 6, packed.data(), 0, &exception), zorb::lumivex::REAL);
    EXPECT_EQ(exception, nullptr);
  }
}

TEST(IRLivenessTest, ReadsOnlyTheLuminanceRows) {
  // Exactly rows x cols bytes: the chroma rows of an NV21 frame are absent.
  std::unique_ptr<unsigned char[]> frame(new unsigned char[24]);
  for (int i = 0; i < 24; ++i) frame[i] = static_cast<unsigned char>(i * 3);
  RecordingIR estimator;
  RawSample sample;
  apiException* exception = nullptr;
  // Only rows times cols bytes are read, as one CV_8UC1 plane equal to the buffer.
  EXPECT_EQ(estimator.estimateLiveness(&sample, 4, 6, frame.get(), 0, &exception), zorb::lumivex::FAKE);
  EXPECT_EQ(exception, nullptr);
  ASSERT_EQ(estimator.image.type(), CV_8UC1);
  ASSERT_EQ(estimator.image.size(), cv::Size(6, 4));
  EXPECT_EQ(std::memcmp(estimator.image.data, frame.get(), 24), 0);

  const struct {
    int rows, cols;
    bool data;
    std::uint32_t code;
  } failures[] = {{5, 6, true, 0xb9b5feb2}, {4, 5, true, 0xce4a4379}, {0, 6, true, 0xaaa08ac2},
                  {4, 6, false, 0xdacf2a5b}};
  for (const auto& f : failures) {
    EXPECT_EQ(estimator.estimateLiveness(&sample, f.rows, f.cols, f.data ? frame.get() : nullptr, 0, &exception), 0);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->code, f.code);
    // Every failure message names the wrapper method.
    EXPECT_NE(exception->message.find("IRLivenessEstimator::estimateLiveness"), std::string::npos);
    delete exception;
  }
}

TEST(Liveness2DTest, ConcurrentCallFailsAndTheNextWorks) {
  Scripted2D estimator;
  estimator.block = true;
  RawSample sample;
  std::thread first([&] {
    std::int32_t verdict = -1;
    float score = -1;
    apiException* exception = nullptr;
    estimator.estimateLiveness(&sample, &verdict, &score, &exception);
    EXPECT_EQ(exception, nullptr);
    EXPECT_EQ(verdict, zorb::lumivex::REAL);
  });
  estimator.entered.get_future().wait();
  // Cleared so the refused second call could not block even if it reached the Impl.
  estimator.block = false;
  std::int32_t verdict = 9;
  float score = -1;
  apiException* exception = nullptr;
  estimator.estimateLiveness(&sample, &verdict, &score, &exception);
  // A refused call sets the verdict to 0 and leaves the score untouched.
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(score, -1);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0xdd858affu);
  EXPECT_EQ(exception->message,
            "Error 'Estimation can't be runned in two threads by the same Liveness2DEstimator object in the same "
            "time.', error code: 0xdd858aff. wrap code: 0xb9d3bf4c. sdk version: 3.26.0.");
  delete exception;
  estimator.release.set_value();
  first.join();
  // Once the first call ends, a new call works and returns the Impl's pair.
  estimator.estimateLiveness(&sample, &verdict, &score, &exception);
  EXPECT_EQ(exception, nullptr);
  EXPECT_EQ(verdict, zorb::lumivex::REAL);
  EXPECT_EQ(score, 0.75f);
}

TEST(Liveness2DTest, FailuresLeaveVerdictZeroAndNeverWriteThroughNull) {
  Scripted2D estimator;
  estimator.fail = true;
  RawSample sample;
  std::int32_t verdict = 9;
  float score = -1;
  apiException* exception = nullptr;
  // An error thrown by the Impl clears the verdict, leaves the score and keeps the thrown code.
  estimator.estimateLiveness(&sample, &verdict, &score, &exception);
  EXPECT_EQ(verdict, 0);
  EXPECT_EQ(score, -1);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x1234abcdu);
  delete exception;

  estimator.fail = false;
  // A null verdict pointer is refused with its own code; nothing is written through it.
  estimator.estimateLiveness(&sample, nullptr, &score, &exception);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x7a31c0d5u);
  delete exception;
  verdict = 9;
  // A null score pointer is refused too, but the verdict is still set to 0.
  estimator.estimateLiveness(&sample, &verdict, nullptr, &exception);
  EXPECT_EQ(verdict, 0);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x1e64b2f8u);
  delete exception;
  // The verdict is cleared even when the exception argument is refused.
  verdict = 9;
  EXPECT_EQ(codeOf([&] { estimator.estimateLiveness(&sample, &verdict, &score, nullptr); }), 0xf5c088dbu);
  EXPECT_EQ(verdict, 0);
}
