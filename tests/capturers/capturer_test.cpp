/*
 * Tests the Capturer base class and the capturer factory by driving a scripted subclass whose
 * overridden hooks sleep, record or refuse on demand. Each public call (capture, manualCapture,
 * getType, setParameter, resetHistory) checks its arguments, runs the hook and reports failure
 * through an apiException out-parameter; the tests pin the order of those checks by the codes they
 * yield. A second thread shows the busy guard that refuses overlapping calls on one object. The
 * factory tests write small YAML ini files to a temporary directory and check path handling, parse
 * errors and cascade nesting, and CascadeCapturer is checked both built from files and from
 * scripted sub-capturers.
 */
#include "capturers/capturer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capturers/cascade_capturer.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::apiObject;
using zorb::lumivex::Capturer;
using zorb::lumivex::CascadeCapturer;
using zorb::lumivex::RawImageArgs;
using zorb::lumivex::RawSample;

namespace {

// Owns what an operation leaves through out_exception.
struct Exc {
  // Owns the exception an operation left behind; deleted when the holder goes out of scope.
  apiException* e = nullptr;
  ~Exc() { delete e; }
  // Drops any earlier exception and hands out the empty slot, so passing e() to an operation
  // leaves only that operation's outcome and code() reads 0 after a success.
  apiException** operator()() {
    delete e;
    e = nullptr;
    return &e;
  }
  std::uint32_t code() const { return e ? e->code : 0; }
};

// The samples one capture hands over.
struct Received {
  int calls = 0;
  bool null_array = false;
  std::vector<std::unique_ptr<apiObject>> samples;
  // Matches the element-array callback: each element is taken into a unique_ptr, so Received owns
  // and frees them, and null_array records whether an empty result came as a null array.
  static void assign(void* self, void** elements, std::uint32_t count) {
    auto* r = static_cast<Received*>(self);
    ++r->calls;
    r->null_array = elements == nullptr;
    for (std::uint32_t i = 0; i < count; ++i) r->samples.emplace_back(static_cast<apiObject*>(elements[i]));
  }
};

// Builds a sample from eye points (140,100) and (180,100) with a 120 x 120 rectangle centred at
// (160,100); the 3 passed here is the id the first test reads back.
RawSample eyesSample(const imaget::ImagePtr& image) {
  bool too_small = false;
  return RawSample(image, nyx::fitter::keyPointsFromTwoPoints({140, 100}, {180, 100}),
                   cv::RotatedRect({160, 100}, {120, 120}, 0), 3, 0, too_small, {}, 0, 0, 0, 1.0f, 0.0f);
}

// A test capturer: captureImpl blocks while `hold` is set and returns one
// sample; parameters are recorded or refused by name.
class ScriptedCapturer : public Capturer {
 public:
  // m and cv carry the hold/entered handshake between the test thread and a capture running on
  // another thread; every flag below is read and written under m.
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool entered = false;
  int type = 0;
  bool give_image = true;
  std::string refuse;
  std::vector<std::pair<std::string, double>> parameters;
  int resets = 0;

  // Clears hold under the lock and wakes a captureImpl waiting on it.
  void release() {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
  }
  // Blocks until captureImpl has started, so the caller knows that capture is in progress and
  // holds the busy guard.
  void waitEntered() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return entered; });
  }

  void resetHistoryImpl() override { ++resets; }
  // Signals entered, then waits while hold is set; with give_image false it returns an empty
  // vector, which reaches the receiver as a null array.
  std::vector<RawSample> captureImpl(const imaget::ImagePtr& image) override {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (!give_image) return {};
    return {eyesSample(image)};
  }
  RawSample manualCaptureEyesImpl(const imaget::ImagePtr& image, cv::Point2f, cv::Point2f) override {
    return give_image ? eyesSample(image) : RawSample();
  }
  RawSample manualCapturePointsImpl(const imaget::ImagePtr& image, const std::vector<cv::Point3f>&) override {
    return give_image ? eyesSample(image) : RawSample();
  }
  std::int32_t getTypeImpl() override { return type; }
  // Throws for the one refused name with code 0x12345678, which the cascade test expects to come
  // back unchanged; any other name is recorded in order.
  void setParameterImpl(const std::string& name, double value) override {
    if (name == refuse) throw NYX_ERROR("refused " << name, 0x12345678);
    parameters.emplace_back(name, value);
  }
};

struct Image {
  // A 320 x 240 three-channel image filled with 90: 230400 bytes.
  std::vector<unsigned char> pixels = std::vector<unsigned char>(320 * 240 * 3, 90);
  RawImageArgs args() const { return {pixels.data(), 320, 240, 2, false, -1, -1, -1, -1}; }
};

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
  // The temporary ofstream flushes and closes at the end of the statement, so the file is complete
  // before its path is returned.
  std::ofstream(dir + "/" + name) << text;
  return dir + "/" + name;
}

}  // namespace

TEST(CapturerTest, CaptureHandsEverySampleOverInOneCall) {
  ScriptedCapturer c;
  Image img;
  Exc e;
  Received got;
  // One capture delivers all its samples in one assign call; the sample's id of 3 comes from
  // eyesSample.
  c.capture(img.args(), &got, &Received::assign, e());
  ASSERT_EQ(e.e, nullptr) << e.e->message;
  EXPECT_EQ(got.calls, 1);
  ASSERT_EQ(got.samples.size(), 1u);
  EXPECT_EQ(dynamic_cast<RawSample&>(*got.samples[0]).id(), 3);

  // An empty result still calls assign once, with a null array and a count of zero.
  c.give_image = false;
  Received none;
  c.capture(img.args(), &none, &Received::assign, e());
  EXPECT_EQ(none.calls, 1);
  EXPECT_TRUE(none.null_array);

  // Receivers are checked after the capture ran.
  c.give_image = true;
  // The capture runs first; only then is a null receiver refused, and a null assign function after
  // it with its own code, without calling anything.
  c.capture(img.args(), nullptr, &Received::assign, e());
  EXPECT_EQ(e.code(), 0xffaf47b3u);
  Received unused;
  c.capture(img.args(), &unused, nullptr, e());
  EXPECT_EQ(e.code(), 0x90870725u);
  EXPECT_EQ(unused.calls, 0);
}

TEST(CapturerTest, NullExceptionArgumentDoesNothing) {
  ScriptedCapturer c;
  Image img;
  Received got;
  // With no exception slot every call returns at once: no assign call, null sample, type -1, and
  // the hooks for parameters and reset never run.
  c.capture(img.args(), &got, &Received::assign, nullptr);
  EXPECT_EQ(got.calls, 0);
  EXPECT_EQ(c.manualCapture(img.args(), 1, 2, 3, 4, nullptr), nullptr);
  EXPECT_EQ(c.getType(nullptr), -1);
  c.setParameter("a", 1, nullptr);
  c.resetHistory(nullptr);
  EXPECT_TRUE(c.parameters.empty());
  EXPECT_EQ(c.resets, 0);
}

TEST(CapturerTest, PointsCountAndPointerChecksComeInTheirOrder) {
  ScriptedCapturer c;
  Image img;
  Exc e;
  const float points[6] = {140, 100, 0, 180, 100, 0};
  // Cases run in order; the comments give which check wins when several arguments are bad at once.
  const struct {
    int count;
    const float* points;
    bool encoded;
    bool valid_image;
    std::uint32_t code;
  } cases[] = {
      {0, points, false, true, 0x6786bebc},
      {0, points, false, false, 0xce4a4379},  // the image is converted first
      {0, points, true, false, 0xdcf22db2},   // the count first, nothing decoded
      {-3, points, true, true, 0xdcf22db2},
      {2, nullptr, false, true, 0x5b2e94c1},
      {2, nullptr, true, false, 0x5b2e94c1},
  };
  const unsigned char garbage[4] = {1, 2, 3, 4};
  for (const auto& k : cases) {
    RawImageArgs args = img.args();
    if (!k.valid_image) {
      // Format 3 with width 5 is an image the conversion refuses, so conversion must fail before
      // the count is checked.
      args.format = 3;  // NV21 with an odd width
      args.image_width = 5;
    }
    // The encoded path gets four arbitrary bytes that are never decoded when the count is already
    // refused.
    apiObject* made = k.encoded ? c.manualCapture(garbage, 4, k.points, k.count, e())
                                : c.manualCapture(args, k.points, k.count, e());
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(e.code(), k.code) << k.count << " " << k.encoded << " " << (e.e ? e.e->message : "");
  }
  // A count of -1 is not refused by the count check but fails building a vector of that size,
  // wrapped with the same wrap code as the assertion below.
  c.manualCapture(img.args(), points, -1, e());
  EXPECT_EQ(e.e->message,
            "cannot create std::vector larger than max_size() wrap code: 0x4e69451b. sdk version: 3.26.0.");
  c.manualCapture(img.args(), points, 0, e());
  EXPECT_EQ(e.e->message,
            "Assertion 'points_count > 0' failed (Capturer::manualCapture: got wrong points count ), error code: "
            "0x6786bebc. wrap code: 0x4e69451b. sdk version: 3.26.0.");
}

TEST(CapturerTest, GetTypeRefusesTypesOutsideTheThree) {
  ScriptedCapturer c;
  Exc e;
  // Types inside the allowed range pass through; 3 is refused with -1 and an exception.
  c.type = 2;
  EXPECT_EQ(c.getType(e()), 2);
  c.type = 3;
  EXPECT_EQ(c.getType(e()), -1);
  EXPECT_EQ(e.code(), 0x9d5d883fu);
  // A null parameter name is refused before reaching setParameterImpl.
  c.setParameter(nullptr, 1, e());
  EXPECT_EQ(e.code(), 0x145e0734u);
}

TEST(CapturerTest, BusyGuardRefusesOverlappingCallsAndIsClearedByItsOwner) {
  ScriptedCapturer c;
  Image img;
  c.hold = true;
  Exc first_e;
  Received first;
  // The first capture runs on another thread and parks inside captureImpl while hold is set.
  std::thread t([&] { c.capture(img.args(), &first, &Received::assign, first_e()); });
  c.waitEntered();

  Exc e;
  Received second;
  // A second capture while the first is running is refused with the busy code and never reaches
  // assign.
  c.capture(img.args(), &second, &Received::assign, e());
  EXPECT_EQ(e.code(), 0xb0d7dc14u);
  EXPECT_EQ(e.e->message,
            "Error 'Capture can't be runned in two threads by the same capturer object in the same time.', error "
            "code: 0xb0d7dc14. wrap code: 0x0079b9e5. sdk version: 3.26.0.");
  // setParameter and resetHistory share the same busy guard as capture.
  c.setParameter("min_size", 40, e());
  EXPECT_EQ(e.code(), 0xb0d7dc14u);
  c.resetHistory(e());
  EXPECT_EQ(e.code(), 0xb0d7dc14u);
  EXPECT_EQ(c.getType(e()), 0);  // not guarded

  // Releasing lets the first capture finish with its one sample; join guarantees it has returned
  // before the checks.
  c.release();
  t.join();
  EXPECT_EQ(first_e.e, nullptr);
  EXPECT_EQ(first.samples.size(), 1u);
  EXPECT_EQ(second.calls, 0);
  // Once the owning call returned the guard is cleared, so the same call now succeeds and is
  // recorded once.
  c.setParameter("min_size", 40, e());
  EXPECT_EQ(e.e, nullptr);
  ASSERT_EQ(c.parameters.size(), 1u);
}

// Each bad input must fail with its own code, checked in the order of the cases: null path, a name
// with no directory, a negative override count, an unknown or absent implementation name, then a
// missing file.
TEST(CapturerFactoryTest, ChecksInTheirOrder) {
  const std::string dir = lumivex_test::makeTempDir();
  const std::string manual = writeFile(dir, "manual.ini",
                                       "%YAML:1.0\ncapturer_impl_name: \"manual_capturer\"\nDONOTHING: 1\n");
  const std::string wrong_case =
      writeFile(dir, "wrong.ini", "%YAML:1.0\ncapturer_impl_name: \"Manual_capturer\"\nDONOTHING: 1\n");
  const std::string unnamed = writeFile(dir, "unnamed.ini", "%YAML:1.0\nDONOTHING: 1\n");
  const std::string missing = dir + "/missing.ini";
  const char* key = "DONOTHING";
  const double one = 1;
  const struct {
    const char* path;
    int count;
    std::uint32_t code;
  } cases[] = {
      {nullptr, 0, 0x9281c888},          {"face.ini", 0, 0x9a9b427f},
      {wrong_case.c_str(), -1, 0x83bb2e68}, {wrong_case.c_str(), 0, 0xe69124c7},
      {unnamed.c_str(), 0, 0xe69124c7},   {missing.c_str(), 0, 0x6b1ae8c5},
  };
  for (const auto& k : cases)
    EXPECT_EQ(lumivex_test::codeOf([&] { Capturer::createCapturer(k.path, k.count, &key, &one); }), k.code)
        << (k.path ? k.path : "null");
  // A file that cannot be opened reports the path and the system error text in the message.
  EXPECT_EQ(lumivex_test::messageOf([&] { Capturer::createCapturer(missing.c_str(), 0, nullptr, nullptr); }),
            "Assertion 'file_storage.isOpened()' failed (error creating Capturer: ini file '" + missing +
                "' not opened. System error description: No such file or directory ), error code: 0x6b1ae8c5.");
  // The lowercase manual capturer with no overrides is accepted; the same content with a capital
  // letter was refused above.
  EXPECT_NE(Capturer::createCapturer(manual.c_str(), 0, nullptr, nullptr), nullptr);

  // A file that does not parse did not open: the factory's code, with the
  // parse error as the cause.
  const std::string broken = writeFile(dir, "broken.ini", "%YAML:1.0\ncapturer_impl_name: [\"manual_capturer\"\n");
  const std::string head = "Assertion 'file_storage.isOpened()' failed (error creating Capturer: ini file '" + broken +
                           "' not opened. System error description: ";
  const std::string message =
      lumivex_test::messageOf([&] { Capturer::createCapturer(broken.c_str(), 0, nullptr, nullptr); });
  EXPECT_EQ(lumivex_test::codeOf([&] { Capturer::createCapturer(broken.c_str(), 0, nullptr, nullptr); }),
            0x6b1ae8c5u);
  ASSERT_EQ(message.compare(0, head.size(), head), 0) << message;
  // After the head, the message carries the parse error naming the file and the line (2) where the
  // list is left open.
  EXPECT_EQ(message.substr(head.size()), broken + "(2): Missing , between the elements ), error code: 0x6b1ae8c5.");

  // A path relative to the working directory needs its "./".
  char previous[4096];
  // The working directory is changed to dir and restored afterwards, so later tests see the
  // original one.
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_NE(Capturer::createCapturer("./manual.ini", 0, nullptr, nullptr), nullptr);
  // A bare name without "./" fails like "face.ini" above, with the code that refused it.
  EXPECT_EQ(lumivex_test::codeOf([&] { Capturer::createCapturer("manual.ini", 0, nullptr, nullptr); }),
            0x9a9b427fu);
  ASSERT_EQ(chdir(previous), 0);
}

TEST(CascadeCapturerTest, FindsSubCapturersBelowItsOwnDirectory) {
  const std::string dir = lumivex_test::makeTempDir();
  // Sub-capturer paths in the cascade are resolved against the cascade file's own directory, here
  // dir.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  writeFile(dir + "/sub", "m.ini", "%YAML:1.0\ncapturer_impl_name: \"manual_capturer\"\nDONOTHING: 1\n");
  const struct {
    std::string cascade;
    std::size_t size;
  } cases[] = {{"", 0}, {"cascade: \"sub/m.ini\"\n", 1}, {"cascade: [\"sub/m.ini\", \"sub/m.ini\"]\n", 2}};
  for (const auto& k : cases) {
    const std::string path =
        writeFile(dir, "c.ini", "%YAML:1.0\ncapturer_impl_name: \"cascade_capturer\"\n" + k.cascade);
    // Overrides reach the cascade's own configuration only.
    const char* key = "DONOTHING";
    const double two = 2;
    // One override pair, DONOTHING = 2, reaching only the cascade's own configuration.
    auto made = Capturer::createCapturer(path.c_str(), 1, &key, &two);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(dynamic_cast<CascadeCapturer&>(*made).size(), k.size);
  }
  // A listed sub-file that does not exist fails with the factory's not-opened code.
  const std::string broken =
      writeFile(dir, "b.ini", "%YAML:1.0\ncapturer_impl_name: \"cascade_capturer\"\ncascade: [\"sub/none.ini\"]\n");
  EXPECT_EQ(lumivex_test::codeOf([&] { Capturer::createCapturer(broken.c_str(), 0, nullptr, nullptr); }),
            0x6b1ae8c5u);
}

TEST(CascadeCapturerTest, CascadeListingItselfIsRefused) {
  const std::string dir = lumivex_test::makeTempDir();
  writeFile(dir, "m.ini", "%YAML:1.0\ncapturer_impl_name: \"manual_capturer\"\nDONOTHING: 1\n");
  const std::string head = "%YAML:1.0\ncapturer_impl_name: \"cascade_capturer\"\n";
  // self lists itself directly; a.ini and b.ini list each other, a loop of two files.
  const std::string self = writeFile(dir, "self.ini", head + "cascade: [\"m.ini\", \"self.ini\"]\n");
  const std::string first = writeFile(dir, "a.ini", head + "cascade: \"b.ini\"\n");
  writeFile(dir, "b.ini", head + "cascade: [\"m.ini\", \"a.ini\"]\n");
  for (const std::string& path : {self, first})
    EXPECT_EQ(lumivex_test::messageOf([&] { Capturer::createCapturer(path.c_str(), 0, nullptr, nullptr); }),
              "Error 'error creating Capturer: cascade capturers nested more than 8 deep (a cascade listing "
              "itself?)', error code: 0x4c6e0b39.")
        << path;
  // Nesting within the bound is a cascade like any other, also after a refusal.
  std::string inner = "m.ini";
  // Builds a chain n1 to nkMaxNesting, each listing the previous one and n1 listing m.ini, then
  // opens the outermost after the refusals above.
  for (int level = 1; level <= CascadeCapturer::kMaxNesting; ++level) {
    const std::string name = "n" + std::to_string(level) + ".ini";
    writeFile(dir, name, head + "cascade: \"" + inner + "\"\n");
    inner = name;
  }
  auto nested = Capturer::createCapturer((dir + "/" + inner).c_str(), 0, nullptr, nullptr);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(dynamic_cast<CascadeCapturer&>(*nested).size(), 1u);
}

TEST(CascadeCapturerTest, EmptyCascadeFindsNothingAndHasNoType) {
  // A cascade with no sub-capturers: capture succeeds with one call and a null array, while
  // getType and manualCapture fail with codes of their own.
  CascadeCapturer c({});
  Image img;
  Exc e;
  Received got;
  c.capture(img.args(), &got, &Received::assign, e());
  EXPECT_EQ(e.e, nullptr);
  EXPECT_EQ(got.calls, 1);
  EXPECT_TRUE(got.null_array);
  EXPECT_TRUE(got.samples.empty());
  EXPECT_EQ(c.getType(e()), -1);
  EXPECT_EQ(e.code(), 0x7d4c3a51u);
  EXPECT_EQ(c.manualCapture(img.args(), 140, 100, 180, 100, e()), nullptr);
  EXPECT_EQ(e.code(), 0x2f6e1b94u);
}

TEST(CascadeCapturerTest, FirstNonEmptyAnswerWinsAndCommandsStopAtTheFirstRefusal) {
  auto a = std::make_shared<ScriptedCapturer>();
  auto b = std::make_shared<ScriptedCapturer>();
  // a finds nothing and reports type 1; b refuses "max_size".
  a->give_image = false;
  a->type = 1;
  b->refuse = "max_size";
  CascadeCapturer c({a, b});
  Image img;
  Exc e;
  Received got;
  // a's empty answer is passed over and b's sample is delivered.
  c.capture(img.args(), &got, &Received::assign, e());
  EXPECT_EQ(got.samples.size(), 1u);
  std::unique_ptr<apiObject> sample(c.manualCapture(img.args(), 140, 100, 180, 100, e()));
  EXPECT_NE(sample, nullptr);
  // getType answers from the first sub-capturer, a.
  EXPECT_EQ(c.getType(e()), 1);

  // a records the parameter, b throws and its code comes back; nothing after b is reached.
  c.setParameter("max_size", 0.5, e());
  EXPECT_EQ(e.code(), 0x12345678u);
  ASSERT_EQ(a->parameters.size(), 1u);
  EXPECT_EQ(a->parameters[0].second, 0.5);
  EXPECT_TRUE(b->parameters.empty());
  // resetHistory reaches both sub-capturers once each.
  c.resetHistory(e());
  EXPECT_EQ(a->resets + b->resets, 2);
}
