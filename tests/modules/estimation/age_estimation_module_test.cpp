/*
 * Drives the age estimation block through small test models and checks what it writes into the
 * request's objects. Each request comes from the estimation test helpers and holds a constant
 * pixel value. The expected age follows from the model output by the rounding that roundedAge
 * performs, and the file also tests that function directly. Other tests fix which configuration
 * versions are accepted and which crop each version picks. They also check that any failure hands
 * the request back exactly as it was, including objects written before the failure and the working
 * key objects@current_id.
 */
#include "modules/estimation/age_estimation_module.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "modules/estimation_test_util.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using estimation_test::config;
using estimation_test::floatRequest;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

// One rounding case: a constant pixel value fed to the model and the age the block must write for
// it.
struct AgeCase {
  float pixel;  // the network gives 2 pixel - 1
  long age;
};

// The request starts without objects, yet the block must add exactly one object with id 0 and
// class face. It must also leave none of its working keys behind.
TEST(AgeEstimationModule, RoundsHalvesAwayFromZeroIntoANewFace) {
  m::AgeEstimationModule block(config("est_mean_c0"));
  // 32 shows 31.5 rounded up, 31 shows 31.49 rounded down, and -1 shows -0.5 rounded away from
  // zero rather than toward it.
  const AgeCase cases[] = {{16.25f, 32}, {16.245f, 31}, {0.25f, -1}};  // 31.5, 31.49, -0.5
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.age);
    Context r = floatRequest(c.pixel);
    block.process(r);
    ASSERT_EQ(r["objects"].size(), 1u);
    const Context& face = r["objects"][0];
    EXPECT_EQ(face["id"].get<long>(), 0);
    EXPECT_EQ(face["class"].get<std::string>(), "face");
    EXPECT_EQ(face["age"].get<long>(), c.age);
    EXPECT_FALSE(r.contains("objects@current_id"));
    EXPECT_FALSE(r.contains("objects@input"));
  }
}

TEST(AgeEstimationModule, WritesEachFaceInOrderAndReplacesAnAge) {
  m::AgeEstimationModule block(config("est_mean_c0"));
  // With pixels 10.5, 20.5 and 30.5 the ages are 2 * 10.5 - 1 = 20, then 40 and 60, written to the
  // faces in their order.
  Context r = estimation_test::threeFaces(10.5f, 20.5f, 30.5f);
  // The 99 already on the middle face must be overwritten, while keys the block does not own, such
  // as keep, survive.
  r["objects"][1]["age"] = 99L;
  block.process(r);
  ASSERT_EQ(r["objects"].size(), 3u);
  EXPECT_EQ(r["objects"][0]["age"].get<long>(), 20);
  EXPECT_EQ(r["objects"][1]["age"].get<long>(), 40);
  EXPECT_EQ(r["objects"][2]["age"].get<long>(), 60);
  EXPECT_EQ(r["objects"][2]["keep"].get<std::string>(), "kept");
  EXPECT_FALSE(r.contains("objects@current_id"));
}

TEST(AgeEstimationModule, EmptyObjectsComeBackUnchanged) {
  m::AgeEstimationModule block(config("est_mean_c0"));
  Context r = floatRequest(16.25f);
  // reserve(0) turns objects into an empty array, so the block has no face to fill and must not
  // create one. The whole request must compare equal afterwards.
  r["objects"].reserve(0);
  const Context before(r);
  block.process(r);
  EXPECT_TRUE(r == before);
}

// The default configuration (version 1) crops by the box and version 2 crops by the eyes. The
// helper puts pixel 16.25 at the eyes and 0.25 in the rest of the box, so only the crop decides
// between 32 and -1.
TEST(AgeEstimationModule, VersionsChooseTheCrop) {
  m::AgeEstimationModule byBox(config("est_mean_c0"));
  m::AgeEstimationModule byEyes(config("est_mean_c0", 2));
  Context a = estimation_test::eyesApartFromBox(16.25f, 0.25f);
  Context b = a;
  byBox.process(a);
  byEyes.process(b);
  EXPECT_EQ(a["objects"][0]["age"].get<long>(), -1);
  EXPECT_EQ(b["objects"][0]["age"].get<long>(), 32);
  // Only versions 1 and 2 are accepted; 0 and 3 fail in the constructor.
  for (long version : {0L, 3L})
    EXPECT_EQ(messageOf([&] { m::AgeEstimationModule block(config("est_mean_c0", version)); }),
              "not support version");
  // The version must be stored as an integer; a double 2.0 fails the typed read instead of being
  // converted.
  Context wrongType = config("est_mean_c0");
  wrongType["model_version"] = 2.0;
  EXPECT_EQ(messageOf([&] { m::AgeEstimationModule block(wrongType); }), "Context type mismatch: l was requested");
}

TEST(AgeEstimationModule, RefusedOutputsAndInputs) {
  // A batch-two model is accepted at construction but fails on process, before objects is written
  // into the request.
  m::AgeEstimationModule batch(config("est_batch2"));
  Context r = floatRequest(1.0f);
  EXPECT_EQ(messageOf([&] { batch.process(r); }),
            "Assertion failed (batch output not supported yet), error code: 0xcb64809c.");
  EXPECT_FALSE(r.contains("objects"));
  EXPECT_EQ(messageOf([] { m::AgeEstimationModule block(config("est_input_c1")); }),
            "Assertion failed (Need 1 or 3 channels image (Gray or RGB)), error code: 0x11561384.");
  m::AgeEstimationModule block(config("est_mean_c0"));
  // NaN and infinite model outputs must raise the error with this code and leave no objects
  // behind.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    Context n = floatRequest(bad);
    EXPECT_EQ(codeOf([&] { block.process(n); }), 0x6e0f3a1bu);
    EXPECT_FALSE(n.contains("objects"));
  }
}

// Removing the bbox of the third face makes the block throw map::at only after the first two faces
// are done. The request must still equal its copy, so the ages already written to faces 0 and 1
// are undone.
TEST(AgeEstimationModule, FailureOnALaterFaceGivesTheRequestBackWithoutTheCurrentId) {
  m::AgeEstimationModule block(config("est_mean_c0"));
  Context r = estimation_test::threeFaces(10.5f, 20.5f, 30.5f);
  r["objects"][2].erase("bbox");
  const Context before(r);
  EXPECT_EQ(messageOf([&] { block.process(r); }), "map::at");
  EXPECT_TRUE(r == before);
  EXPECT_FALSE(r.contains("objects@current_id"));
  EXPECT_FALSE(r["objects"][0].contains("age"));
}

// roundedAge rounds halves away from zero in both signs. It clamps floats beyond the int64_t range
// to its limits instead of overflowing.
TEST(AgeEstimationModule, RoundedAgeSaturates) {
  EXPECT_EQ(m::roundedAge(2.5f), 3);
  EXPECT_EQ(m::roundedAge(-2.5f), -3);
  EXPECT_EQ(m::roundedAge(3e38f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(m::roundedAge(-3e38f), std::numeric_limits<std::int64_t>::min());
}

// Builds the same age block through the processing block factory from unit type, modification and
// version. A light version 2 must crop by the eyes, giving 32 just as byEyes does in the version
// test.
TEST(AgeEstimationModule, LightVersionTwoFromTheFactoryCropsByEyesAndMouth) {
  Context caller;
  caller["unit_type"] = std::string("AGE_ESTIMATOR");
  caller["modification"] = std::string("light");
  caller["version"] = 2L;
  caller["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  // Enciphered with the version-2 age key at its distribution path.
  zorb::lumivex::xev::ProcessingBlock block(caller, lumivex_test::dataDir() + "/blocks_root");
  Context r = estimation_test::eyesApartFromBox(16.25f, 0.25f);
  block.process(r);
  EXPECT_EQ(r["objects"][0]["age"].get<long>(), 32);
}

}  // namespace
