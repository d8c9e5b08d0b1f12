/*
 * Checks two groups of C exports. The StructStorage getters return a stored field by its id. For
 * an id that is unset for their type, they return zero or NULL and report an exception carrying a
 * code and the getter's wrap code. The service factories report their failures through their
 * exception slot, and the loaders report their stream checks with the loader's own code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capi_test_util.hpp"
#include "lumivex/lumivex_service.h"
#include "lumivex/struct_storage.h"
#include "sample/struct_storage.hpp"
#include "utils/api_object.hpp"

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// Uses the same apiObject cast as the other C API tests, so the handle is the address of the
// apiObject base.
HStructStorage handleOf(zorb::lumivex::StructStorage& s) {
  return reinterpret_cast<HStructStorage>(static_cast<zorb::lumivex::apiObject*>(&s));
}

}  // namespace

TEST(StructStorageCapiTest, GettersCheckTheFieldIdAndKeepTheirCodes) {
  zorb::lumivex::StructStorage storage;
  // Fields 46, 0 and 1 are filled; 47 and -1 are the unset ids that the cases below use.
  storage.set_int64(46, -5);
  storage.set_double(0, 2.5);
  int marker = 0;
  storage.set_pointer(1, &marker);
  ApiExc e;
  EXPECT_EQ(LUMIVEX_OBJ(StructStorage_get_int64)(handleOf(storage), 46, e()), -5);
  EXPECT_EQ(e.handle, nullptr);
  EXPECT_EQ(LUMIVEX_OBJ(StructStorage_get_double)(handleOf(storage), 0, e()), 2.5);
  EXPECT_EQ(LUMIVEX_OBJ(StructStorage_get_pointer)(handleOf(storage), 1, e()), &marker);

  // One row per failing call: which getter to use, the field id, the expected error code and the
  // expected wrap code text.
  const struct {
    int which;
    std::int32_t id;
    std::uint32_t code;
    const char* wrap;
  } cases[] = {{0, 47, 0x9fd23aa9, "0xb2143eeb"}, {0, -1, 0x9fd23aa9, "0xb2143eeb"},
               {1, 47, 0xd56d796e, "0xd356626d"}, {2, -1, 0x3a8aee5f, "0x29298058"}};
  // Each failing getter must return its zero value; the int64 ids 47 and -1 give the same codes,
  // so the result does not depend on which side of the filled id the bad one falls.
  for (const auto& c : cases) {
    bool zero = false;
    if (c.which == 0) zero = LUMIVEX_OBJ(StructStorage_get_int64)(handleOf(storage), c.id, e()) == 0;
    if (c.which == 1) zero = LUMIVEX_OBJ(StructStorage_get_double)(handleOf(storage), c.id, e()) == 0.0;
    if (c.which == 2) zero = LUMIVEX_OBJ(StructStorage_get_pointer)(handleOf(storage), c.id, e()) == nullptr;
    EXPECT_TRUE(zero);
    EXPECT_EQ(e.code(), c.code) << c.id;
    EXPECT_NE(e.message().find(std::string(" wrap code: ") + c.wrap + ". sdk version: 3.26.0."), std::string::npos)
        << e.message();
  }
  // No place for the exception: the zero value and nothing else.
  EXPECT_EQ(LUMIVEX_OBJ(StructStorage_get_int64)(handleOf(storage), 47, nullptr), 0);
}

TEST(LumivexServiceCapiTest, ObjectFactoriesReportThroughTheirSlots) {
  ApiExc e;
  // A service over the relative conf directory; the factories below fail on their own arguments,
  // not on the service.
  HLumivexService service = LUMIVEX_OBJ(LumivexService_constructor2)("conf", 0, nullptr, e());
  ASSERT_NE(service, nullptr);
  // A NULL configuration path fails, and the message carries the factory's wrap code.
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_createRecognizer2)(service, nullptr, 0, nullptr, nullptr, 1, 0, 1, e()),
            nullptr);
  EXPECT_NE(e.message().find(" wrap code: 0x0d33c4f6."), std::string::npos) << e.message();
  // The tracked-face liveness estimator takes no configuration: two calls
  // give two objects.
  void* liveness1 = LUMIVEX_OBJ(LumivexService_createLivenessEstimator)(service, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  void* liveness2 = LUMIVEX_OBJ(LumivexService_createLivenessEstimator)(service, e());
  ASSERT_NE(liveness1, nullptr);
  EXPECT_NE(liveness1, liveness2);
  LUMIVEX_OBJ(apiObject_destructor)(liveness1);
  LUMIVEX_OBJ(apiObject_destructor)(liveness2);
  // With no exception slot, this factory returns NULL here, unlike the two calls above.
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_createLivenessEstimator)(service, nullptr), nullptr);
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_createVideoWorker)(service, nullptr, nullptr, nullptr, nullptr, "vw.xml", 0,
                                                          nullptr, nullptr, "r.xml", 1, 1, 1, e()),
            nullptr);
  EXPECT_NE(e.message().find(" wrap code: 0xd5802f51."), std::string::npos);
  // The stream checks of the loaders report with the loader's code.
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_loadRawSample)(service, nullptr, nullptr, e()), nullptr);
  EXPECT_EQ(e.code(), 0x1bd8dcccu);
  EXPECT_NE(e.message().find(" wrap code: 0xbaaeef1b."), std::string::npos);
  // createCapturerE with NULL arguments fails with its own code.
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_createCapturerE)(service, nullptr, 0, nullptr, nullptr, e()), nullptr);
  EXPECT_EQ(e.code(), 0x9281c888u);
  LUMIVEX_OBJ(apiObject_destructor)(service);
}
