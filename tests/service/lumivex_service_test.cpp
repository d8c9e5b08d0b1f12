/*
 * Tests the public service object that createLumivexService builds from a configuration directory,
 * an optional ONNX Runtime library path and a wrap code. make() owns whatever the call returns,
 * both service and exception. Each factory method is then checked for its success path and for its
 * failures. A failure returns null and sets an apiException whose message ends with a per-method
 * wrap code and the SDK version. The covered factories are recognizers, capturers, dynamic
 * template indexes, raw samples, camera calibrators and processing blocks. Tests that touch the
 * global ONNX directory restore it through OnnxDirectoryGuard.
 */
#include "service/lumivex_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "inference/adapter_onnx.hpp"
#include "modules/recognition/resizable_template_index.hpp"
#include "modules/unit_factory.hpp"
#include "modules/xev_processing_block.hpp"
#include "recognition/recognizer.hpp"
#include "sample/raw_sample.hpp"
#include "service/camera_calibrator.hpp"
#include "support/error_capture.hpp"
#include "support/memory_streams.hpp"
#include "support/recognizer_test_parts.hpp"
#include "support/test_paths.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::createLumivexService;
using zorb::lumivex::LumivexService;
using zorb::lumivex::RawSample;
using lumivex_test::MemorySink;
using lumivex_test::MemorySource;
using nyx::data::context::v2::Context;

namespace {

// Owns both results of createLumivexService, so a test leaks neither, whichever of them is null.
struct Made {
  std::unique_ptr<LumivexService> service;
  std::unique_ptr<apiException> exception;
};

// The default wrap becomes the exception's code when construction fails on a standard exception,
// as the null-configuration test shows.
Made make(const char* conf, const char* library = nullptr, std::uint32_t wrap = 0x3a41b0f0) {
  apiException* e = reinterpret_cast<apiException*>(1);  // overwritten on entry
  LumivexService* s = createLumivexService(conf, library, wrap, &e);
  return {std::unique_ptr<LumivexService>(s), std::unique_ptr<apiException>(e)};
}

bool endsWith(const std::string& text, const std::string& tail) {
  // The size check comes first, so the subtraction in compare cannot wrap around.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A block that does nothing. The registered test maker returns it, so createProcessingBlock has a
// block to hand back.
class NoOpBlock : public nyx::modules::ProcessingBlock {
 public:
  void process(Context&) override {}
};

// Puts the ONNX Runtime library directory back after a test changes it.
struct OnnxDirectoryGuard {
  // Holds a directory with a trailing slash, as the library-path test shows.
  std::string saved = nyx::cnn::onnxLibraryDirectory();
  // The setter takes a library file path and keeps its directory part, so appending "lib.so" to
  // the saved directory restores it. An empty saved value is passed on as "".
  ~OnnxDirectoryGuard() { nyx::cnn::setOnnxLibraryDirectory(saved.empty() ? "" : saved + "lib.so"); }
};

}  // namespace

TEST(LumivexServiceTest, DataRootIsTheConfigurationDirectoryTextPlusTwoLevelsUp) {
  const struct {
    const char* conf;
    const char* root;
  } cases[] = {{"conf", "conf/../../"}, {"conf/", "conf//../../"}, {"", "/../../"}};
  for (const auto& c : cases) {
    const Made m = make(c.conf);
    ASSERT_NE(m.service, nullptr);
    EXPECT_EQ(m.exception, nullptr);
    EXPECT_EQ(m.service->dataRoot(), c.root);
  }
}

TEST(LumivexServiceTest, LibraryPathSetsTheOnnxDirectoryOnlyWhenGiven) {
  OnnxDirectoryGuard guard;
  // The stored directory is the path up to and including its last slash.
  ASSERT_NE(make("conf", "/opt/x/lib/library.so").service, nullptr);
  EXPECT_EQ(nyx::cnn::onnxLibraryDirectory(), "/opt/x/lib/");
  // A null or empty path leaves the earlier setting in place.
  ASSERT_NE(make("conf", nullptr).service, nullptr);
  ASSERT_NE(make("conf", "").service, nullptr);
  EXPECT_EQ(nyx::cnn::onnxLibraryDirectory(), "/opt/x/lib/");
  // A failed construction leaves the setting alone.
  EXPECT_EQ(make(nullptr, "/other/lib.so").service, nullptr);
  EXPECT_EQ(nyx::cnn::onnxLibraryDirectory(), "/opt/x/lib/");
}

TEST(LumivexServiceTest, NullConfigurationAndNullExceptionArgument) {
  const Made m = make(nullptr);
  EXPECT_EQ(m.service, nullptr);
  ASSERT_NE(m.exception, nullptr);
  EXPECT_EQ(m.exception->code, 0x3a41b0f0u);
  // The message is the std::string constructor's own error text followed by the wrap code and SDK
  // version.
  EXPECT_EQ(m.exception->message,
            "basic_string::_M_construct null not valid wrap code: 0x3a41b0f0. sdk version: 3.26.0.");
  // With no place to report an error, the call returns null even for a valid configuration.
  EXPECT_EQ(createLumivexService("conf", nullptr, 0x3a41b0f0, nullptr), nullptr);
}

TEST(LumivexServiceTest, CpuCheckNamesEveryMissingFeature) {
  zorb::lumivex::CpuFeatureBlock block{};
  // A block that is all zero skips the check entirely.
  zorb::lumivex::checkCpuFeatures(block);  // byte 0 clear: no check
  block.fill(1);
  // With every other byte set to 1 the check passes, so bytes 1 and 7 are not among those read.
  block[1] = block[7] = 0;  // never read
  zorb::lumivex::checkCpuFeatures(block);
  // Clearing byte 4 makes the check report exactly sse2.
  block[4] = 0;
  EXPECT_EQ(lumivex_test::messageOf([&] { zorb::lumivex::checkCpuFeatures(block); }),
            "Assertion failed (there are some flags that osprane require but CPU does not support: sse2), "
            "error code: 0x0c90c870.");
  block.fill(0);
  // Byte 0 set and every feature byte clear lists all seven names, space-separated, in a fixed
  // order.
  block[0] = 1;
  EXPECT_EQ(lumivex_test::messageOf([&] { zorb::lumivex::checkCpuFeatures(block); }),
            "Assertion failed (there are some flags that osprane require but CPU does not support: mmx sse "
            "sse2 sse3 ssse3 sse4_1 sse4_2), error code: 0x0c90c870.");
  // This process satisfies its own build.
  zorb::lumivex::checkCpuFeatures(zorb::lumivex::presentCpuFeatures());
}

TEST(LumivexServiceTest, RecognizersComeFromTheirFactory) {
  const Made m = make("conf");
  apiException* e = nullptr;
  // "r.xml" contains no slash, so the path check refuses it before anything is read.
  EXPECT_EQ(m.service->createRecognizer("r.xml", {0, nullptr, nullptr}, 0, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x9a9b427fu);
  EXPECT_EQ(e->message,
            "Assertion 'index >= 0' failed (no slash in the ini file path ), error code: 0x9a9b427f. "
            "wrap code: 0x0d33c4f6. sdk version: 3.26.0.");
  delete e;

  const std::string dir = lumivex_test::makeTempDir();
  // The ini file sits in dir/conf/rec, and the part path inside it is relative to dir, two levels
  // above the ini file's directory.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/conf/rec' '" + dir + "/share/m6'").c_str()), 0);
  lumivex_test::recparts::writeMethodParts(dir + "/share/m6", 0);
  std::ofstream(dir + "/conf/rec/r.xml") << "%YAML:1.0\nrecognizer_impl_name: \"method6\"\n"
                                         << "roc: [0, 0.0, 0.5, 0.0, 1000, 1.0, 1.0, 1.0]\npart0: \"share/m6/part0.bin\"\n";
  // Byte 3 of the flags: processing with less memory.
  zorb::lumivex::apiObject* r = m.service->createRecognizer((dir + "/conf/rec/r.xml").c_str(), {0, nullptr, nullptr}, 1u << 24, &e);
  ASSERT_EQ(e, nullptr);
  ASSERT_NE(dynamic_cast<zorb::lumivex::Recognizer*>(r), nullptr);
  // The implementation name "method6" from the file is reported as "Method_6".
  EXPECT_EQ(dynamic_cast<zorb::lumivex::Recognizer*>(r)->methodName(), "Method_6");
  delete r;
}

TEST(LumivexServiceTest, CapturersComeFromTheirFactory) {
  const Made m = make("conf");
  const std::string dir = lumivex_test::makeTempDir();
  std::ofstream(dir + "/fda.ini") << "%YAML:1.0\ncapturer_impl_name: \"fda_tracker_capturer\"\n";
  std::ofstream(dir + "/manual.ini") << "%YAML:1.0\ncapturer_impl_name: \"manual_capturer\"\n";
  std::ofstream(dir + "/broken.ini") << "%YAML:1.0\ncapturer_impl_name: [\"manual_capturer\"\n";
  // One parameter, DONOTHING = 1, passed as a count followed by key and value arrays.
  const char* key = "DONOTHING";
  const double one = 1;
  apiException* e = nullptr;
  std::unique_ptr<zorb::lumivex::apiObject> made(
      m.service->createCapturer((dir + "/manual.ini").c_str(), {1, &key, &one}, &e));
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(e, nullptr);
  const struct {
    std::string path;
    std::uint32_t code;
  } cases[] = {{dir + "/fda.ini", 0xdeeb387a},
               {dir + "/none.ini", 0x6b1ae8c5},
               {dir + "/broken.ini", 0x6b1ae8c5},  // does not parse
               {dir + "/manual.ini", 0x4569c640}};
  for (const auto& c : cases) {
    EXPECT_EQ(m.service->createCapturer(c.path.c_str(), {0, nullptr, nullptr}, &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    // Every capturer failure shares one wrap code.
    EXPECT_TRUE(endsWith(e->message, " wrap code: 0x7c7b4c95. sdk version: 3.26.0.")) << e->message;
    delete e;
  }
}

TEST(LumivexServiceTest, DynamicTemplateIndexesFromAConfigurationOrTemplates) {
  const Made m = make("conf");
  apiException* e = nullptr;
  nyx::data::context::v2::Context config;
  // Given an empty configuration, the call writes the defaults into it before building the index.
  void* made = m.service->createDynamicTemplateIndex(config, &e);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(config["capacity"].get<std::int64_t>(), 100);
  EXPECT_EQ(config["version"].get<std::int32_t>(), 1);
  auto* index = static_cast<nyx::modules::ResizableTemplateIndex*>(made);
  // The method name combines the modification and version defaults, "1000" and 1.
  EXPECT_EQ(index->getMethodName(), "1000_1");
  delete index;

  nyx::data::context::v2::Context negative;
  // A negative capacity is refused after defaults are considered.
  negative["capacity"] = std::int64_t(-1);
  EXPECT_EQ(m.service->createDynamicTemplateIndex(negative, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xf50c9dc8u);
  EXPECT_NE(e->message.find(" wrap code: 0xdcf87638. sdk version: 3.26.0."), std::string::npos);
  delete e;

  // The template form, given no templates, fails with a wrap code of its own that differs from the
  // configuration form's in its last hex digit.
  EXPECT_EQ(m.service->createDynamicTemplateIndex(nullptr, nullptr, 0, config, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xa485af3fu);
  EXPECT_NE(e->message.find(" wrap code: 0xdcf87630. sdk version: 3.26.0."), std::string::npos);
  delete e;
}

TEST(LumivexServiceTest, ConfigurationFormWritesOnlyTheMissingDefaults) {
  const Made m = make("conf");
  apiException* e = nullptr;
  Context given;
  given["capacity"] = std::int64_t(500);
  auto* index = static_cast<nyx::modules::ResizableTemplateIndex*>(m.service->createDynamicTemplateIndex(given, &e));
  ASSERT_NE(index, nullptr);
  delete index;
  // A capacity the caller gives is kept; only the missing modification and version are added,
  // giving three entries.
  EXPECT_EQ(given["capacity"].get<std::int64_t>(), 500);
  EXPECT_EQ(given["modification"].get<std::string>(), "1000");
  EXPECT_EQ(given["version"].get<std::int32_t>(), 1);
  EXPECT_EQ(given.size(), 3u);

  Context wrong;
  // A string where the index expects another type surfaces as a context type error under the
  // configuration form's wrap code.
  wrong["async"] = std::string("yes");
  EXPECT_EQ(m.service->createDynamicTemplateIndex(wrong, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message.rfind("Context type mismatch: ", 0), 0u) << e->message;
  EXPECT_TRUE(endsWith(e->message, " wrap code: 0xdcf87638. sdk version: 3.26.0.")) << e->message;
  delete e;
}

TEST(LumivexServiceTest, TemplateFormRefusesNoTemplatesAndLeavesItsContextAlone) {
  const Made m = make("conf");
  apiException* e = nullptr;
  Context config;
  config["async"] = true;
  EXPECT_EQ(m.service->createDynamicTemplateIndex(nullptr, nullptr, 0, config, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xa485af3fu);
  EXPECT_EQ(e->message.find("can't construct TemplateIndex without templates") != std::string::npos, true)
      << e->message;
  EXPECT_TRUE(endsWith(e->message, " wrap code: 0xdcf87630. sdk version: 3.26.0."));
  delete e;
  // Unlike the configuration form, this one writes no defaults into its context.
  EXPECT_EQ(config.size(), 1u);
}

TEST(LumivexServiceTest, NullExceptionArgumentCreatesNothing) {
  const Made m = make("conf");
  Context config;
  // With a null exception argument nothing is built, the configuration gets no defaults and the
  // stream is never read.
  EXPECT_EQ(m.service->createDynamicTemplateIndex(config, nullptr), nullptr);
  EXPECT_EQ(config.size(), 0u);
  EXPECT_EQ(m.service->createCameraCalibrator(nullptr), nullptr);
  EXPECT_EQ(m.service->createCapturer("c.xml", {0, nullptr, nullptr}, nullptr), nullptr);
  MemorySource empty({});
  EXPECT_EQ(m.service->loadRawSample(empty, nullptr), nullptr);
  EXPECT_TRUE(empty.calls.empty());
}

TEST(LumivexServiceTest, LoadsSamplesSavedWithImageAndRefusesTheOthers) {
  const Made m = make("conf");
  cv::Mat pixels(240, 320, CV_8UC3);
  cv::randu(pixels, 0, 255);
  bool too_small = true;
  nyx::fitter::NyxKeyPoints none;
  const RawSample original(imaget::makeImageFromMat(pixels, false, false),
                           nyx::fitter::keyPointsFromTwoPoints({140, 100}, {180, 100}),
                           cv::RotatedRect({160, 120}, {90, 110}, 5), 11, 0, too_small, none, 0.1, 0.2, 0.3, 0.8f,
                           0.6f);
  const auto saved = [&](bool without_image) {
    MemorySink sink;
    apiException* e = nullptr;
    // without_image selects whether the pixels go into the saved bytes.
    original.save(sink, 1, without_image, &e, 0, 0, 1);
    EXPECT_EQ(e, nullptr);
    return sink.bytes;
  };

  apiException* e = nullptr;
  MemorySource with(saved(false));
  std::unique_ptr<zorb::lumivex::apiObject> loaded(m.service->loadRawSample(with, &e));
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(e, nullptr);
  const RawSample& back = dynamic_cast<const RawSample&>(*loaded);
  EXPECT_EQ(back.id(), 11);
  EXPECT_EQ(back.rotatedRect().center, original.rotatedRect().center);
  // The image must come back pixel-for-pixel identical.
  EXPECT_EQ(cv::norm(back.image()->getBgr(), pixels, cv::NORM_INF), 0.0);

  MemorySource without(saved(true));
  // loadRawSample refuses a sample saved without its image.
  EXPECT_EQ(m.service->loadRawSample(without, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x2d9f12a5u);
  EXPECT_TRUE(endsWith(e->message, " wrap code: 0xbaaeef1b. sdk version: 3.26.0.")) << e->message;
  delete e;

  // An odd NV21 width is refused by the image check before the stream is read.
  MemorySource untouched(saved(true));
  // A 5 x 4 NV21 buffer needs 5 * 4 * 3 / 2 = 30 bytes; the odd width fails the even-size check.
  std::vector<unsigned char> nv21(5 * 4 * 3 / 2);
  const zorb::lumivex::RawImageArgs odd{nv21.data(), 5, 4, 3, false, 0, 0, 0, 0};
  EXPECT_EQ(m.service->loadRawSampleWithoutImage(untouched, odd, 0, 0, 1, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->message.find("(LumivexService::loadRawSampleWithoutImage: only even size"), std::string::npos)
      << e->message;
  EXPECT_TRUE(endsWith(e->message, " wrap code: 0x5c6fb21d. sdk version: 3.26.0.")) << e->message;
  EXPECT_TRUE(untouched.calls.empty());
  delete e;
}

TEST(LumivexServiceTest, CameraCalibratorsAreIndependentAndOutliveTheService) {
  Made m = make("conf");
  apiException* e = nullptr;
  std::unique_ptr<zorb::lumivex::apiObject> first(m.service->createCameraCalibrator(&e));
  std::unique_ptr<zorb::lumivex::apiObject> second(m.service->createCameraCalibrator(&e));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Destroying the service first shows that the calibrators do not need it to stay alive.
  m.service.reset();
  auto& a = dynamic_cast<zorb::lumivex::CameraCalibratorImpl&>(*first);
  auto& b = dynamic_cast<zorb::lumivex::CameraCalibratorImpl&>(*second);
  a.initCalibration(640, 480, 0, 9, 6, false, false, false, false, &e);
  ASSERT_EQ(e, nullptr) << e->message;
  float pattern[2 * 54];
  a.getTip(pattern, &e);
  EXPECT_EQ(e, nullptr);
  // e is null here, so deleting it does nothing.
  delete e;
  // The second calibrator was never initialised, so it has no engine of its own; the two share no
  // state.
  b.getTip(pattern, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xacff41b7u);
  delete e;
}

TEST(LumivexServiceTest, ProcessingBlocksUseTheDataRootAndLetFactoryErrorsThrough) {
  const Made m = make("/nonexistent/conf");
  Context unknown;
  unknown["unit_type"] = std::string("face_detector");
  // The lowercase unit type matches no maker, and the factory's error code reaches the caller
  // unchanged.
  EXPECT_EQ(lumivex_test::codeOf([&] { m.service->createProcessingBlock(unknown); }), 0xdb764015u);

  std::string seen_root;
  // Registers a maker under the module name so the test can see the configuration it receives.
  nyx::modules::ScopedBlockMaker maker(
      "nyx::modules::BLFDetectionModule", [&](Context& config) -> std::unique_ptr<nyx::modules::ProcessingBlock> {
        seen_root = config["model_path"].get<std::string>();
        return std::make_unique<NoOpBlock>();
      });
  Context config;
  // The uppercase type with modification blf_front selects the registered BLFDetectionModule
  // maker.
  config["unit_type"] = std::string("FACE_DETECTOR");
  config["modification"] = std::string("blf_front");
  std::unique_ptr<zorb::lumivex::xev::ProcessingBlock> block(m.service->createProcessingBlock(config));
  ASSERT_NE(block, nullptr);
  // The model path is the data root "/nonexistent/conf/../../" followed by
  // "/share/processing_block/", the lowercase unit type, the modification and "1.enc". The root's
  // trailing slash and the leading slash give the double slash.
  EXPECT_EQ(seen_root, "/nonexistent/conf/../..//share/processing_block/face_detector/blf_front/1.enc");
}
