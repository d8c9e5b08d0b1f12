/*
 * Tests the estimation module base, which runs an inner processing block either once per object or
 * once for the whole request. In per-object mode it sets objects@current_id to each index in turn.
 * RecordingBlock logs the indices it is run with and can be made to fail on one, and
 * EstimationUnderTest sets the protected inner block and mode that a real subclass would. The
 * tests check the order of runs, that the current index is removed afterwards, and that a failure
 * on any object gives back the request as it was before the first run. The last test uses a real
 * inference stage as the inner block.
 */
#include "modules/estimation/base_estimation_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "modules/estimation/base_estimation_inference.hpp"
#include "support/error_capture.hpp"

namespace {

using block_test::blockConfig;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::BaseEstimationInference;
using nyx::modules::BaseEstimationModule;
using nyx::modules::ProcessingBlock;
using nyx::modules::TypeCrop;

// Records the object index it is run for (-1 without one) and marks the
// object; fails on the object `failAt`.
class RecordingBlock : public ProcessingBlock {
 public:
  // failAt defaults to -2, which matches neither an object index nor the -1 logged for a run
  // without one, so the block then never fails.
  explicit RecordingBlock(std::vector<int>* seen_, int failAt_ = -2) : seen(seen_), failAt(failAt_) {}
  void process(Context& context) override {
    if (!context.contains("objects@current_id")) {
      seen->push_back(-1);
      context["runs_without_object"] = true;
      return;
    }
    const Context& id = context["objects@current_id"];
    // Requires the index to be stored as a 32-bit int, so the module must write it in that type.
    if (!id.is<int>()) throw std::runtime_error("the index is not a 32-bit integer");
    const int index = id.get<int>();
    seen->push_back(index);
    // Marks the object so tests can see which objects the module passed to the inner block.
    context["objects"][index]["seen"] = true;
    if (index == failAt) throw std::runtime_error("inner block failed");
  }

 private:
  std::vector<int>* seen;
  int failAt;
};

class EstimationUnderTest : public BaseEstimationModule {
 public:
  // Sets the protected inner block and mode directly, as a subclass constructor would.
  EstimationUnderTest(std::unique_ptr<ProcessingBlock> inner, bool perObject_) {
    innerBlock = std::move(inner);
    perObject = perObject_;
  }
  EstimationUnderTest() = default;
  std::int32_t version() const { return modelVersion; }
  bool worksPerObject() const { return perObject; }
};

// reserve(0) makes objects an empty array even when count is 0, so an empty array differs from a
// missing key. Each object carries its index as n.
Context withObjects(int count) {
  Context r;
  r["keep"] = std::string("kept");
  r["objects"].reserve(0);
  for (int i = 0; i < count; ++i) {
    Context o;
    o["n"] = static_cast<long>(i);
    r["objects"].push_back(o);
  }
  return r;
}

// A default base has version 0, works per object and has no inner block. process must then throw
// and leave the request untouched.
TEST(BaseEstimationModule, StartsWithoutInnerBlockPerObjectAndVersionZero) {
  EstimationUnderTest block;
  EXPECT_EQ(block.version(), 0);
  EXPECT_TRUE(block.worksPerObject());
  Context r = withObjects(1);
  const Context original = r;
  EXPECT_EQ(messageOf([&] { block.process(r); }), "estimation block has no inner block");
  EXPECT_EQ(r, original);
}

struct RunCase {
  const char* name;
  int objects;  // -1: no "objects" key
  bool perObject;
  std::vector<int> seen;
};

class EstimationRuns : public ::testing::TestWithParam<RunCase> {};

// An empty objects array means no run at all, and a missing key or per-request mode means one run
// without a current index. Three objects mean runs for 0, 1 and 2 in order, and objects@current_id
// is gone afterwards in every case.
TEST_P(EstimationRuns, RunTheInnerBlockOncePerObjectOrOnce) {
  const RunCase& c = GetParam();
  std::vector<int> seen;
  EstimationUnderTest block(std::make_unique<RecordingBlock>(&seen), c.perObject);
  Context r;
  if (c.objects >= 0)
    r = withObjects(c.objects);
  else
    r["keep"] = std::string("kept");
  block.process(r);
  EXPECT_EQ(seen, c.seen);
  EXPECT_FALSE(r.contains("objects@current_id"));
  EXPECT_EQ(r["keep"].get<std::string>(), "kept");
  for (int i = 0; i < c.objects && c.perObject; ++i) EXPECT_TRUE(r["objects"][i]["seen"].get<bool>());
}

const RunCase kRuns[] = {
    {"EmptyObjects", 0, true, {}},
    {"NoObjects", -1, true, {-1}},
    {"ThreeObjects", 3, true, {0, 1, 2}},
    {"PerRequest", 3, false, {-1}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EstimationRuns, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// The inner block fails on object 1 after marking objects 0 and 1. The request must still compare
// equal to the original, so those marks are undone.
TEST(BaseEstimationModule, FailureOnALaterObjectGivesBackTheOriginalRequest) {
  std::vector<int> seen;
  EstimationUnderTest block(std::make_unique<RecordingBlock>(&seen, 1), true);
  Context r = withObjects(3);
  const Context original = r;
  EXPECT_EQ(messageOf([&] { block.process(r); }), "inner block failed");
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(r, original);
}

// A scalar request fails on the contains check before the inner block runs, and keeps its value 5.
TEST(BaseEstimationModule, ScalarRequestIsRefused) {
  std::vector<int> seen;
  EstimationUnderTest block(std::make_unique<RecordingBlock>(&seen), true);
  Context r;
  r = 5L;
  EXPECT_EQ(messageOf([&] { block.process(r); }), "contains() is not applicable for the called Context");
  EXPECT_EQ(r.get<long>(), 5);
  EXPECT_TRUE(seen.empty());
}

// An estimation stage over the 4x4 echo model that stores the mean of the
// network input in the current object.
class MeanStage : public BaseEstimationInference<MeanStage, TypeCrop::Bbox> {
 public:
  static void modelKeyProvider(std::int32_t& keyLen, const unsigned char*&, std::int32_t) { keyLen = 0; }
  MeanStage() : BaseEstimationInference<MeanStage, TypeCrop::Bbox>(blockConfig("identity_static_3x4x4")) {}
  // 48 is 3 * 4 * 4, the element count of the model's input and echoed output.
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    const std::vector<float> values = block_test::floatsAt(output.get(), 48);
    double sum = 0;
    for (float v : values) sum += v;
    working["objects"][working["objects@current_id"].get<int>()]["mean"] = sum / 48;
  }
};

TEST(BaseEstimationModule, RunsAnEstimationStagePerObject) {
  // Left half black, right half white: the two boxes see -1 and +1.
  cv::Mat image(16, 16, CV_8UC3, cv::Scalar::all(0));
  image(cv::Rect(8, 0, 8, 16)).setTo(cv::Scalar::all(255));
  Context r;
  nyx::data::cvMatToBsm(r["image"], image, true);
  // The boxes cover x 0..0.5 and 0.5..1 over the full height. Each uniform half, resized to 4x4,
  // normalises to -1 for 0 and +1 for 255, so both means come out exact.
  for (double x : {0.0, 0.5}) {
    Context o;
    for (double v : {x, 0.0, x + 0.5, 1.0}) o["bbox"].push_back(v);
    r["objects"].push_back(o);
  }
  EstimationUnderTest block(std::make_unique<MeanStage>(), true);
  block.process(r);
  EXPECT_EQ(r["objects"][0]["mean"].get<double>(), -1.0);
  EXPECT_EQ(r["objects"][1]["mean"].get<double>(), 1.0);
  EXPECT_FALSE(r.contains("objects@current_id"));
  EXPECT_FALSE(r.contains("objects@input"));
}

}  // namespace
