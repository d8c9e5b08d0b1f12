#include "service/lumivex_service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cnn/adapter_onnx.hpp"
#include "modules/resizable_template_index.hpp"
#include "support/error_capture.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::createLumivexService;
using zorb::lumivex::LumivexService;

namespace {

struct Made {
  std::unique_ptr<LumivexService> service;
  std::unique_ptr<apiException> exception;
};

Made make(const char* conf, const char* library = nullptr, std::uint32_t wrap = 0x3a41b0f0) {
  apiException* e = reinterpret_cast<apiException*>(1);  // overwritten on entry
  LumivexService* s = createLumivexService(conf, library, wrap, &e);
  return {std::unique_ptr<LumivexService>(s), std::unique_ptr<apiException>(e)};
}

// Puts the ONNX Runtime library directory back after a test changes it.
struct OnnxDirectoryGuard {
  std::string saved = nyx::cnn::onnxLibraryDirectory();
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
  ASSERT_NE(make("conf", "/opt/x/lib/library.so").service, nullptr);
  EXPECT_EQ(nyx::cnn::onnxLibraryDirectory(), "/opt/x/lib/");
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
  EXPECT_EQ(m.exception->message,
            "basic_string::_M_construct null not valid wrap code: 0x3a41b0f0. sdk version: 3.26.0.");
  EXPECT_EQ(createLumivexService("conf", nullptr, 0x3a41b0f0, nullptr), nullptr);
}

TEST(LumivexServiceTest, CpuCheckNamesEveryMissingFeature) {
  zorb::lumivex::CpuFeatureBlock block{};
  zorb::lumivex::checkCpuFeatures(block);  // byte 0 clear: no check
  block.fill(1);
  block[1] = block[7] = 0;  // never read
  zorb::lumivex::checkCpuFeatures(block);
  block[4] = 0;
  EXPECT_EQ(lumivex_test::messageOf([&] { zorb::lumivex::checkCpuFeatures(block); }),
            "Assertion failed (there are some flags that osprane require but CPU does not support: sse2), "
            "error code: 0x0c90c870.");
  block.fill(0);
  block[0] = 1;
  EXPECT_EQ(lumivex_test::messageOf([&] { zorb::lumivex::checkCpuFeatures(block); }),
            "Assertion failed (there are some flags that osprane require but CPU does not support: mmx sse "
            "sse2 sse3 ssse3 sse4_1 sse4_2), error code: 0x0c90c870.");
  // This process satisfies its own build.
  zorb::lumivex::checkCpuFeatures(zorb::lumivex::presentCpuFeatures());
}

TEST(LumivexServiceTest, SlotsWithoutTheirSubsystemFailWithACodedError) {
  const Made m = make("conf");
  apiException* e = nullptr;
  EXPECT_EQ(m.service->createCapturer("capturer.xml", {0, nullptr, nullptr}, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x5e7a0b31u);
  EXPECT_EQ(e->message,
            "Error 'LumivexService::createCapturer is not available in this build', error code: 0x5e7a0b31. "
            "wrap code: 0x7c7b4c95. sdk version: 3.26.0.");
  delete e;
  EXPECT_EQ(m.service->createRecognizer("r.xml", {0, nullptr, nullptr}, 0, &e), nullptr);
  EXPECT_NE(e->message.find(" wrap code: 0x0d33c4f6. sdk version: 3.26.0."), std::string::npos);
  delete e;
}

TEST(LumivexServiceTest, DynamicTemplateIndexesFromAConfigurationOrTemplates) {
  const Made m = make("conf");
  apiException* e = nullptr;
  nyx::data::context::v2::Context config;
  void* made = m.service->createDynamicTemplateIndex(config, &e);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(config["capacity"].get<std::int64_t>(), 100);
  EXPECT_EQ(config["version"].get<std::int32_t>(), 1);
  auto* index = static_cast<nyx::modules::ResizableTemplateIndex*>(made);
  EXPECT_EQ(index->getMethodName(), "1000_1");
  delete index;

  nyx::data::context::v2::Context negative;
  negative["capacity"] = std::int64_t(-1);
  EXPECT_EQ(m.service->createDynamicTemplateIndex(negative, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xf50c9dc8u);
  EXPECT_NE(e->message.find(" wrap code: 0xdcf87638. sdk version: 3.26.0."), std::string::npos);
  delete e;

  EXPECT_EQ(m.service->createDynamicTemplateIndex(nullptr, nullptr, 0, config, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xa485af3fu);
  EXPECT_NE(e->message.find(" wrap code: 0xdcf87630. sdk version: 3.26.0."), std::string::npos);
  delete e;
  EXPECT_EQ(lumivex_test::messageOf([&] { m.service->createDynamicTemplateIndex(config, nullptr); }),
            "Assertion 'out_exception' failed, error code: 0xf5c088db.");
}
