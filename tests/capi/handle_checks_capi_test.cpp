// The object interface's handle and pointer checks: every export of the
// service, face sample, capturer, calibrator, struct storage, template, index
// and recognizer families refuses a NULL handle, an address that is no live
// object and a live object of another kind with a coded error, before it reads
// or writes anything; with a NULL out_exception such a call returns the zero
// value and makes nothing.
#include <gtest/gtest.h>


#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capi_test_util.hpp"
#include "lumivex/camera_calibrator.h"
#include "lumivex/capturer.h"
#include "lumivex/image_helpers.h"
#include "lumivex/lumivex_service.h"
#include "lumivex/raw_sample.h"
#include "lumivex/recognizer.h"
#include "lumivex/struct_storage.h"
#include "lumivex/templates.h"
#include "recognition/recognition_methods.hpp"
#include "recognition/recognizer.hpp"
#include "recognition/templates_index.hpp"
#include "sample/struct_storage.hpp"
#include "support/test_paths.hpp"

using capi_test::suffix;
using namespace zorb::lumivex;

namespace {

using ApiExc = capi_test::ApiExceptionVar;

// Expected text for a NULL handle in the named argument, where kind is the handle's type name as
// the message spells it. For example, nullHandle("sample", "RawSample") gives "Assertion 'sample'
// failed (NULL RawSample handle), error code: 0x1c9e5a27." The export's wrap code is appended
// separately through suffix.
std::string nullHandle(const std::string& argument, const std::string& kind) {
  return "Assertion '" + argument + "' failed (NULL " + kind + " handle), error code: 0x1c9e5a27.";
}
// Expected text for an address that is not a live object of the library; only the argument name
// varies.
std::string deadHandle(const std::string& argument) {
  return "Assertion 'apiObject::isLive(" + argument +
         ")' failed (not a live object of this library), error code: 0x6a4f0d39.";
}
// Expected text for a live handle of the wrong kind. kind is the expected type name, not the type
// actually passed.
std::string wrongKind(const std::string& argument, const std::string& kind) {
  return "Assertion 'kind(" + argument + ") == " + kind +
         "' failed (a live handle of another kind), error code: 0x3b81c6e5.";
}
// Expected text for a NULL pointer argument that is not a handle.
std::string nullPointer(const std::string& argument) {
  return "Assertion '" + argument + "' failed (a required pointer is NULL), error code: 0x58d2f7a4.";
}

// Do-nothing callbacks in the shapes the exports take. They keep every non-handle argument valid,
// so the only fault in a call is the one under test.
void writeNothing(void*, const void*, uint64_t) {}
void readNothing(void*, void*, uint64_t) {}
void assignNothing(void*, void**, uint32_t) {}
void assignFloats(void*, const float*, uint64_t) {}

// Its address fills each callback argument of the video worker exports, giving them a non-null
// value.
int g_tracking_callback_target = 0;

using M = methods::method6;

// A recognizer whose per-method work is trivial and recorded.
class CheckedRecognizer : public Recognizer {
 public:
  // Records the thread count it received. A zero after a refused call shows the export stopped
  // before reaching it.
  TemplatesIndex* createResizableIndex(std::uint64_t, std::int32_t threads) override {
    resizable_threads = threads;
    return nullptr;
  }
  std::string methodName() const override { return "Method_6"; }
  // Processing and loading both ignore their input and make a fresh template from the internal
  // storage, so templates exist without any model.
  Template* processingImpl(const RawSample&) override { return makeTemplate(); }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream&) override { return makeTemplate(); }
  ROCCurvePoint verifyMatchImpl(const Template*, const Template*) override { return {0.5, 0.25, 0.125, 0.75}; }
  DistanceFunction getDistanceFunction() const override { return nullptr; }
  // Records the thread count, as createResizableIndex does. It returns nullptr, which the
  // thread-limit test treats as success when no exception is set.
  TemplatesIndex* createIndexImpl(std::int32_t threads, std::uint64_t, const Template* const*) override {
    index_threads = threads;
    return nullptr;
  }
  // Counts searches that reach the implementation; the tests expect this to stay 0 for every
  // refused call.
  void searchImpl(bool, std::uint64_t, const Template* const*, TemplatesIndex&, std::int64_t,
                  const SearchResultPtrs&) override {
    ++searches;
  }
  // Each ROC lookup echoes its argument in a different slot of the point.
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double d) override { return {d, 0.1, 0.2, 0.3}; }
  ROCCurvePoint getROCCurvePointByFARImpl(double d) override { return {1.0, d, 0.2, 0.3}; }
  ROCCurvePoint getROCCurvePointByFRRImpl(double d) override { return {1.0, 0.1, d, 0.3}; }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double d) override { return {1.0, 0.1, 0.2, d}; }
  Template* cloneTemplate(const Template*) override { return nullptr; }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t,
                                            std::int32_t* out, std::int32_t) override {
    // Writes 0, so an output left at the caller's -3 shows the export refused the call before this
    // ran.
    out[0] = 0;
  }

  // Counters read by the tests; each stays 0 unless a call reaches the matching override.
  std::int32_t index_threads = 0;
  std::int32_t resizable_threads = 0;
  int searches = 0;

 private:
  // Takes a row from storage and wraps it in a template of method M.
  Template* makeTemplate() {
    auto row = storage.allocate();
    return new M(row.second, row.first);
  }
  // Holds the rows of every template this recognizer makes.
  FeatureStorage<float32_template_type> storage{128, 128, 0};
};

// One live object of each kind, made through the exports where the library
// makes them without models.
struct Objects {
  // Makes a service over an empty config folder, then a manual capturer from a written config, a
  // calibrator, one face sample from the black frame with eyes at (140, 100) and (180, 100), and a
  // template from the test recognizer. EXPECT lets construction continue with null members, which
  // each test can then check.
  Objects() {
    const std::string conf = lumivex_test::makeTempDir() + "/conf";
    mkdir(conf.c_str(), 0755);
    ApiExc e;
    service = LUMIVEX_OBJ(LumivexService_constructor2)(conf.c_str(), 0, nullptr, e());
    EXPECT_NE(service, nullptr) << e.message();
    const std::string ini = conf + "/manual.ini";
    FILE* f = std::fopen(ini.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      std::fputs("%YAML:1.0\ncapturer_impl_name: \"manual_capturer\"\nDONOTHING: 1\n", f);
      // The file is closed, so its text is flushed before the capturer reads it.
      std::fclose(f);
    }
    capturer = LUMIVEX_OBJ(LumivexService_createCapturerE)(service, ini.c_str(), 0, nullptr, nullptr, e());
    EXPECT_NE(capturer, nullptr) << e.message();
    calibrator = LUMIVEX_OBJ(LumivexService_createCameraCalibrator)(service, e());
    EXPECT_NE(calibrator, nullptr) << e.message();
    sample = LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points)(capturer, bgr.data(), 320, 240,
                                                                       LUMIVEX_FORMAT_BGR, 140, 100, 180, 100, e());
    EXPECT_NE(sample, nullptr) << e.message();
    int stream = 0;
    // The template comes from the test recognizer, whose load ignores the stream, so readNothing
    // is enough.
    templ = LUMIVEX_OBJ(Recognizer_loadTemplate)(recognizerHandle(), &stream, readNothing, e());
    EXPECT_NE(templ, nullptr) << e.message();
    // Turns the handle back into a Template through the apiObject it points at.
    const Template* arr[1] = {static_cast<const Template*>(reinterpret_cast<apiObject*>(templ))};
    // The index is built in place over that single template.
    index = std::make_unique<TemplatesIndexOf<M>>(1, 1, arr);
  }
  // The index is released first, before templ, from which it was built. The handles then go in
  // reverse order of making, with the service last.
  ~Objects() {
    index.reset();
    for (void* h : {static_cast<void*>(templ), static_cast<void*>(sample), static_cast<void*>(calibrator),
                    static_cast<void*>(capturer), static_cast<void*>(service)})
      LUMIVEX_OBJ(apiObject_destructor)(h);
  }
  // Handles for objects that Objects owns. Each pointer goes through its apiObject base before
  // becoming an opaque handle, and none of these reaches apiObject_destructor.
  HRecognizer recognizerHandle() { return reinterpret_cast<HRecognizer>(static_cast<apiObject*>(&recognizer)); }
  HTemplatesIndex indexHandle() { return reinterpret_cast<HTemplatesIndex>(static_cast<apiObject*>(index.get())); }
  HStructStorage storageHandle() { return reinterpret_cast<HStructStorage>(static_cast<apiObject*>(&storage)); }

  // One black 320x240 BGR frame shared by every image argument; the encoded-image calls are given
  // only its first 16 bytes.
  std::vector<unsigned char> bgr = std::vector<unsigned char>(320 * 240 * 3, 0);
  HLumivexService service = nullptr;
  HCapturer capturer = nullptr;
  HCameraCalibrator calibrator = nullptr;
  HRawSample sample = nullptr;
  HTemplate templ = nullptr;
  CheckedRecognizer recognizer;
  std::unique_ptr<TemplatesIndex> index;
  // Default-constructed; its handle serves the StructStorage cases.
  StructStorage storage;
};

// One export with a bad handle in one argument: `call` passes `handle` there
// and valid values elsewhere, and tells whether the result was the zero
// value.
struct Case {
  // Export name, shown through SCOPED_TRACE.
  const char* name;
  // Argument name as it appears in the expected message.
  const char* argument;
  // Expected type name; it also selects the foreign object in foreignFor.
  const char* kind;
  // The export's wrap code, appended to every expected message through suffix.
  std::uint32_t wrap;
  // Runs the export once with handle in the tested slot. It returns true when every output it
  // checks still holds its zero value or sentinel.
  std::function<bool(void* handle, HApiException* e)> call;
  // An element of a handle array: a NULL element is the operation's own check.
  bool element = false;
};

template <class H>
H as(void* h) {
  // Shorthand cast from the raw test handle to the export's handle type.
  return reinterpret_cast<H>(h);
}

std::vector<Case> serviceCases(Objects& o) {
  // Every case expects the handle error, so any reading of this config has to come after the
  // handle check.
  const char* ini = "absent.ini";
  const unsigned char* img = o.bgr.data();
  // Shared by the createVideoWorker case. The four callback slots all get the same non-null
  // address, and the three counts are 1.
  auto vw = [](void* h, HApiException* e) {
    return LUMIVEX_OBJ(LumivexService_createVideoWorker)(as<HLumivexService>(h), &g_tracking_callback_target,
                                                          &g_tracking_callback_target, &g_tracking_callback_target,
                                                          &g_tracking_callback_target, "vw.ini", 0, nullptr, nullptr,
                                                          "rec.ini", 1, 1, 1, e) == nullptr;
  };
  // The two video worker exports share one wrap code, and so do the two depth liveness forms.
  return {
      {"createQualityEstimator", "service", "LumivexService", 0xddf87638,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createQualityEstimator)(as<HLumivexService>(h), ini, e) == nullptr;
       }},
      {"createFaceQualityEstimator", "service", "LumivexService", 0xd4f5c8c1,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createFaceQualityEstimator)(as<HLumivexService>(h), ini, e) == nullptr;
       }},
      {"createAgeGenderEstimator", "service", "LumivexService", 0x8ed54cc7,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createAgeGenderEstimator)(as<HLumivexService>(h), ini, e) == nullptr;
       }},
      {"createLivenessEstimator", "service", "LumivexService", 0x44112df0,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createLivenessEstimator)(as<HLumivexService>(h), e) == nullptr;
       }},
      {"loadRawSample", "service", "LumivexService", 0xbaaeef1b,
       [=](void* h, HApiException* e) {
         int stream = 0;
         return LUMIVEX_OBJ(LumivexService_loadRawSample)(as<HLumivexService>(h), &stream, readNothing, e) ==
                nullptr;
       }},
      {"loadRawSampleWithoutImage_raw_image", "service", "LumivexService", 0x5c6fb21d,
       [=](void* h, HApiException* e) {
         int stream = 0;
         return LUMIVEX_OBJ(LumivexService_loadRawSampleWithoutImage_raw_image)(
                    as<HLumivexService>(h), &stream, readNothing, img, 320, 240, LUMIVEX_FORMAT_BGR, 0, -1,
                    -1, -1, -1, 0.0, 0.0, 1.0, e) == nullptr;
       }},
      {"loadRawSampleWithoutImage_encoded_image", "service", "LumivexService", 0xfd154c6d,
       [=](void* h, HApiException* e) {
         int stream = 0;
         return LUMIVEX_OBJ(LumivexService_loadRawSampleWithoutImage_encoded_image)(
                    as<HLumivexService>(h), &stream, readNothing, img, 16, 0.0, 0.0, 1.0, e) == nullptr;
       }},
      {"createEmotionsEstimator", "service", "LumivexService", 0x8b488828,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createEmotionsEstimator)(as<HLumivexService>(h), ini, e) == nullptr;
       }},
      {"createCapturerE", "service", "LumivexService", 0x7c7b4c95,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createCapturerE)(as<HLumivexService>(h), ini, 0, nullptr, nullptr, e) ==
                nullptr;
       }},
      {"createCameraCalibrator", "service", "LumivexService", 0x85a5a97d,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createCameraCalibrator)(as<HLumivexService>(h), e) == nullptr;
       }},
      {"createRecognizer2", "service", "LumivexService", 0x0d33c4f6,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createRecognizer2)(as<HLumivexService>(h), ini, 0, nullptr, nullptr, 1,
                                                              0, 0, e) == nullptr;
       }},
      {"createVideoWorker", "service", "LumivexService", 0xd5802f51, vw},
      {"createVideoWorker_sti_age_gender_emotions", "service", "LumivexService", 0xd5802f51,
       [=](void* h, HApiException* e) {
         void* cb = &g_tracking_callback_target;
         // The longer video worker form takes five callback addresses; only the service handle is
         // bad here.
         return LUMIVEX_OBJ(LumivexService_createVideoWorker_sti_age_gender_emotions)(
                    as<HLumivexService>(h), cb, cb, cb, cb, cb, "vw.ini", 0, 0.5f, 1.0f, nullptr, nullptr, "rec.ini",
                    0, nullptr, nullptr, 1, 1, 1, 0, 0, 0, e) == nullptr;
       }},
      {"createDepthLivenessEstimator", "service", "LumivexService", 0x44076bb6,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createDepthLivenessEstimator)(as<HLumivexService>(h), ini, e) == nullptr;
       }},
      {"createDepthLivenessEstimatorE", "service", "LumivexService", 0x44076bb6,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createDepthLivenessEstimatorE)(as<HLumivexService>(h), ini, 0, nullptr,
                                                                          nullptr, e) == nullptr;
       }},
      {"createIRLivenessEstimatorE", "service", "LumivexService", 0xc13772f1,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createIRLivenessEstimatorE)(as<HLumivexService>(h), ini, 0, nullptr,
                                                                       nullptr, e) == nullptr;
       }},
      {"createLiveness2DEstimatorE", "service", "LumivexService", 0x4dc56626,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createLiveness2DEstimatorE)(as<HLumivexService>(h), ini, 0, nullptr,
                                                                       nullptr, e) == nullptr;
       }},
      {"createFaceAttributesEstimator", "service", "LumivexService", 0x9ffca5fc,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_createFaceAttributesEstimator)(as<HLumivexService>(h), ini, 0, nullptr,
                                                                          nullptr, e) == nullptr;
       }},
      {"ProcessingBlock_createProcessingBlock", "service", "LumivexService", 0x836504a0,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(LumivexService_ProcessingBlock_createProcessingBlock)(as<HLumivexService>(h), nullptr,
                                                                                  e) == nullptr;
       }},
  };
}

std::vector<Case> sampleCases(Objects& o) {
  const char* s = "sample";
  const char* k = "RawSample";
  // Cases whose exports report through callbacks or have no return value return true
  // unconditionally; for them only the code and the message are checked.
  return {
      {"getRectangle", s, k, 0x5a524e58,
       [](void* h, HApiException* e) {
         int32_t x = 0, y = 0, w = 0, ht = 0;
         LUMIVEX_OBJ(RawSample_getRectangle)(as<HRawSample>(h), &x, &y, &w, &ht, e);
         // All four outputs must still be 0.
         return x == 0 && y == 0 && w == 0 && ht == 0;
       }},
      {"getLandmarks", s, k, 0xd7535900,
       [](void* h, HApiException* e) {
         int v = 0;
         LUMIVEX_OBJ(RawSample_getLandmarks)(as<HRawSample>(h), &v, assignFloats, e);
         return true;
       }},
      {"getIrisLandmarks", s, k, 0x7f8beb08,
       [](void* h, HApiException* e) {
         int v = 0;
         LUMIVEX_OBJ(RawSample_getIrisLandmarks)(as<HRawSample>(h), &v, assignFloats, e);
         return true;
       }},
      {"getLeftEye", s, k, 0xb0634f35,
       [](void* h, HApiException* e) {
         float x = 0, y = 0;
         LUMIVEX_OBJ(RawSample_getLeftEye)(as<HRawSample>(h), &x, &y, e);
         return x == 0 && y == 0;
       }},
      {"getRightEye", s, k, 0xa3594be1,
       [](void* h, HApiException* e) {
         float x = 0, y = 0;
         LUMIVEX_OBJ(RawSample_getRightEye)(as<HRawSample>(h), &x, &y, e);
         return x == 0 && y == 0;
       }},
      {"getAngles", s, k, 0xef4fd2e0,
       [](void* h, HApiException* e) {
         float a = 0, b = 0, c = 0;
         LUMIVEX_OBJ(RawSample_getAngles)(as<HRawSample>(h), &a, &b, &c, e);
         return a == 0 && b == 0 && c == 0;
       }},
      {"getID", s, k, 0xa181eb11,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(RawSample_getID)(as<HRawSample>(h), e) == 0; }},
      {"getType", s, k, 0xd5d40bc3,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(RawSample_getType)(as<HRawSample>(h), e) == 0; }},
      {"getScore", s, k, 0x190f2870,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(RawSample_getScore)(as<HRawSample>(h), e) == 0.0f; }},
      {"getFaceCutRectangle", s, k, 0xc2e8982d,
       [](void* h, HApiException* e) {
         // Only the first and the last of the eight corner values are checked.
         float corners[8] = {};
         LUMIVEX_OBJ(RawSample_getFaceCutRectangle)(as<HRawSample>(h), 0, corners, e);
         return corners[0] == 0 && corners[7] == 0;
       }},
      {"save", s, k, 0x2a7e52db,
       [](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(RawSample_save)(as<HRawSample>(h), &stream, writeNothing, 0, e);
         return true;
       }},
      {"save_without_image", s, k, 0x2a7e52db,
       [](void* h, HApiException* e) {
         int stream = 0;
         // This export takes the exception slot before its trailing three numbers.
         LUMIVEX_OBJ(RawSample_save_without_image)(as<HRawSample>(h), &stream, writeNothing, e, 0.0, 0.0, 1.0);
         return true;
       }},
      {"getFrameID", s, k, 0xbd587d1f,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(RawSample_getFrameID)(as<HRawSample>(h), e) == 0; }},
      {"hasOriginalImage", s, k, 0xf918d17a,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(RawSample_hasOriginalImage)(as<HRawSample>(h), e) == 0; }},
      {"getOriginalImage", s, k, 0x5f027d81,
       [](void* h, HApiException* e) {
         int32_t rows = 0, cols = 0, type = 0;
         const void* data = nullptr;
         LUMIVEX_OBJ(RawSample_getOriginalImage)(as<HRawSample>(h), &rows, &cols, &type, &data, e);
         return rows == 0 && data == nullptr;
       }},
      {"cutFaceImage", s, k, 0x14c54d8f,
       [](void* h, HApiException* e) {
         int stream = 0;
         int32_t w = 0, ht = 0;
         LUMIVEX_OBJ(RawSample_cutFaceImage)(as<HRawSample>(h), &stream, writeNothing, &w, &ht, 0, -1, 0, e);
         return w == 0 && ht == 0;
       }},
      {"cutFaceImage_original_raw_image", s, k, 0x9892118f,
       [&o](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(RawSample_cutFaceImage_original_raw_image)(as<HRawSample>(h), o.bgr.data(), 320, 240,
                                                                LUMIVEX_FORMAT_BGR, &stream, writeNothing, 0, 0, e);
         return true;
       }},
      {"cutFaceImage_original_raw_image_with_crop", s, k, 0x9892118f,
       [&o](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(RawSample_cutFaceImage_original_raw_image_with_crop)(
             as<HRawSample>(h), o.bgr.data(), 320, 240, LUMIVEX_FORMAT_BGR, 0, -1, -1, -1, -1, &stream,
             writeNothing, 0, 0, e);
         return true;
       }},
      {"downscaleToPreferredSize", s, k, 0x948a78f8,
       [](void* h, HApiException* e) {
         return LUMIVEX_OBJ(RawSample_downscaleToPreferredSize)(as<HRawSample>(h), e) == nullptr;
       }},
      {"toContext", s, k, 0x5a524e58,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(RawSample_toContext)(as<HRawSample>(h), e) == nullptr; }},
  };
}

std::vector<Case> capturerCases(Objects& o) {
  const char* c = "capturer";
  const char* k = "Capturer";
  const unsigned char* img = o.bgr.data();
  // Two points of three floats each, at the eye positions the sample was made with; the count
  // argument below is 2.
  const float points[6] = {140, 100, 0, 180, 100, 0};
  return {
      {"capture_raw_image", c, k, 0x0079b9e5,
       [=](void* h, HApiException* e) {
         int v = 0;
         // Captured samples would arrive through the assign callback, which does nothing, so this
         // case checks only the error.
         LUMIVEX_OBJ(Capturer_capture_raw_image)(as<HCapturer>(h), img, 320, 240, LUMIVEX_FORMAT_BGR, &v,
                                                 assignNothing, e);
         return true;
       }},
      {"capture_raw_image_with_crop", c, k, 0x0079b9e5,
       [=](void* h, HApiException* e) {
         int v = 0;
         LUMIVEX_OBJ(Capturer_capture_raw_image_with_crop)(as<HCapturer>(h), img, 320, 240, LUMIVEX_FORMAT_BGR, 0,
                                                           -1, -1, -1, -1, &v, assignNothing, e);
         return true;
       }},
      {"capture_encoded_image", c, k, 0x8b25c593,
       [=](void* h, HApiException* e) {
         int v = 0;
         LUMIVEX_OBJ(Capturer_capture_encoded_image)(as<HCapturer>(h), img, 16, &v, assignNothing, e);
         return true;
       }},
      {"manualCapture_raw_image_eyes_points", c, k, 0xe918c280,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points)(as<HCapturer>(h), img, 320, 240,
                                                                          LUMIVEX_FORMAT_BGR, 140, 100, 180, 100,
                                                                          e) == nullptr;
       }},
      {"manualCapture_raw_image_eyes_points_with_crop", c, k, 0xe918c280,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(Capturer_manualCapture_raw_image_eyes_points_with_crop)(
                    as<HCapturer>(h), img, 320, 240, LUMIVEX_FORMAT_BGR, 0, -1, -1, -1, -1, 140, 100, 180, 100,
                    e) == nullptr;
       }},
      {"manualCapture_raw_image_points_vector", c, k, 0x4e69451b,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector)(as<HCapturer>(h), img, 320, 240,
                                                                            LUMIVEX_FORMAT_BGR, points, 2,
                                                                            e) == nullptr;
       }},
      {"manualCapture_raw_image_points_vector_with_crop", c, k, 0x4e69451b,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(Capturer_manualCapture_raw_image_points_vector_with_crop)(
                    as<HCapturer>(h), img, 320, 240, LUMIVEX_FORMAT_BGR, 0, -1, -1, -1, -1, points, 2, e) ==
                nullptr;
       }},
      {"manualCapture_encoded_image_eyes_points", c, k, 0x7df96daf,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(Capturer_manualCapture_encoded_image_eyes_points)(as<HCapturer>(h), img, 16, 140, 100,
                                                                              180, 100, e) == nullptr;
       }},
      {"manualCapture_encoded_image_points_vector", c, k, 0xda24ad10,
       [=](void* h, HApiException* e) {
         return LUMIVEX_OBJ(Capturer_manualCapture_encoded_image_points_vector)(as<HCapturer>(h), img, 16, points,
                                                                                2, e) == nullptr;
       }},
      {"resetHistory", c, k, 0x2e8a48bf,
       [](void* h, HApiException* e) {
         LUMIVEX_OBJ(Capturer_resetHistory)(as<HCapturer>(h), e);
         return true;
       }},
      {"getType", c, k, 0x26b008d8,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(Capturer_getType)(as<HCapturer>(h), e) == 0; }},
      {"setParameter", c, k, 0xd09a428d,
       [](void* h, HApiException* e) {
         LUMIVEX_OBJ(Capturer_setParameter)(as<HCapturer>(h), "min_size", 1.0, e);
         return true;
       }},
  };
}

std::vector<Case> calibratorCases(Objects& o) {
  const char* c = "calibrator";
  const char* k = "CameraCalibrator";
  const unsigned char* img = o.bgr.data();
  return {
      {"initCalibration", c, k, 0xa2354287,
       [](void* h, HApiException* e) {
         LUMIVEX_OBJ(CameraCalibrator_initCalibration)(as<HCameraCalibrator>(h), 320, 240, 0, 9, 6, 0, 0, 0, 0, e);
         return true;
       }},
      {"addImage", c, k, 0xe7d37f78,
       [=](void* h, HApiException* e) {
         // found and taken start at 7, so a refused call that wrote either one would show.
         int32_t found = 7, taken = 7;
         float pattern[128] = {};
         LUMIVEX_OBJ(CameraCalibrator_addImage)(as<HCameraCalibrator>(h), img, 320, 240, LUMIVEX_FORMAT_BGR,
                                                &found, &taken, pattern, e);
         return found == 7 && taken == 7;
       }},
      {"addImage_with_crop", c, k, 0xe7d37f78,
       [=](void* h, HApiException* e) {
         int32_t found = 7, taken = 7;
         float pattern[128] = {};
         LUMIVEX_OBJ(CameraCalibrator_addImage_with_crop)(as<HCameraCalibrator>(h), img, 320, 240,
                                                          LUMIVEX_FORMAT_BGR, 0, -1, -1, -1, -1, &found, &taken,
                                                          pattern, e);
         return found == 7 && taken == 7;
       }},
      {"getPatternSpaceCoverProgress", c, k, 0xb085792e,
       [](void* h, HApiException* e) {
         return LUMIVEX_OBJ(CameraCalibrator_getPatternSpaceCoverProgress)(as<HCameraCalibrator>(h), e) == 0.0f;
       }},
      {"getTip", c, k, 0xf3be4705,
       [](void* h, HApiException* e) {
         float pattern[128] = {};
         return LUMIVEX_OBJ(CameraCalibrator_getTip)(as<HCameraCalibrator>(h), pattern, e) == 0;
       }},
      {"calibrate", c, k, 0x3781cfb6,
       [](void* h, HApiException* e) {
         return LUMIVEX_OBJ(CameraCalibrator_calibrate)(as<HCameraCalibrator>(h), 10, e) == 0.0f;
       }},
      {"saveCameraParameters", c, k, 0xc317683a,
       [](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(CameraCalibrator_saveCameraParameters)(as<HCameraCalibrator>(h), &stream, writeNothing, e);
         return true;
       }},
      {"loadCameraParameters", c, k, 0x11f36e1b,
       [](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(CameraCalibrator_loadCameraParameters)(as<HCameraCalibrator>(h), &stream, readNothing, e);
         return true;
       }},
      {"undistort", c, k, 0xc698cbb7,
       [=](void* h, HApiException* e) {
         // A full-size output frame, so a call that got past the check would have room to write.
         std::vector<unsigned char> out(320 * 240 * 3);
         LUMIVEX_OBJ(CameraCalibrator_undistort)(as<HCameraCalibrator>(h), img, 320, 240, LUMIVEX_FORMAT_BGR, 0.5f,
                                                 out.data(), e);
         return true;
       }},
      {"undistort_with_crop", c, k, 0xc698cbb7,
       [=](void* h, HApiException* e) {
         std::vector<unsigned char> out(320 * 240 * 3);
         LUMIVEX_OBJ(CameraCalibrator_undistort_with_crop)(as<HCameraCalibrator>(h), img, 320, 240,
                                                           LUMIVEX_FORMAT_BGR, 0, -1, -1, -1, -1, 0.5f, out.data(), e);
         return true;
       }},
  };
}

std::vector<Case> storageAndTemplateCases(Objects& o) {
  // The valid template and index that the secondary-handle cases put in the other arguments.
  HTemplate t = o.templ;
  HTemplatesIndex i = o.indexHandle();
  return {
      {"get_int64", "storage", "StructStorage", 0xb2143eeb,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(StructStorage_get_int64)(as<HStructStorage>(h), 0, e) == 0; }},
      {"get_double", "storage", "StructStorage", 0xd356626d,
       [](void* h, HApiException* e) {
         return LUMIVEX_OBJ(StructStorage_get_double)(as<HStructStorage>(h), 0, e) == 0.0;
       }},
      {"get_pointer", "storage", "StructStorage", 0x29298058,
       [](void* h, HApiException* e) {
         return LUMIVEX_OBJ(StructStorage_get_pointer)(as<HStructStorage>(h), 0, e) == nullptr;
       }},
      {"Template_getMethodName", "templ", "Template", 0xf97e1f1b,
       [](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(Template_getMethodName)(as<HTemplate>(h), &stream, writeNothing, e);
         return true;
       }},
      {"Template_save", "templ", "Template", 0x31644799,
       [](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(Template_save)(as<HTemplate>(h), &stream, writeNothing, e);
         return true;
       }},
      {"TemplatesIndex_getMethodName", "index", "TemplatesIndex", 0xce9a7eea,
       [](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(TemplatesIndex_getMethodName)(as<HTemplatesIndex>(h), &stream, writeNothing, e);
         return true;
       }},
      {"TemplatesIndex_size", "index", "TemplatesIndex", 0x2404444b,
       [](void* h, HApiException* e) { return LUMIVEX_OBJ(TemplatesIndex_size)(as<HTemplatesIndex>(h), e) == 0u; }},
      {"TemplatesIndex_at", "index", "TemplatesIndex", 0xa58ccf7a,
       [](void* h, HApiException* e) {
         return LUMIVEX_OBJ(TemplatesIndex_at)(as<HTemplatesIndex>(h), 0, e) == nullptr;
       }},
      {"TemplatesIndex_reserveSearchMemory", "index", "TemplatesIndex", 0x712949dc,
       [](void* h, HApiException* e) {
         LUMIVEX_OBJ(TemplatesIndex_reserveSearchMemory)(as<HTemplatesIndex>(h), 1, e);
         return true;
       }},
      // Secondary handles of the recognizer's exports.
      {"verifyMatch_v2 template1", "template1", "Template", 0xec9182cb,
       [&o, t](void* h, HApiException* e) {
         double d = -1, far = -1, frr = -1, score = -1;
         // The bad handle goes in the first template slot, with a valid recognizer and second
         // template. d and score still at -1 show that nothing was matched.
         LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(o.recognizerHandle(), as<HTemplate>(h), t, &d, &far, &frr, &score,
                                                e);
         return d == -1 && score == -1;
       }},
      {"verifyMatch template2", "template2", "Template", 0xec9182cb,
       [&o, t](void* h, HApiException* e) {
         double d = -1, far = -1, frr = -1;
         // Here the bad handle is the second template.
         LUMIVEX_OBJ(Recognizer_verifyMatch)(o.recognizerHandle(), t, as<HTemplate>(h), &d, &far, &frr, e);
         return d == -1;
       }},
      {"createIndex templates[1]", "templates[1]", "Template", 0x24aa467a,
       [&o, t](void* h, HApiException* e) {
         // The bad handle is the second element, so the message names templates[1]. index_threads
         // still at 0 shows createIndexImpl was not reached.
         const HTemplate arr[2] = {t, as<HTemplate>(h)};
         const bool zero = LUMIVEX_OBJ(Recognizer_createIndex)(o.recognizerHandle(), 2, arr, 1, e) == nullptr;
         return zero && o.recognizer.index_threads == 0;
       },
       true},
      {"search_v2 queries[0]", "queries[0]", "Template", 0xac20607a,
       [&o, i](void* h, HApiException* e) {
         // A one-query search with the bad query. idx keeps 5 and searches stays 0 when the call
         // is refused.
         const HTemplate q[1] = {as<HTemplate>(h)};
         int64_t idx = 5;
         float dist = 5, far = 5, frr = 5, score = 5;
         LUMIVEX_OBJ(Recognizer_search_v2)(o.recognizerHandle(), 0, 1, q, i, 1, &idx, &dist, &far, &frr, &score,
                                           e);
         return idx == 5 && o.recognizer.searches == 0;
       },
       true},
      {"chooseRepresentativeTemplatesSet templates[0]", "templates[0]", "Template", 0x0eb10708,
       [&o](void* h, HApiException* e) {
         const HTemplate arr[1] = {as<HTemplate>(h)};
         const uint8_t flags[1] = {0};
         // -3 is never written by the stub, so an unchanged value shows the set was not chosen.
         int32_t out[1] = {-3};
         LUMIVEX_OBJ(Recognizer_chooseRepresentativeTemplatesSet)(o.recognizerHandle(), arr, flags, 1, out, 1, e);
         return out[0] == -3;
       },
       true},
  };
}

std::vector<Case> recognizerCases(Objects& o) {
  const char* r = "recognizer";
  const char* k = "Recognizer";
  HTemplate t = o.templ;
  HTemplatesIndex i = o.indexHandle();
  // The valid template, index and sample placed in the arguments that are not under test.
  HRawSample sample = o.sample;
  std::vector<Case> cases = {
      {"getMethodName", r, k, 0x83a5300b,
       [](void* h, HApiException* e) {
         int stream = 0;
         LUMIVEX_OBJ(Recognizer_getMethodName)(as<HRecognizer>(h), &stream, writeNothing, e);
         return true;
       }},
      {"processing", r, k, 0x98864ff8,
       [=](void* h, HApiException* e) {
         // processing gets the live sample, so only the recognizer handle is bad.
         return LUMIVEX_OBJ(Recognizer_processing)(as<HRecognizer>(h), sample, e) == nullptr;
       }},
      {"loadTemplate", r, k, 0xbed5e953,
       [](void* h, HApiException* e) {
         int stream = 0;
         return LUMIVEX_OBJ(Recognizer_loadTemplate)(as<HRecognizer>(h), &stream, readNothing, e) == nullptr;
       }},
      {"verifyMatch_v2", r, k, 0xec9182cb,
       [=](void* h, HApiException* e) {
         double d = -1, far = -1, frr = -1, score = -1;
         LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(as<HRecognizer>(h), t, t, &d, &far, &frr, &score, e);
         return d == -1;
       }},
      {"verifyMatch", r, k, 0xec9182cb,
       [=](void* h, HApiException* e) {
         double d = -1, far = -1, frr = -1;
         LUMIVEX_OBJ(Recognizer_verifyMatch)(as<HRecognizer>(h), t, t, &d, &far, &frr, e);
         return d == -1;
       }},
      {"createIndex", r, k, 0x24aa467a,
       [=](void* h, HApiException* e) {
         const HTemplate arr[1] = {t};
         return LUMIVEX_OBJ(Recognizer_createIndex)(as<HRecognizer>(h), 1, arr, 1, e) == nullptr;
       }},
      {"search_v2", r, k, 0xac20607a,
       [=](void* h, HApiException* e) {
         const HTemplate q[1] = {t};
         int64_t idx = 5;
         float dist = 5, far = 5, frr = 5, score = 5;
         LUMIVEX_OBJ(Recognizer_search_v2)(as<HRecognizer>(h), 0, 1, q, i, 1, &idx, &dist, &far, &frr, &score, e);
         return idx == 5;
       }},
      {"search", r, k, 0xac20607a,
       [=](void* h, HApiException* e) {
         const HTemplate q[1] = {t};
         int64_t idx = 5;
         float dist = 5, far = 5, frr = 5;
         LUMIVEX_OBJ(Recognizer_search)(as<HRecognizer>(h), 0, 1, q, i, 1, &idx, &dist, &far, &frr, e);
         return idx == 5;
       }},
      {"chooseRepresentativeTemplatesSet", r, k, 0x0eb10708,
       [=](void* h, HApiException* e) {
         const HTemplate arr[1] = {t};
         const uint8_t flags[1] = {0};
         int32_t out[1] = {-3};
         LUMIVEX_OBJ(Recognizer_chooseRepresentativeTemplatesSet)(as<HRecognizer>(h), arr, flags, 1, out, 1, e);
         return out[0] == -3;
       }},
  };
  using Roc2 = void (*)(HRecognizer, double, double*, double*, double*, double*, HApiException*);
  using Roc1 = void (*)(HRecognizer, double, double*, double*, double*, HApiException*);
  // Each ROC lookup in both forms, where v2 has the extra score output. The score-threshold lookup
  // has only the form with score, stored in v2 with v1 null, so the loop adds seven cases.
  const struct {
    const char* name;
    std::uint32_t wrap;
    Roc2 v2;
    Roc1 v1;
  } rocs[] = {
      {"getROCCurvePointByDistanceThreshold", 0x321e886c, LUMIVEX_OBJ(Recognizer_getROCCurvePointByDistanceThreshold_v2),
       LUMIVEX_OBJ(Recognizer_getROCCurvePointByDistanceThreshold)},
      {"getROCCurvePointByFAR", 0x01b8477c, LUMIVEX_OBJ(Recognizer_getROCCurvePointByFAR_v2),
       LUMIVEX_OBJ(Recognizer_getROCCurvePointByFAR)},
      {"getROCCurvePointByFRR", 0xb072bf51, LUMIVEX_OBJ(Recognizer_getROCCurvePointByFRR_v2),
       LUMIVEX_OBJ(Recognizer_getROCCurvePointByFRR)},
      {"getROCCurvePointByScoreThreshold", 0x18b877be, LUMIVEX_OBJ(Recognizer_getROCCurvePointByScoreThreshold),
       nullptr},
  };
  for (const auto& roc : rocs) {
    const Roc2 v2 = roc.v2;
    // The function pointer is captured by value because rocs is local and gone by the time the
    // returned lambdas run.
    cases.push_back({roc.name, r, k, roc.wrap, [v2](void* h, HApiException* e) {
                       double d = -1, far = -1, frr = -1, score = -1;
                       v2(as<HRecognizer>(h), 0.5, &d, &far, &frr, &score, e);
                       return d == -1 && score == -1;
                     }});
    // A row without an older form adds only one case.
    if (roc.v1 == nullptr) continue;
    const Roc1 v1 = roc.v1;
    cases.push_back({roc.name, r, k, roc.wrap, [v1](void* h, HApiException* e) {
                       double d = -1, far = -1, frr = -1;
                       v1(as<HRecognizer>(h), 0.5, &d, &far, &frr, e);
                       return d == -1;
                     }});
  }
  return cases;
}

// Concatenates the six families in a fixed order. Some lambdas hold o by reference and others hold
// handles copied from it, so o must outlive the returned cases.
std::vector<Case> allCases(Objects& o) {
  std::vector<Case> all;
  // family is a copy of each list element, because initializer_list elements are const; the moves
  // take from that copy.
  for (auto family : {serviceCases(o), sampleCases(o), capturerCases(o), calibratorCases(o),
                      storageAndTemplateCases(o), recognizerCases(o)})
    for (auto& c : family) all.push_back(std::move(c));
  return all;
}

// A live object of another kind than `kind`: the calibrator stands in for a
// face sample, the face sample for everything else.
void* foreignFor(Objects& o, const std::string& kind) {
  return kind == "RawSample" ? static_cast<void*>(o.calibrator) : static_cast<void*>(o.sample);
}

}  // namespace

TEST(HandleChecksCapiTest, NullDeadAndForeignHandlesAreRefusedWithTheOperationsWrapCode) {
  Objects o;
  ASSERT_NE(o.sample, nullptr);
  ApiExc e;
  // The sample's id is read first, so the end of the test can show that passing it where other
  // kinds are expected changed nothing.
  const int32_t sample_id = LUMIVEX_OBJ(RawSample_getID)(o.sample, e());
  ASSERT_EQ(e.handle, nullptr) << e.message();
  // A stack int: a valid address that the library never made.
  int not_an_object = 0;
  for (const Case& c : allCases(o)) {
    // Several cases share a name, such as the two forms of each ROC lookup; the trace still
    // narrows a failure to one export.
    SCOPED_TRACE(c.name);
    // Three bad handles per case, each with its own code and message: NULL, an address that is no
    // live object, and a live object of another kind.
    const struct {
      void* handle;
      std::uint32_t code;
      std::string text;
    } bad[] = {
        {nullptr, 0x1c9e5a27, nullHandle(c.argument, c.kind)},
        {&not_an_object, 0x6a4f0d39, deadHandle(c.argument)},
        {foreignFor(o, c.kind), 0x3b81c6e5, wrongKind(c.argument, c.kind)},
    };
    for (const auto& b : bad) {
      // Array-element cases skip NULL, because a NULL element meets the operation's own check and
      // gives a different message.
      if (c.element && b.handle == nullptr) continue;
      // With an exception slot, the call gives the zero result, the expected code and the message
      // ending in the export's wrap code.
      EXPECT_TRUE(c.call(b.handle, e()));
      EXPECT_EQ(e.code(), b.code);
      EXPECT_EQ(e.message(), b.text + suffix(c.wrap));
      // Without an exception place: the zero value, nothing made, no crash.
      EXPECT_TRUE(c.call(b.handle, nullptr));
    }
  }
  // The face sample that stood in for every other kind is unchanged.
  EXPECT_EQ(LUMIVEX_OBJ(RawSample_getID)(o.sample, e()), sample_id);
  // This also confirms that reading the id raised nothing.
  EXPECT_EQ(e.handle, nullptr);
  // No refused search reached the recognizer, and no refused matching call left its busy flag set.
  EXPECT_EQ(o.recognizer.searches, 0);
  EXPECT_EQ(o.recognizer._matching_busy.load(), false);
}

TEST(HandleChecksCapiTest, AFaceSampleGivenAsTheSearchIndexKeepsItsIdAndNoBusyErrorAppears) {
  Objects o;
  ApiExc e;
  const int32_t id = LUMIVEX_OBJ(RawSample_getID)(o.sample, e());
  const HTemplate q[1] = {o.templ};
  int64_t idx = 5;
  float dist = 5, far = 5, frr = 5;
  // Two rounds: the second must fail the same way, which shows the first refusal left no busy
  // state that would change the error.
  for (int round = 0; round < 2; ++round) {
    LUMIVEX_OBJ(Recognizer_search)(o.recognizerHandle(), 0, 1, q, reinterpret_cast<HTemplatesIndex>(o.sample), 1,
                                   &idx, &dist, &far, &frr, e());
    EXPECT_EQ(e.code(), 0x3b81c6e5u);
    // The message names the index argument templates_index.
    EXPECT_EQ(e.message(), wrongKind("templates_index", "TemplatesIndex") + suffix(0xac20607a));
  }
  // The sample used as an index keeps its id, and the search output keeps 5.
  EXPECT_EQ(LUMIVEX_OBJ(RawSample_getID)(o.sample, e()), id);
  EXPECT_EQ(idx, 5);
  // A NULL index keeps the search's own wrong-index check.
  LUMIVEX_OBJ(Recognizer_search)(o.recognizerHandle(), 0, 1, q, nullptr, 1, &idx, &dist, &far, &frr, e());
  EXPECT_EQ(e.code(), 0x610f8926u);
  // The real index still searches.
  LUMIVEX_OBJ(Recognizer_search)(o.recognizerHandle(), 0, 1, q, o.indexHandle(), 1, &idx, &dist, &far, &frr, e());
  EXPECT_EQ(e.handle, nullptr) << e.message();
  // Only this search reached the recognizer.
  EXPECT_EQ(o.recognizer.searches, 1);
}

TEST(HandleChecksCapiTest, ProcessingKeepsTheFaceSampleCheckForNullAndForeignSamples) {
  Objects o;
  ApiExc e;
  // The processing export keeps its own wrong-sample check for NULL and for live objects of
  // another kind. All three get one code and one text instead of the general handle messages.
  const std::string text = "Assertion 'ptr2' failed (wrong sample ), error code: 0x6001ae69." + suffix(0x98864ff8);
  for (void* sample : {static_cast<void*>(nullptr), static_cast<void*>(o.calibrator), static_cast<void*>(o.templ)}) {
    EXPECT_EQ(LUMIVEX_OBJ(Recognizer_processing)(o.recognizerHandle(), sample, e()), nullptr);
    EXPECT_EQ(e.code(), 0x6001ae69u);
    EXPECT_EQ(e.message(), text);
  }
  int not_an_object = 0;
  // An address that is no live object still gets the general dead-handle message, under the
  // processing wrap code.
  EXPECT_EQ(LUMIVEX_OBJ(Recognizer_processing)(o.recognizerHandle(), &not_an_object, e()), nullptr);
  EXPECT_EQ(e.message(), deadHandle("sample") + suffix(0x98864ff8));
  // None of the refused calls left the processing busy flag set.
  EXPECT_FALSE(o.recognizer._processing_busy.load());
  // A live sample makes a template through processingImpl, and the test then destroys it.
  HTemplate made = LUMIVEX_OBJ(Recognizer_processing)(o.recognizerHandle(), o.sample, e());
  EXPECT_NE(made, nullptr) << e.message();
  LUMIVEX_OBJ(apiObject_destructor)(made);
}

TEST(HandleChecksCapiTest, NullRequiredPointersAreRefusedBeforeAnythingIsWritten) {
  Objects o;
  HRecognizer r = o.recognizerHandle();
  HTemplate t = o.templ;
  HRawSample s = o.sample;
  // Each case passes NULL in one pointer argument and -7 in the others; argument is the parameter
  // name the message should carry.
  const struct {
    const char* argument;
    std::uint32_t wrap;
    std::function<bool(HApiException*)> call;  // true when the other outputs kept their values
  } cases[] = {
      {"x", 0x5a524e58,
       [=](HApiException* e) {
         int32_t y = -7, w = -7, h = -7;
         LUMIVEX_OBJ(RawSample_getRectangle)(s, nullptr, &y, &w, &h, e);
         return y == -7 && w == -7 && h == -7;
       }},
      {"height", 0x5a524e58,
       [=](HApiException* e) {
         int32_t x = -7, y = -7, w = -7;
         LUMIVEX_OBJ(RawSample_getRectangle)(s, &x, &y, &w, nullptr, e);
         return x == -7 && y == -7 && w == -7;
       }},
      {"y", 0xb0634f35,
       [=](HApiException* e) {
         float x = -7;
         LUMIVEX_OBJ(RawSample_getLeftEye)(s, &x, nullptr, e);
         return x == -7;
       }},
      {"x", 0xa3594be1,
       [=](HApiException* e) {
         float y = -7;
         LUMIVEX_OBJ(RawSample_getRightEye)(s, nullptr, &y, e);
         return y == -7;
       }},
      {"roll", 0xef4fd2e0,
       [=](HApiException* e) {
         float yaw = -7, pitch = -7;
         LUMIVEX_OBJ(RawSample_getAngles)(s, &yaw, &pitch, nullptr, e);
         return yaw == -7 && pitch == -7;
       }},
      {"corners", 0xc2e8982d,
       [=](HApiException* e) {
         // Here the corners array itself is NULL, and there are no other outputs to check.
         LUMIVEX_OBJ(RawSample_getFaceCutRectangle)(s, 0, nullptr, e);
         return true;
       }},
      {"data", 0x5f027d81,
       [=](HApiException* e) {
         int32_t rows = -7, cols = -7, type = -7;
         LUMIVEX_OBJ(RawSample_getOriginalImage)(s, &rows, &cols, &type, nullptr, e);
         return rows == -7 && cols == -7 && type == -7;
       }},
      {"width", 0x14c54d8f,
       [=](HApiException* e) {
         int stream = 0;
         int32_t h = -7;
         // A NULL width is refused even though height and the stream are given.
         LUMIVEX_OBJ(RawSample_cutFaceImage)(s, &stream, writeNothing, nullptr, &h, 0, -1, 0, e);
         return h == -7;
       }},
      {"far", 0xec9182cb,
       [=](HApiException* e) {
         double d = -7, frr = -7, score = -7;
         LUMIVEX_OBJ(Recognizer_verifyMatch_v2)(r, t, t, &d, nullptr, &frr, &score, e);
         return d == -7 && frr == -7 && score == -7;
       }},
      {"distance", 0xec9182cb,
       [=](HApiException* e) {
         double far = -7, frr = -7;
         LUMIVEX_OBJ(Recognizer_verifyMatch)(r, t, t, nullptr, &far, &frr, e);
         return far == -7 && frr == -7;
       }},
      {"score", 0x18b877be,
       [=](HApiException* e) {
         double d = -7, far = -7, frr = -7;
         // The score-threshold lookup has a score output, and that is the NULL one here.
         LUMIVEX_OBJ(Recognizer_getROCCurvePointByScoreThreshold)(r, 0.5, &d, &far, &frr, nullptr, e);
         return d == -7 && far == -7 && frr == -7;
       }},
      {"frr", 0x01b8477c,
       [=](HApiException* e) {
         double d = -7, far = -7;
         LUMIVEX_OBJ(Recognizer_getROCCurvePointByFAR)(r, 0.5, &d, &far, nullptr, e);
         return d == -7 && far == -7;
       }},
  };
  ApiExc e;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    // With an exception slot the call gives the null-pointer code and message. The same call
    // without a slot must also leave the other outputs alone.
    EXPECT_TRUE(c.call(e()));
    EXPECT_EQ(e.code(), 0x58d2f7a4u);
    EXPECT_EQ(e.message(), nullPointer(c.argument) + suffix(c.wrap));
    EXPECT_TRUE(c.call(nullptr));
  }
  // No refused verify or ROC call left the matching busy flag set.
  EXPECT_FALSE(o.recognizer._matching_busy.load());
}

TEST(HandleChecksCapiTest, FaceVisibilityScoreReportsOnlyABadHandle) {
  Objects o;
  int not_an_object = 0;
  const struct {
    void* handle;
    std::uint32_t code;
    std::string message;
  } cases[] = {
      {nullptr, 0x1c9e5a27u, "Assertion 'sample' failed (NULL RawSample handle), error code: 0x1c9e5a27."},
      {&not_an_object, 0x6a4f0d39u,
       "Assertion 'apiObject::isLive(sample)' failed (not a live object of this library), error code: 0x6a4f0d39."},
      {o.calibrator, 0x3b81c6e5u,
       "Assertion 'kind(sample) == RawSample' failed (a live handle of another kind), error code: 0x3b81c6e5."},
  };
  for (const auto& c : cases) {
    ApiExc e;
    // A bad handle gives 0.0 and the expected error, both with and without an exception slot.
    EXPECT_EQ(LUMIVEX_OBJ(RawSample_getFaceVisibilityScore)(as<HRawSample>(c.handle), e()), 0.0f);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message + suffix(0x3f6d1a52));
    EXPECT_EQ(LUMIVEX_OBJ(RawSample_getFaceVisibilityScore)(as<HRawSample>(c.handle), nullptr), 0.0f);
  }
  // A live sample: the reading cannot fail and leaves the exception variable
  // as it is.
  HApiException kept = reinterpret_cast<HApiException>(&not_an_object);
  LUMIVEX_OBJ(RawSample_getFaceVisibilityScore)(o.sample, &kept);
  EXPECT_EQ(kept, reinterpret_cast<HApiException>(&not_an_object));
}

TEST(HandleChecksCapiTest, ThreadCountsAboveTheLimitAreRefused) {
  Objects o;
  ApiExc e;
  const HTemplate arr[1] = {o.templ};
  // Message for a count over 256, where argument is the parameter name.
  const auto limit = [](const std::string& argument) {
    return "Assertion '" + argument + " <= 256' failed (count above the limit), error code: 0x4d2b7c19.";
  };
  // One above the limit and the largest int32 fail in the same way.
  for (const int32_t threads : {257, std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(LUMIVEX_OBJ(Recognizer_createIndex)(o.recognizerHandle(), 1, arr, threads, e()), nullptr);
    EXPECT_EQ(e.code(), 0x4d2b7c19u);
    EXPECT_EQ(e.message(), limit("search_threads_count") + suffix(0x24aa467a));
    // createResizableIndex has no exception slot, so the refusal shows only as nullptr and as
    // resizable_threads staying 0.
    EXPECT_EQ(LUMIVEX_OBJ(Recognizer_createResizableIndex)(o.recognizerHandle(), 10, threads), nullptr);
  }
  // Neither override was reached by a refused count.
  EXPECT_EQ(o.recognizer.index_threads, 0);
  EXPECT_EQ(o.recognizer.resizable_threads, 0);
  // The limit itself is accepted and reaches the recognizer.
  EXPECT_EQ(LUMIVEX_OBJ(Recognizer_createIndex)(o.recognizerHandle(), 1, arr, 256, e()), nullptr);
  EXPECT_EQ(e.handle, nullptr) << e.message();
  EXPECT_EQ(o.recognizer.index_threads, 256);
  EXPECT_EQ(LUMIVEX_OBJ(Recognizer_createResizableIndex)(o.recognizerHandle(), 10, 256), nullptr);
  EXPECT_EQ(o.recognizer.resizable_threads, 256);

  // The video worker's counts, each in turn.
  const char* names[] = {"streams_count", "processing_threads_count", "matching_threads_count",
                         "age_gender_threads_count", "emotions_threads_count"};
  void* cb = &g_tracking_callback_target;
  for (int which = 0; which < 5; ++which) {
    SCOPED_TRACE(names[which]);
    // Valid values for the other four counts: 1 for streams, processing and matching, 0 for
    // age-gender and emotions. The count under test is then set to the largest int32.
    int32_t counts[5] = {1, 1, 1, 0, 0};
    counts[which] = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(LUMIVEX_OBJ(LumivexService_createVideoWorker_sti_age_gender_emotions)(
                  o.service, cb, cb, cb, cb, cb, "vw.ini", 0, 0.5f, 1.0f, nullptr, nullptr, "rec.ini", 0, nullptr,
                  nullptr, counts[0], counts[1], counts[2], 0, counts[3], counts[4], e()),
              nullptr);
    EXPECT_EQ(e.code(), 0x4d2b7c19u);
    // The message names the same count that was raised, under the video worker wrap code.
    EXPECT_EQ(e.message(), limit(names[which]) + suffix(0xd5802f51));
  }
  // 257 in the last argument of the short form is reported as matching_threads_count.
  EXPECT_EQ(LUMIVEX_OBJ(LumivexService_createVideoWorker)(o.service, cb, cb, cb, cb, "vw.ini", 0, nullptr, nullptr,
                                                          "rec.ini", 1, 1, 257, e()),
            nullptr);
  EXPECT_EQ(e.message(), limit("matching_threads_count") + suffix(0xd5802f51));
}

TEST(HandleChecksCapiTest, NV21ConversionRefusesNullPixelPointersAndWritesNothing) {
  // No exception argument: a refused conversion returns having written nothing.
  std::vector<uint8_t> src(2 * 2 * 2, 1), dst(6, 9);
  LUMIVEX_OBJ(NYX_convertYUV420_888ToNV21)(nullptr, 2, 2, 2, dst.data(), 6);
  // A NULL source leaves every destination byte at 9.
  EXPECT_EQ(dst, std::vector<uint8_t>(6, 9));
  // A NULL destination must return without writing anything.
  LUMIVEX_OBJ(NYX_convertYUV420_888ToNV21)(src.data(), 2, 2, 2, nullptr, 6);
  LUMIVEX_OBJ(NYX_convertYUV420_888ToNV21)(src.data(), 2, 2, 2, dst.data(), 6);
  // dst[0] now holds a source value, so the earlier unchanged dst came from the refusal and not
  // from a conversion that writes nothing.
  EXPECT_EQ(dst[0], 1);
}
