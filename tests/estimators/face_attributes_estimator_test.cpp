/*
 * Tests the face-attribute estimator through each way of making it: the static create from a YAML
 * ini, the C-style createByConfig entry that returns a processing-block cell, and the Context
 * constructor. It also covers the Context-based process call and the object-interface methods.
 * Each test builds a temporary Distribution: a conf/facerec folder for ini files and a share
 * folder holding an enciphered constant network, so mask scores are fixed. Failures are checked by
 * code and by exact or leading message text. They are read through codeOf/messageOf, peekLastError
 * after process, or apiException out-parameters that the test deletes.
 */
#include "estimators/face_attributes_estimator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "inference/model_keys.hpp"
#include "lumivex/face_attributes_estimator.h"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::fitter::NyxKeyPoints;
using zorb::lumivex::apiException;
using zorb::lumivex::FaceAttributesEstimator;
using zorb::lumivex::RawSample;

namespace {

// <root>/conf/facerec/<name>.yml with models under <root>/share.
struct Distribution {
  // root is a member initializer, so the temporary directory exists before the constructor body
  // builds folders under it.
  std::string root = lumivex_test::makeTempDir();
  Distribution() {
    // The data path in kMask, share/mask.enc, is relative to root, so the model must sit in
    // root/share while the ini files go to root/conf/facerec.
    std::system(("mkdir -p " + root + "/conf/facerec " + root + "/share").c_str());
    // Whatever its 3x112x112 input, the network's one output is 0.75. So every successful mask
    // call below expects score 0.75 and a true verdict against threshold 0.5.
    lumivex_test::fittermodels::writeEnciphered(
        root + "/share/mask.enc", lumivex_test::fittermodels::constantNetwork({3, 112, 112}, {0.75f}),
        nyx::inference::modelKey(nyx::inference::ModelKeyId::FACE_ATTRIBUTE_MASK), 128);
  }
  // The "%YAML:1.0" header is what OpenCV FileStorage expects. Reusing a name overwrites the file.
  // The temporary ofstream is flushed and closed at the end of the statement, before the path is
  // returned.
  std::string ini(const std::string& name, const std::string& body) const {
    const std::string path = root + "/conf/facerec/" + name + ".yml";
    std::ofstream(path) << "%YAML:1.0\n---\n" << body;
    return path;
  }
};

const char kMask[] = "face_attribute_name: masked_face\nface_attribute_impl: the_one\nface_attribute_data: "
                     "share/mask.enc\nscore_threshold: 0.5\n";
const char kIris[] = "face_attribute_name: eyes_openness\nface_attribute_data: share/iris.enc\nscore_threshold: 0.5\n";

// A sample with 21 landmarks and 40 iris points (left eye open, right closed).
RawSample sample() {
  // The pixels are random because the constant network ignores them; only the image's presence
  // matters.
  cv::Mat image(200, 200, CV_8UC3);
  cv::randu(image, 0, 255);
  RawSample s;
  s._image = imaget::makeImageFromMat(image, false, false);
  std::vector<cv::Point2f> p;
  // x = 100 + 2*(-15 + 1.5i) runs from 70 (i = 0) to 130 (i = 20); y = 100 + 2*(-10 + i%7) cycles
  // between 80 and 92.
  for (int i = 0; i < 21; ++i) p.emplace_back(100 + 2 * (-15 + 1.5f * i), 100 + 2 * (-10 + 1.f * (i % 7)));
  s._keypoints = nyx::fitter::keyPointsFromFda21(p, {});
  // The first 20 points belong to eye 0 (left), the next 20 to eye 1 (right).
  std::vector<NyxKeyPoints::Point> iris(40);
  for (int e = 0; e < 2; ++e) {
    NyxKeyPoints::Point* q = &iris[20 * e];
    // Every point starts at (1,1) before the measured ones are placed.
    for (int i = 0; i < 20; ++i) q[i].x = q[i].y = 1;
    const double open = e == 0 ? 10 : 1;
    // Points 5 and 13 span a width of 10. Pairs 7/17, 8/16 and 9/15 each span a vertical gap of
    // open: 10 for the left eye, 1 for the right. ObjectInterfaceOperations expects scores 1 and 0
    // from this.
    q[5].x = 0, q[5].y = 0, q[13].x = 10, q[13].y = 0;
    for (const auto& pair : {std::pair<int, int>{7, 17}, {8, 16}, {9, 15}})
      q[pair.first].x = 0, q[pair.first].y = 0, q[pair.second].x = 0, q[pair.second].y = open;
  }
  s._iris_keypoints.points_source = NyxKeyPoints::PS_IRIS;
  s._iris_keypoints.setPoints(iris);
  return s;
}

std::string lastErrorMessage(const FaceAttributesEstimator& e) {
  return e.peekLastError() ? e.peekLastError()->message : "<none>";
}
std::uint32_t lastErrorCode(const FaceAttributesEstimator& e) {
  return e.peekLastError() ? e.peekLastError()->code : 0;
}

// Keeps every byte written and counts write calls, so a test can check that getTaskName emits its
// text in one write.
class StringStream : public zorb::stl_wraps::WrapOStream {
 public:
  void write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    ++calls;
  }
  std::string bytes;
  int calls = 0;
};

}  // namespace

// A case with an empty message is checked by code only.
TEST(FaceAttributesEstimatorTest, CreationFailures) {
  const Distribution d;
  const struct {
    std::string body;
    std::uint32_t code;
    std::string message;
  } cases[] = {
      {"face_attribute_name: masked_face\n", 0x9918273e,
       "Error 'error creating FaceAttributesEstimator: wrong face_attribute_impl', error code: 0x9918273e."},
      {"face_attribute_name: eyes_openness_v2\nface_attribute_impl: version_2.0\n", 0x9918273e, ""},
      {"score_threshold: 0.5\n", 0x5904b9f2,
       "Error 'You are asking for an unknown face_attribute', error code: 0x5904b9f2."},
      {"face_attribute_name: masked_face\nface_attribute_impl: the_one\nface_attribute_data: share/none.enc\n",
       0xc9c7df25, ""},
  };
  // Every case overwrites case.yml, and any estimator that does get built is deleted at once, so
  // only the thrown code or message is observed.
  for (const auto& c : cases) {
    const std::string ini = d.ini("case", c.body);
    const auto create = [&] { delete FaceAttributesEstimator::create(ini.c_str(), 0, nullptr, nullptr); };
    EXPECT_EQ(codeOf(create), c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(create), c.message);
    }
  }
  // A null path fails an assertion before any file access.
  EXPECT_EQ(messageOf([] { FaceAttributesEstimator::create(nullptr, 0, nullptr, nullptr); }),
            "Assertion 'ini_file != __null' failed (error creating FaceAttributesEstimator: got NULL instead of file "
            "path ), error code: 0x7431d6f6.");
  // A bare relative name outside the temporary tree gives a different code from the absent
  // absolute path checked next.
  EXPECT_EQ(codeOf([] { FaceAttributesEstimator::create("attr.yml", 0, nullptr, nullptr); }), 0x9a9b427fu);
  const std::string missing = d.root + "/conf/none.yml";
  EXPECT_EQ(messageOf([&] { FaceAttributesEstimator::create(missing.c_str(), 0, nullptr, nullptr); }),
            "Assertion 'file_storage.isOpened()' failed (error creating FaceAttributesEstimator: ini file '" + missing +
                "' not opened ), error code: 0x78256dde.");
  // The iris task needs no implementation name and loads nothing yet.
  std::unique_ptr<FaceAttributesEstimator> iris(
      FaceAttributesEstimator::create(d.ini("iris", kIris).c_str(), 0, nullptr, nullptr));
  EXPECT_EQ(iris->taskName(), "eyes_openness");
  EXPECT_EQ(iris->scoreThreshold(), 0.5f);
  // background_uniformity needs only a name: no implementation, data file or threshold.
  std::unique_ptr<FaceAttributesEstimator> background(FaceAttributesEstimator::create(
      d.ini("background", "face_attribute_name: background_uniformity\n").c_str(), 0, nullptr, nullptr));
  EXPECT_EQ(background->taskName(), "background_uniformity");
}

// The C entry always returns a cell, even on failure. The error is fetched from the cell and
// belongs to the caller, so it is wrapped in unique_ptr and the cell is destroyed on its own. A
// null JSON reports the missing config item. Truncated JSON is checked by code only. A JSON
// without "config" fails with map::at.
TEST(FaceAttributesEstimatorTest, CreateByConfigRecordsFailures) {
  const Distribution d;
  const std::string missing = d.root + "/conf/facerec/none.yml";
  const std::string good = d.ini("mask", kMask);
  const std::string broken = d.ini("broken", "face_attribute_name: [\"masked_face\"\n");
  const struct {
    const char* json;
    std::string text;
    std::uint32_t code;
    std::string prefix;
  } cases[] = {
      {nullptr, "", 0xc6733cfc, "Context has no item config"},
      {"", "{\"config\": \"" + missing + "\"}", 0x0ac1ae8b,
       "Assertion 'file_storage.isOpened()' failed (error creating FaceAttributesEstimator: ini file '" + missing +
           "' not opened. System error description: No such file or directory ), error code: 0x0ac1ae8b."},
      {"", "{\"config\": \"" + broken + "\"}", 0x0ac1ae8b,
       "Assertion 'file_storage.isOpened()' failed (error creating FaceAttributesEstimator: ini file '" + broken +
           "' not opened. System error description: " + broken +
           "(3): Missing , between the elements ), error code: 0x0ac1ae8b."},
      {"", "{\"config\": ", 0xc6733cfc, ""},
      {"", "{\"other\": 1}", 0xc6733cfc, "map::at"},
      {"", "{\"config\": \"" + good + "\"}", 0, ""},
  };
  for (const auto& c : cases) {
    // c.json only tells null from text; the string in c.text is what gets passed.
    const char* json = c.json == nullptr ? nullptr : c.text.c_str();
    HPBlockCell cell = NYXFaceAttributesEstimator_createByConfig(json);
    ASSERT_NE(cell, nullptr);
    HApiException raw = NYXProcessingBlock_getException(cell);
    std::unique_ptr<apiException> error(reinterpret_cast<apiException*>(raw));
    if (c.code == 0) {
      EXPECT_EQ(error, nullptr) << c.text;
    } else {
      ASSERT_NE(error, nullptr) << c.text;
      EXPECT_EQ(error->code, c.code) << c.text;
      // rfind(prefix, 0) == 0 is a starts-with test, so an empty prefix always passes.
      EXPECT_EQ(error->message.rfind(c.prefix, 0), 0u) << error->message;
      // Every failure recorded by this entry carries the same wrap code and version suffix,
      // whatever the inner code is.
      EXPECT_NE(error->message.find(" wrap code: 0xc6733cfc. sdk version: 3.26.0."), std::string::npos);
    }
    NYXProcessingBlock_destroy(cell);
  }
}

TEST(FaceAttributesEstimatorTest, ProcessFindsTheSample) {
  const Distribution d;
  // Built from a Context, the estimator records failures for peekLastError instead of throwing,
  // hence the check right after construction.
  FaceAttributesEstimator estimator(Context([&] {
    Context c;
    c["config"] = d.ini("mask", kMask);
    return c;
  }()));
  ASSERT_EQ(estimator.peekLastError(), nullptr) << lastErrorMessage(estimator);
  const RawSample live = sample();
  // The handle is the decimal address of live's apiObject base, the form both raw_sample_ptr keys
  // carry.
  const std::string handle = std::to_string(reinterpret_cast<std::intptr_t>(static_cast<const zorb::lumivex::apiObject*>(&live)));
  // Bits: 1 stores the sample itself; 2 stores the handle as text (8 pads it with blanks and
  // trailing letters); 4 stores it as a long (16 swaps in a bogus 12345); 32 stores only an
  // unrelated key.
  const auto build = [&](int which) {
    Context c;
    if (which & 1) c["raw_sample"] = live;
    if (which & 2) c["raw_sample_ptr_str"] = std::string(which & 8 ? "  " + handle + "xyz" : handle);
    if (which & 4) c["raw_sample_ptr"] = which & 16 ? 12345L : static_cast<long>(std::stoll(handle));
    if (which == 32) c["unrelated"] = 1L;
    return c;
  };
  const struct {
    int which;
    std::uint32_t code;  // 0: success
    std::string prefix;
  } cases[] = {
      {1 | 4 | 16, 0, ""},  // "raw_sample" wins over a bogus handle
      {2 | 8, 0, ""},       // decimal text with blanks, read up to the first non-digit
      {4, 0, ""},
      {4 | 16, 0x6001ae69, "Assertion 'ptr2' failed (wrong sample ), error code: 0x6001ae69."},
      {32, 0xc6733cfc, "map::at"},
      {0, 0xc6733cfc, "Context has no item raw_sample_ptr"},
  };
  for (const auto& c : cases) {
    Context ctx = build(c.which);
    // process writes its results back into the same ctx: task_name, mask_verdict and mask_score.
    estimator.process(ctx);
    EXPECT_EQ(lastErrorCode(estimator), c.code) << c.which << " " << lastErrorMessage(estimator);
    if (c.code == 0) {
      EXPECT_EQ(ctx["task_name"].get<std::string>(), "masked_face");
      EXPECT_TRUE(ctx["mask_verdict"].get<bool>());
      EXPECT_EQ(ctx["mask_score"].get<float>(), 0.75f);
    } else {
      EXPECT_EQ(lastErrorMessage(estimator).rfind(c.prefix, 0), 0u) << lastErrorMessage(estimator);
    }
  }
  // A zero handle is never looked at.
  Context zero;
  // A long literal, matching the type build stores under this key.
  zero["raw_sample_ptr"] = 0L;
  estimator.process(zero);
  EXPECT_EQ(lastErrorCode(estimator), 0x6001ae69u);
}

TEST(FaceAttributesEstimatorTest, ObjectInterfaceOperations) {
  const Distribution d;
  std::unique_ptr<FaceAttributesEstimator> mask(
      FaceAttributesEstimator::create(d.ini("mask", kMask).c_str(), 0, nullptr, nullptr));
  std::unique_ptr<FaceAttributesEstimator> iris(
      FaceAttributesEstimator::create(d.ini("iris", kIris).c_str(), 0, nullptr, nullptr));
  const RawSample s = sample();
  apiException* exception = nullptr;
  std::int32_t verdict = -1;
  float score = -1;
  // Object-interface calls report through the exception out-parameter; the caller must delete
  // whatever it points to.
  mask->estimateMaskedFace(&s, &verdict, &score, &exception);
  ASSERT_EQ(exception, nullptr) << exception->message;
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(score, 0.75f);

  std::int32_t lv = -1, rv = -1;
  float ls = -1, rs = -1;
  // The left eye's gaps equal its width and the right's are a tenth of it (see sample), giving
  // verdicts 1 and 0 and scores 1 and 0.
  iris->estimateEyesOpenness(&s, &lv, &rv, &ls, &rs, &exception);
  ASSERT_EQ(exception, nullptr) << exception->message;
  EXPECT_EQ(lv, 1);
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(ls, 1.0f);
  EXPECT_EQ(rs, 0.0f);

  verdict = -1;
  // The iris estimator has no mask result. The call fails with map::at under its own wrap code and
  // leaves verdict untouched.
  iris->estimateMaskedFace(&s, &verdict, &score, &exception);
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code, 0x9784237au);
  EXPECT_EQ(exception->message, "map::at wrap code: 0x9784237a. sdk version: 3.26.0.");
  EXPECT_EQ(verdict, -1);
  delete exception;

  // A failure inside process keeps its own record.
  RawSample no_image;
  // A sample without image fails inside process. The record keeps process's wrap code and does not
  // pick up the outer method's code.
  mask->estimateMaskedFace(&no_image, &verdict, &score, &exception);
  ASSERT_NE(exception, nullptr);
  EXPECT_NE(exception->message.find("wrap code: 0xc6733cfc"), std::string::npos) << exception->message;
  EXPECT_EQ(exception->message.find("0x9784237a"), std::string::npos);
  delete exception;

  StringStream stream;
  // On success the task name arrives through the stream in a single write.
  iris->getTaskName(stream, &exception);
  EXPECT_EQ(exception, nullptr);
  EXPECT_EQ(stream.bytes, "eyes_openness");
  EXPECT_EQ(stream.calls, 1);
  // With a null exception slot the failure is thrown instead, which codeOf captures.
  EXPECT_EQ(codeOf([&] { iris->getTaskName(stream, nullptr); }), 0xf5c088dbu);
}
