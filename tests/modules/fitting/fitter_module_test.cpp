/*
 * Tests FitterModule, which reads model_version from its config, builds the matching fitting
 * stage, and then fits every face of a request. The first test checks which versions and value
 * types construction accepts or refuses, by exact message. The second runs a mesh model and a 3D
 * model over two faces. It checks that each face gets pose, chin and keep, and that no working
 * keys stay on the request.
 */
#include "modules/fitting/fitter_module.hpp"

#include <gtest/gtest.h>

#include <string>

#include "modules/block_test_util.hpp"
#include "modules/estimation_test_util.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

// Points at a model in the test data's onnx folder; key_len 0 and the runtime library path are the
// same in every case.
Context modelConfig(const std::string& file) {
  Context c;
  c["model_path"] = lumivex_test::dataDir() + "/onnx/" + file;
  c["key_len"] = 0L;
  c["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  return c;
}

TEST(FitterModule, ModelVersionChoosesTheStage) {
  struct Case {
    const char* name;
    const char* model;
    std::function<void(Context&)> set;
    const char* message;  // "" when construction succeeds
  };
  // An absent version, 2 and 3 are accepted, while 0, -1 and 4 are refused as unsupported. Text
  // fails conversion, and the double 2.9 fails because a long (l) is requested, unlike the int 3,
  // which is accepted.
  const Case cases[] = {
      {"absent", "mesh_centre_32.onnx", [](Context&) {}, ""},
      {"zero", "mesh_centre_32.onnx", [](Context& c) { c["model_version"] = 0L; }, "not supported version"},
      {"four", "mesh_centre_32.onnx", [](Context& c) { c["model_version"] = 4L; }, "not supported version"},
      {"minus one", "mesh_centre_32.onnx", [](Context& c) { c["model_version"] = -1L; }, "not supported version"},
      {"text", "mesh_centre_32.onnx", [](Context& c) { c["model_version"] = std::string("2"); },
       "(retype_as): Bad conversion error!"},
      {"int 3", "fda_frontal_16.onnx", [](Context& c) { c["model_version"] = 3; }, ""},
      {"2.9", "tddfa_identity_120.model", [](Context& c) { c["model_version"] = 2.9; },
       "Context type mismatch: l was requested"},
      {"2", "tddfa_identity_120.model", [](Context& c) { c["model_version"] = 2L; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context config = modelConfig(c.model);
    c.set(config);
    const std::string message = messageOf([&] { m::FitterModule block(config); });
    // A case with no message expects construction to succeed, which messageOf reports as "<no
    // throw>".
    EXPECT_EQ(message, *c.message ? std::string(c.message) : std::string("<no throw>"));
  }
}

// The mesh stage fits every face of the request in one call; the 3D model
// stage runs once per face.
TEST(FitterModule, FitsEveryFaceWithEitherKindOfStage) {
  for (const char* model : {"mesh_centre_32.onnx", "tddfa_identity_120.model"}) {
    SCOPED_TRACE(model);
    Context config = modelConfig(model);
    // Models whose file name begins with mesh get version 1, and the others get version 2.
    config["model_version"] = std::string(model).rfind("mesh", 0) == 0 ? 1L : 2L;
    m::FitterModule block(config);
    Context r = estimation_test::withImage(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90)));
    r["objects"].push_back(estimation_test::face({0.1, 0.1, 0.4, 0.5}));
    r["objects"].push_back(estimation_test::face({0.5, 0.2, 0.9, 0.8}));
    block.process(r);
    ASSERT_EQ(r["objects"].size(), 2u);
    for (std::int64_t i = 0; i < 2; ++i) {
      const Context& face = r["objects"][i];
      EXPECT_TRUE(face.contains("pose"));
      EXPECT_TRUE(face["keypoints"].contains("chin"));
      EXPECT_EQ(face["keep"].get<std::string>(), "kept");
      EXPECT_FALSE(face.contains("shared_data"));
    }
    // The keys used while fitting must be gone afterwards.
    EXPECT_FALSE(r.contains("objects@current_id"));
    EXPECT_FALSE(r.contains("objects@input"));
    EXPECT_FALSE(r.contains("__result_futures"));
  }
}

}  // namespace
