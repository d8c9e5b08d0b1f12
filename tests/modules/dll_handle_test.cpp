/*
 * Tests the client binding to the shared library. An export table names every entry point, and
 * LumivexService::createService opens the library and resolves those entry points. Objects created
 * from the service wrap the library's own objects. StandinControl provides a controllable library
 * that counts its live objects, records the config paths and overrides it receives, and can make a
 * named export throw. The checks cover error codes and messages for open and bind failures, the
 * config-directory slash, the version warning, and that the library stays open until the last
 * service or object is released.
 */
#include "modules/dll_handle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/standin_control.hpp"

using lumivex_test::StandinControl;

namespace {

// Only zorb::Error is caught. A call that returns normally gives 0, and any other exception type
// escapes to the test.
std::int32_t codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const zorb::Error& e) {
    return e.code;
  }
  return 0;
}

// A call that does not throw gives "<no throw>", so a missing error shows up as a message
// mismatch.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const zorb::Error& e) {
    return e.message;
  }
  return "<no throw>";
}

}  // namespace

TEST(ClientBindingTest, ExportTableNamesEveryExportOnce) {
  EXPECT_EQ(zorb::kClientExportCount, 231);
  EXPECT_STREQ(zorb::clientExportName(0), "StructStorage_get_int64");
  EXPECT_STREQ(zorb::clientExportName(170), "NYX_convertYUV420_888ToNV21");
  EXPECT_STREQ(zorb::clientExportName(171), "NYXFaceAttributesEstimator_createByConfig");
  EXPECT_STREQ(zorb::clientExportName(230), "NYXException_deleteException");
}

TEST(ClientBindingTest, OpeningAndBindingFailures) {
  const std::string missing = "/nonexistent_dir_q/liblumivex.so";
  const std::string message = messageOf([&] { zorb::LumivexService::createService(missing, "conf"); });
  // rfind with position 0 is a prefix test. The library loader's own error text follows the
  // prefix, and the message must end with a closing quote.
  EXPECT_EQ(message.rfind("Error in zorb::LumivexService::createService can't open dll file'" + missing +
                              "', error code: 0xbd2483c0 dlerror: '",
                          0),
            0u)
      << message;
  EXPECT_EQ(message.back(), '\'');
  EXPECT_EQ(static_cast<std::uint32_t>(codeOf([&] { zorb::LumivexService::createService(missing, "conf"); })),
            0xbd2483c0u);

  StandinControl partial(true);
  EXPECT_EQ(messageOf([&] { zorb::LumivexService::createService(partial.path, "conf"); }),
            "Error in zorb::LumivexService::createService can't find symbol 'NYXContext_erase' in dll '" +
                partial.path + "', error code: 0x5146c155");
  EXPECT_EQ(zorb::DllHandle::openRecords(), 0);
}

TEST(ClientBindingTest, ServiceDirectoryVersionAndLifetimes) {
  StandinControl standin;
  struct Case {
    const char* given;
    const char* used;
  };
  // An empty directory becomes "./", and a trailing slash is added only when missing. Each service
  // here is a temporary, so the live count returns to 0.
  for (const Case c : {Case{"", "./"}, Case{"conf", "conf/"}, Case{"conf/", "conf/"}}) {
    zorb::LumivexService::createService(standin.path, c.given);
    EXPECT_STREQ(standin.confDir(), c.used) << c.given;
  }
  EXPECT_EQ(standin.liveObjects(), 0);

  testing::internal::CaptureStderr();
  zorb::LumivexService::createService(standin.path, "conf");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  standin.setVersion("3.25.00");
  testing::internal::CaptureStderr();
  zorb::LumivexService service = zorb::LumivexService::createService(standin.path, "conf");
  // The warning goes to stderr only when the library reports a version other than the header's,
  // and the service is still created.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: The version in the header does not match the version in the library. Header version: "
            "3.26.00, library version: 3.25.00\n");

  zorb::Capturer capturer = service.createCapturer(
      zorb::LumivexService::Config("cap.xml").overrideParameter("downscale_rawsamples_to_preferred_size", 0));
  EXPECT_STREQ(standin.configPath(), "conf/cap.xml");
  EXPECT_EQ(standin.overrideCount(), 1);
  zorb::Liveness2DEstimator estimator = service.createLiveness2DEstimator(zorb::LumivexService::Config("l.xml"));
  EXPECT_EQ(standin.overrideCount(), 0);
  // The three live objects are the service, the capturer and the estimator.
  EXPECT_EQ(standin.liveObjects(), 3);
  EXPECT_EQ(zorb::DllHandle::openRecords(), 1);
  service = zorb::LumivexService();
  capturer = zorb::Capturer();
  // Releasing the service and capturer keeps the library open while the estimator remains. The
  // record closes only when the last object goes.
  EXPECT_EQ(zorb::DllHandle::openRecords(), 1);
  estimator = zorb::Liveness2DEstimator();
  EXPECT_EQ(zorb::DllHandle::openRecords(), 0);
  EXPECT_EQ(standin.liveObjects(), 0);
}

TEST(ClientBindingTest, ExportExceptionsBecomeClientErrors) {
  StandinControl standin;
  zorb::LumivexService service = zorb::LumivexService::createService(standin.path, "conf");
  // The named export now throws with this code and text, and both must reach the caller unchanged
  // as a zorb::Error.
  standin.fail("LumivexService_createCapturerE", 0, 0x1234abcd, "no such capturer");
  try {
    service.createCapturer(zorb::LumivexService::Config("cap.xml"));
    ADD_FAILURE() << "no error";
  } catch (const zorb::Error& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.code), 0x1234abcdu);
    EXPECT_STREQ(e.what(), "no such capturer");
  }
  // After the error, only the service is still alive in the library.
  EXPECT_EQ(standin.liveObjects(), 1);  // the exception object is gone

  zorb::Capturer capturer = service.createCapturer(zorb::LumivexService::Config("cap.xml"));
  EXPECT_EQ(messageOf([&] { capturer.capture(zorb::RawImage()); }),
            "Assertion 'data' failed (RawImage with NULL data used), error code: 0x02a169c4.");
  // A default-constructed capturer holds no library object, so calling it raises the null-pointer
  // error instead of reaching the library.
  EXPECT_EQ(messageOf([] { zorb::Capturer().capture(zorb::RawImage()); }),
            "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe.");
  // A service whose creation fails leaves nothing open.
  standin.fail("LumivexService_constructor3", 0, 7, "bad directory");
  // The failing constructor's code is passed through. Once the remaining objects are released, no
  // handle or library object is left.
  EXPECT_EQ(codeOf([&] { zorb::LumivexService::createService(standin.path, "x"); }), 7);
  service = zorb::LumivexService();
  capturer = zorb::Capturer();
  EXPECT_EQ(zorb::DllHandle::openRecords(), 0);
  EXPECT_EQ(standin.liveObjects(), 0);
}
