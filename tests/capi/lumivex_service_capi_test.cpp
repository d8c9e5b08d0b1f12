/*
 * Drives the LumivexService C API: every constructor variant, creation of a processing block from
 * a Context, and the error reporting of both. Contexts built in C++ are handed over by
 * reinterpreting their address as an HContext. Failures are checked through the exception slot's
 * code and message. One test builds a temporary configuration tree linked to the test block
 * distribution, so that a real FACE_DETECTOR block can be created, outlive its service and process
 * an image.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "capi_test_util.hpp"
#include "data/context.hpp"
#include "data/image_blob.hpp"
#include "lumivex/lumivex_service.h"
#include "support/test_paths.hpp"

#include <opencv2/core.hpp>

using capi_test::suffix;
using nyx::data::context::v2::Context;

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// No conversion happens: the C API receives the address of the caller's Context, so that Context
// must outlive every call that uses the handle.
HContext handleOf(Context& c) { return reinterpret_cast<HContext>(&c); }

// A configuration directory two levels below the test distribution of the
// blocks, so the service's data root is that distribution.
std::string confDirOverBlocksRoot() {
  // conf/facerec sits two levels under temp, and temp/share is a symlink to the distribution's
  // share directory, so going two levels up from the returned path reaches a tree that contains
  // share.
  const std::string temp = lumivex_test::makeTempDir();
  mkdir((temp + "/conf").c_str(), 0755);
  mkdir((temp + "/conf/facerec").c_str(), 0755);
  const std::string share = lumivex_test::dataDir() + "/blocks_root/share";
  // symlink returns 0 on success; checking it here ties a later block failure to a missing link.
  EXPECT_EQ(symlink(share.c_str(), (temp + "/share").c_str()), 0);
  return temp + "/conf/facerec";
}

}  // namespace

TEST(LumivexServiceCapiTest, EveryConstructorMakesTheServiceAndReportsWithItsOwnCode) {
  using Constructor = HLumivexService (*)(const char*, HApiException*);
  // Lambdas adapt the four constructors to one signature, passing null as the extra leading
  // argument of two of them, and pair each one with the wrap code its failures carry.
  const struct {
    Constructor make;
    std::uint32_t wrap;
  } constructors[] = {
      {[](const char* c, HApiException* e) { return LUMIVEX_OBJ(LumivexService_constructor2)(c, 7, nullptr, e); },
       0x3a41b0f0},
      {[](const char* c, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_constructor3)(nullptr, c, 7, nullptr, e);
       },
       0x2c55e162},
      {[](const char* c, HApiException* e) { return LUMIVEX_OBJ(LumivexService_constructor4)(c, 7, nullptr, e); },
       0xc9529453},
      {[](const char* c, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_constructor5)(nullptr, c, 7, nullptr, e);
       },
       0x0f307b2a},
  };
  for (const auto& c : constructors) {
    ApiExc e;
    HLumivexService service = c.make("conf", e());
    EXPECT_NE(service, nullptr);
    EXPECT_EQ(e.handle, nullptr);
    LUMIVEX_OBJ(apiObject_destructor)(service);

    // A null configuration path fails while building a std::string; the library message is kept
    // and the constructor's own wrap code is attached.
    EXPECT_EQ(c.make(nullptr, e()), nullptr);
    EXPECT_EQ(e.code(), c.wrap);
    EXPECT_EQ(e.message(), "basic_string::_M_construct null not valid" + suffix(c.wrap));
    // Without an exception slot the failure still yields null, and nothing is reported.
    EXPECT_EQ(c.make("conf", nullptr), nullptr);
  }
}

TEST(LumivexServiceCapiTest, BuildsABlockFromTheDataRootThatOutlivesTheService) {
  ApiExc e;
  const std::string conf = confDirOverBlocksRoot();
  const std::string library = lumivex_test::libraryDir() + "/liblumivex.so";
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)(conf.c_str(), 0, library.c_str(), e());
  ASSERT_NE(service, nullptr) << e.message();

  Context config;
  config["unit_type"] = std::string("FACE_DETECTOR");
  config["modification"] = std::string("blf_front");
  // before is a copy that shows the creation call leaves the configuration unchanged.
  const Context before(config);
  HPBlock block = LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, handleOf(config), e());
  ASSERT_NE(block, nullptr) << e.message();
  EXPECT_EQ(config, before);
  // The service is destroyed before the block is used, so the block must keep working on its own.
  LUMIVEX_OBJ(apiObject_destructor)(service);

  Context request;
  // A 128 x 128 all-black three-channel image is stored under the image key in the blob layout.
  nyx::data::cvMatToBsm(request["image"], cv::Mat(128, 128, CV_8UC3, cv::Scalar::all(0)), true);
  ErrorHandler* eh = nullptr;
  // The block's own C functions report through an ErrorHandler pointer, which stays null on
  // success.
  NYXProcessingBlock_processContext(block, handleOf(request), &eh);
  ASSERT_EQ(eh, nullptr) << NYXException_getMessage(eh);
  ASSERT_EQ(request.at("objects").size(), 1u);
  // The detector must report exactly one object on this blank input, with confidence 0.6 to within
  // 1e-6.
  EXPECT_NEAR(request.at("objects")[0].at("confidence").get<double>(), 0.6, 1e-6);
  NYXProcessingBlock_destroyBlock(block, &eh);
}

TEST(LumivexServiceCapiTest, BlockCreationFailuresComeBackAsExceptions) {
  ApiExc e;
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)("conf", 0, nullptr, e());
  ASSERT_NE(service, nullptr);

  Context unknown;
  unknown["unit_type"] = std::string("NO_SUCH_UNIT");
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, handleOf(unknown), e()),
            nullptr);
  EXPECT_EQ(e.code(), 0xdb764015u);  // the library's error keeps its code
  // The message text comes from the library, while the suffix carries createProcessingBlock's wrap
  // code 0x836504a0, so two codes appear.
  EXPECT_EQ(e.message(),
            "Assertion 'is_existing_unit_type' failed (Unknown unit type NO_SUCH_UNIT for zorb::ProcessingBlock ), "
            "error code: 0xdb764015." +
                suffix(0x836504a0));

  Context empty;
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, handleOf(empty), e()),
            nullptr);
  // A missing unit_type is reported with the wrap code itself as the exception's code, and the
  // message is the Context lookup error.
  EXPECT_EQ(e.code(), 0x836504a0u);
  EXPECT_EQ(e.message(), "Context has no item unit_type" + suffix(0x836504a0));
  // A null exception slot still just returns null.
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(service, handleOf(empty), nullptr),
            nullptr);
  LUMIVEX_OBJ(apiObject_destructor)(service);
}
