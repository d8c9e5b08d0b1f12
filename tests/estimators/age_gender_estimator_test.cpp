/*
 * Tests AgeGenderEstimator: the age class boundaries, the create() factory's coded failures on bad
 * paths and configs, and the pointer-based form of estimateAgeGender. That form stores results or
 * hands back an apiException, and it refuses a second call on the same object while one is
 * running. StubEstimator overrides the sample form with a fixed answer and can be made to fail or
 * to wait inside, so the wrapping and the concurrency guard are tested without a model. The last
 * test reaches the factories through LumivexService, whose errors carry its own wrap code.
 */
#include "estimators/age_gender_estimator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/lumivex_service.hpp"
#include "support/test_paths.hpp"
#include "support/error_capture.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using zorb::lumivex::AgeGenderEstimator;
using zorb::lumivex::apiException;
using zorb::lumivex::RawSample;

namespace {

// Answers a fixed record; optionally waits inside the estimate until let go,
// or fails with a coded error.
class StubEstimator : public AgeGenderEstimator {
 public:
  using AgeGenderEstimator::estimateAgeGender;
  // Fixed answer of 40.5 years, age class 2 and MALE. When block is set, it signals entered and
  // waits on the same mutex until block is cleared.
  AgeGender estimateAgeGender(const RawSample&) const override {
    std::unique_lock<std::mutex> lock(mutex);
    if (block) {
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !block; });
    }
    if (fail) throw NYX_ERROR("no landmarks", 0x229242c5);
    return {ageClass(40.5f), 40.5f, MALE};
  }
  // These are mutable because the override is const; the mutex guards block and entered between
  // the test thread and the estimating thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable bool block = false;
  mutable bool entered = false;
  bool fail = false;
};

std::string writeIni(const std::string& name, const std::string& body) {
  const std::string path = lumivex_test::makeTempDir() + "/" + name;
  std::ofstream(path) << "%YAML:1.0\n---\n" << body;
  return path;
}

}  // namespace

TEST(AgeGenderEstimatorTest, AgeClasses) {
  const struct {
    float years;
    std::int32_t age;
  } cases[] = {{17.99f, 0}, {18.f, 1}, {36.9f, 1}, {37.f, 2}, {54.99f, 2}, {55.f, 3}, {90.f, 3}, {NAN, 3}};
  for (const auto& c : cases) EXPECT_EQ(AgeGenderEstimator::ageClass(c.years), c.age) << c.years;
}

TEST(AgeGenderEstimatorTest, FactoryFailures) {
  EXPECT_EQ(messageOf([] { AgeGenderEstimator::create(nullptr); }),
            "Assertion 'ini_file != __null' failed (error creating AgeGenderEstimator: got NULL instead of the path "
            "to the configuration file ), error code: 0x91fac723.");
  // The factory needs a slash in the path, and an empty string fails the same way.
  EXPECT_EQ(messageOf([] { AgeGenderEstimator::create("age.xml"); }),
            "Assertion 'index >= 0' failed (no slash in the ini file path ), error code: 0x9a9b427f.");
  EXPECT_EQ(codeOf([] { AgeGenderEstimator::create(""); }), 0x9a9b427fu);
  const std::string missing = lumivex_test::makeTempDir() + "/no_such_dir/age.yml";
  EXPECT_EQ(messageOf([&] { AgeGenderEstimator::create(missing.c_str()); }),
            "Assertion 'file_storage.isOpened()' failed (error creating AgeGenderEstimator: ini file '" + missing +
                "' not opened. System error description: No such file or directory ), error code: 0xddb81683.");
  // A file that does not parse did not open: the parse error is the cause.
  const std::string broken = writeIni("age_broken.yml", "age_gender_impl_name: [\"the_one\"\n");
  EXPECT_EQ(messageOf([&] { AgeGenderEstimator::create(broken.c_str()); }),
            "Assertion 'file_storage.isOpened()' failed (error creating AgeGenderEstimator: ini file '" + broken +
                "' not opened. System error description: " + broken +
                "(3): Missing , between the elements ), error code: 0xddb81683.");
  // Name matching is case-sensitive, and a missing key and an unknown name give the same error.
  for (const char* body : {"age_gender_impl_name: The_one\n", "other: 1\n", "age_gender_impl_name: the_three\n"}) {
    const std::string ini = writeIni("age_wrong.yml", body);
    EXPECT_EQ(messageOf([&] { AgeGenderEstimator::create(ini.c_str()); }),
              "Error 'error creating AgeGenderEstimator: wrong age_gender_impl_name', error code: 0x2557cb75.")
        << body;
  }
}

TEST(AgeGenderEstimatorTest, InterfaceFormStoresOrReports) {
  StubEstimator estimator;
  RawSample sample;
  std::int32_t age = -1, gender = -1;
  float years = -1;
  // exception starts non-null so that a successful call is seen to reset it to null.
  apiException* exception = reinterpret_cast<apiException*>(&estimator);
  estimator.estimateAgeGender(&sample, &age, &gender, &years, &exception);
  EXPECT_EQ(exception, nullptr);
  EXPECT_EQ(age, 2);
  // MALE is reported as 1.
  EXPECT_EQ(gender, 1);
  EXPECT_EQ(years, 40.5f);

  estimator.fail = true;
  age = gender = -1;
  years = -1;
  // On failure the outputs are left as they were. The apiException is allocated for the caller to
  // delete, and its message adds the interface's wrap code.
  estimator.estimateAgeGender(&sample, &age, &gender, &years, &exception);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x229242c5u);
  EXPECT_EQ(exception->message,
            "Error 'no landmarks', error code: 0x229242c5. wrap code: 0xf598f521. sdk version: 3.26.0.");
  delete exception;
  EXPECT_EQ(age, -1);
  EXPECT_EQ(gender, -1);
  EXPECT_EQ(years, -1);

  // A handle that is not a sample.
  estimator.fail = false;
  // Passing the estimator where a sample is expected is caught and reported with its own code.
  estimator.estimateAgeGender(&estimator, &age, &gender, &years, &exception);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x6001ae69u);
  delete exception;

  // With nowhere to report, the error is thrown instead.
  EXPECT_EQ(messageOf([&] { estimator.estimateAgeGender(&sample, &age, &gender, &years, nullptr); }),
            "Assertion 'out_exception' failed, error code: 0xf5c088db.");
  // A later successful call clears exception again.
  estimator.estimateAgeGender(&sample, &age, &gender, &years, &exception);
  EXPECT_EQ(exception, nullptr);
}

TEST(AgeGenderEstimatorTest, SecondConcurrentCallReturnsAtOnce) {
  StubEstimator estimator;
  RawSample sample;
  estimator.block = true;
  std::int32_t age1 = -1, gender1 = -1;
  float years1 = -1;
  apiException* exception1 = nullptr;
  std::thread first([&] { estimator.estimateAgeGender(&sample, &age1, &gender1, &years1, &exception1); });
  {
    std::unique_lock<std::mutex> lock(estimator.mutex);
    // Waits until the first thread is inside the estimate, so the second call is sure to overlap
    // it.
    estimator.changed.wait(lock, [&] { return estimator.entered; });
  }
  std::int32_t age2 = -1, gender2 = -1;
  float years2 = -1;
  apiException* exception2 = nullptr;
  // The overlapping call returns at once with a coded error and leaves its outputs untouched,
  // instead of waiting for the first.
  estimator.estimateAgeGender(&sample, &age2, &gender2, &years2, &exception2);
  ASSERT_NE(exception2, nullptr);
  EXPECT_EQ(exception2->code, 0x36aedc74u);
  EXPECT_EQ(exception2->message,
            "Error 'Estimation can't be runned in two threads by the same AgeGenderEstimator object in the same "
            "time.', error code: 0x36aedc74. wrap code: 0xf598f521. sdk version: 3.26.0.");
  delete exception2;
  EXPECT_EQ(age2, -1);
  {
    std::lock_guard<std::mutex> lock(estimator.mutex);
    estimator.block = false;
  }
  // Clearing block lets the first call finish normally. The call after it succeeds, so the busy
  // state was released.
  estimator.changed.notify_all();
  first.join();
  EXPECT_EQ(exception1, nullptr);
  EXPECT_EQ(age1, 2);
  estimator.estimateAgeGender(&sample, &age2, &gender2, &years2, &exception2);
  EXPECT_EQ(exception2, nullptr);
  EXPECT_EQ(years2, 40.5f);
}

TEST(AgeGenderEstimatorTest, ServiceCreatesThroughTheFactories) {
  // Factory errors come back through the service with a wrap code for each estimator type.
  zorb::lumivex::LumivexService service("/tmp/conf", nullptr);
  apiException* exception = nullptr;
  EXPECT_EQ(service.createAgeGenderEstimator("age.xml", &exception), nullptr);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->message,
            "Assertion 'index >= 0' failed (no slash in the ini file path ), error code: 0x9a9b427f. wrap code: "
            "0x8ed54cc7. sdk version: 3.26.0.");
  delete exception;
  EXPECT_EQ(service.createEmotionsEstimator(nullptr, &exception), nullptr);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0xbfdf28a7u);
  EXPECT_NE(exception->message.find(" wrap code: 0x8b488828. sdk version: 3.26.0."), std::string::npos);
  delete exception;
}
