// The whole chain of a processing block built from a configuration: the front
// end resolves the configuration, the factory builds a per-object estimation
// block whose inner network stage opens the model under the data root through
// its processing server, and `process` runs it on every detected object.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context.hpp"
#include "data/context_json.hpp"
#include "data/image_blob.hpp"
#include "modules/estimation/base_estimation_inference.hpp"
#include "modules/estimation/base_estimation_module.hpp"
#include "modules/unit_config.hpp"
#include "modules/unit_factory.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using FrontEnd = zorb::lumivex::xev::ProcessingBlock;

// Network stage: runs the 8x8 echo model on the current object's box and
// stores the mean of the network input as the object's "score".
class EchoStage : public m::BaseEstimationInference<EchoStage, m::TypeCrop::Bbox> {
 public:
  static void modelKeyProvider(std::int32_t& keyLen, const unsigned char*&, std::int32_t) { keyLen = 0; }

  explicit EchoStage(const Context& config) : BaseEstimationInference(config) {}

  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    const float* values = reinterpret_cast<const float*>(output.get());
    double sum = 0;
    for (int i = 0; i < 3 * 8 * 8; ++i) sum += values[i];
    const int id = working.at("objects@current_id").get<int>();
    working["objects"][id]["score"] = sum / (3 * 8 * 8);
  }
};

class EchoEstimator : public m::BaseEstimationModule {
 public:
  explicit EchoEstimator(const Context& config) { innerBlock = std::make_unique<EchoStage>(config); }
};

class ChainTest : public ::testing::Test {
 protected:
  ChainTest()
      : root(lumivex_test::makeTempDir()),
        maker("nyx::modules::AgeEstimationModule",
              [](Context& config) -> std::unique_ptr<m::ProcessingBlock> {
                return std::make_unique<EchoEstimator>(config);
              }) {}

  // A configuration naming the runtime next to the library.
  static Context ageConfig() {
    Context c;
    c["unit_type"] = std::string("AGE_ESTIMATOR");
    c["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
    return c;
  }

  // Installs the echo model where the configuration's default model lies.
  void installModel(const Context& caller) {
    Context resolved(caller);
    m::resolveUnitConfig("AGE_ESTIMATOR", resolved, root, "");
    const std::filesystem::path target = resolved.at("model_path").get<std::string>();
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(lumivex_test::dataDir() + "/onnx/identity_static_3x8x8.onnx", target);
  }

  // A 32x32 request whose left half is black and right half white, with a box
  // over each half.
  static Context request() {
    cv::Mat image(32, 32, CV_8UC3, cv::Scalar::all(0));
    image(cv::Rect(16, 0, 16, 32)).setTo(cv::Scalar::all(255));
    Context r;
    nyx::data::cvMatToBsm(r["image"], image, true);
    for (const double x : {0.0, 0.5}) {
      Context box;
      for (const double v : {x, 0.0, x + 0.5, 1.0}) box.push_back(v);
      Context object;
      object["bbox"] = std::move(box);
      r["objects"].push_back(std::move(object));
    }
    return r;
  }

  std::string root;
  m::ScopedBlockMaker maker;
};

TEST_F(ChainTest, BlockFromAConfigurationRunsOnEveryObject) {
  const Context caller = ageConfig();
  installModel(caller);
  FrontEnd block(caller, root);
  Context r = request();
  block.process(r);
  // Black crops normalise to -1, white ones to +1.
  EXPECT_DOUBLE_EQ(r["objects"][0]["score"].get<double>(), -1.0);
  EXPECT_DOUBLE_EQ(r["objects"][1]["score"].get<double>(), 1.0);
  EXPECT_FALSE(r.contains("objects@current_id"));
  EXPECT_FALSE(r.contains("objects@input"));
  EXPECT_TRUE(r.contains("image"));
}

TEST_F(ChainTest, FailedCallLeavesTheRequestAndTheBlockUsable) {
  const Context caller = ageConfig();
  installModel(caller);
  FrontEnd block(caller, root);
  Context bad = request();
  bad["objects"][1].erase("bbox");
  const Context before(bad);
  // The first object is scored before the second fails: the request is given
  // back as it was.
  try {
    block.process(bad);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "map::at");
  }
  EXPECT_TRUE(bad == before);
  Context good = request();
  block.process(good);
  EXPECT_DOUBLE_EQ(good["objects"][1]["score"].get<double>(), 1.0);
}

TEST_F(ChainTest, MissingModelNamesTheComponentAndTheServersReason) {
  // "light" version 1 is an outdated model; the default ("heavy" 2) is current.
  Context outdated = ageConfig();
  outdated["modification"] = std::string("light");
  outdated["version"] = 1L;
  EXPECT_EQ(messageOf([&] { FrontEnd block(outdated, root); }),
            "Can't find model file for unit_type: AGE_ESTIMATOR with modification: light and version: 1\n"
            "Make sure that Base models from Outdated models component was selected when installing the "
            "distribution\nmodel file not found");
  EXPECT_EQ(messageOf([&] { FrontEnd block(ageConfig(), root); }),
            "Can't find model file for unit_type: AGE_ESTIMATOR with modification: heavy and version: 2\n"
            "Please reinstall Base models from Latest models component\nmodel file not found");
}

}  // namespace
