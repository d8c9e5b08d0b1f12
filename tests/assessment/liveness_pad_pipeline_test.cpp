/*
 * Exercises the liveness stages one at a time and then chained inside an xev ProcessingBlock built
 * from a temporary distribution folder. Helpers build a random 640x480 request with faces made of
 * 21 normalized keypoints, and copy test models into the folder as part1..part5.enc. Each stage
 * test checks the keys a stage writes and removes, and the errors it raises on bad types or
 * shapes. The pipeline test checks the final FAKE/REAL verdict against several thresholds and
 * cascade outputs.
 */
#include "assessment/liveness_pad_pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "modules/xev_processing_block.hpp"
#include "support/error_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace m = nyx::modules;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;

std::string model(const std::string& name) { return lumivex_test::dataDir() + "/onnx/" + name + ".onnx"; }

Context stageConfig(const std::string& name) { return block_test::blockConfig(name); }

Context detectionConfig() {
  Context c = stageConfig("live_det");
  c["model_scale2.7_path"] = model("live_det");
  c["model_scale4.0_path"] = model("live_det");
  return c;
}

// A face whose 21 fda points span (x0, y0) .. (x0 + w, y0 + h) of a W x H image.
Context face(double x0, double y0, double w, double h, int W, int H) {
  Context f;
  f["class"] = std::string("face");
  f["keypoints"]["fitter_type"] = std::string("fda");
  for (int i = 0; i < 21; ++i) {
    Context p;
    p["proj"].push_back((x0 + w * (i % 7) / 6.0) / W);
    p["proj"].push_back((y0 + h * (i / 7) / 2.0) / H);
    f["keypoints"]["points"].push_back(p);
  }
  return f;
}

Context request(int faces = 1) {
  Context r;
  cv::Mat image(480, 640, CV_8UC3);
  cv::randu(image, 0, 255);
  nyx::data::cvMatToBsm(r["image"], image, true);
  r["objects"] = std::vector<Context>();
  // Each extra face moves 10 pixels to the right, so two faces overlap but are not identical.
  for (int i = 0; i < faces; ++i) r["objects"].push_back(face(250 + 10 * i, 200, 100, 60, 640, 480));
  return r;
}

// A distribution whose liveness folder holds the five parts.
std::string distribution(const std::vector<std::string>& parts) {
  const std::string root = lumivex_test::makeTempDir();
  const std::string folder = root + "/share/processing_block/liveness_estimator/2d/1/";
  std::filesystem::create_directories(folder);
  // Part numbers start at 1, so parts[0] becomes part1.enc and parts[4] becomes part5.enc.
  for (std::size_t i = 0; i < parts.size(); ++i)
    std::filesystem::copy_file(model(parts[i]), folder + "part" + std::to_string(i + 1) + ".enc");
  return root;
}

Context pipelineConfig(const std::string& root) {
  Context c = block_test::blockConfig("live_det");
  // Type, modification and version mirror the liveness_estimator/2d/1 folder that distribution()
  // fills under the same root.
  c["unit_type"] = std::string("LIVENESS_ESTIMATOR");
  c["modification"] = std::string("2d");
  c["version"] = 1L;
  c["@sdk_path"] = root;
  return c;
}

}  // namespace

TEST(LivenessDetectionStage, ScoresEachFace) {
  m::LivenessDetectionModule stage(detectionConfig());
  Context r = request();
  const cv::Mat before = nyx::data::bsmToCvMat(r["image"], true);
  stage.process(r);
  const Context& liveness = r["objects"][0]["liveness"];
  // This is 0.9f widened to double, so the score passes through single precision.
  EXPECT_EQ(liveness["confidence"].get<double>(), 0.8999999761581421);
  EXPECT_EQ(liveness["value"].get<std::string>(), "FAKE");
  EXPECT_FALSE(r.contains("objects@current_id"));
  // Infinity norm 0 means the stage left every pixel of the image untouched.
  EXPECT_EQ(cv::norm(before, nyx::data::bsmToCvMat(r["image"], false), cv::NORM_INF), 0.0);

  Context no_class = request();
  no_class["objects"][0].erase("class");
  EXPECT_EQ(messageOf([&] { stage.process(no_class); }),
            "Assertion failed (input is not a face!), error code: 0x7a11d253.");
  Context none = request();
  none.erase("objects");
  EXPECT_EQ(messageOf([&] { stage.process(none); }), "Assertion failed (need objects), error code: 0xaa59e948.");
  Context integer = detectionConfig();
  integer["liveness_threshold"] = 1L;
  // An integer threshold is rejected at construction; the stage reads it only as a double.
  EXPECT_EQ(messageOf([&] { m::LivenessDetectionModule s(integer); }), "Context type mismatch: d was requested");
}

TEST(LivenessPadStage, InputScalingAndCrops) {
  m::LivenessPadModule stage(stageConfig("live_pad_echo"));
  // Reads the first three floats of the output buffer, that is, the first three pixels of the
  // first plane.
  const auto firstPlane = [](const Context& r) {
    const auto& buffer = r["output_ptr"].get<std::shared_ptr<unsigned char>>();
    std::vector<float> v(3);
    std::memcpy(v.data(), buffer.get(), 3 * sizeof(float));
    return v;
  };
  Context whole;
  nyx::data::cvMatToBsm(whole["image"], (cv::Mat_<cv::Vec3b>(2, 2) << cv::Vec3b(255, 0, 0), cv::Vec3b(0, 0, 0),
                                         cv::Vec3b(255, 0, 0), cv::Vec3b(0, 0, 0)),
                        true);
  testing::internal::CaptureStdout();
  stage.process(whole);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // 255 maps to 1.0 and 0 maps to -1.0, so the pixels (255, 0, 255) in the first channel give {1,
  // -1, 1}.
  EXPECT_EQ(firstPlane(whole), (std::vector<float>{1.0f, -1.0f, 1.0f}));
  // Without objects the whole image is used, nothing is printed and no objects@input key is left.
  EXPECT_FALSE(whole.contains("objects@input"));

  // Only the box region is bright: its crop scales to bright values only.
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(0));
  // The bright rectangle is exactly the box: 0.25 * 640 = 160 to 0.75 * 640 = 480, and 0.1 * 480 =
  // 48 to 0.9 * 480 = 432.
  image(cv::Rect(160, 48, 320, 384)).setTo(cv::Scalar::all(255));
  // The second box swaps its corners; it must still crop the same bright region.
  for (const std::vector<double>& box : {std::vector<double>{0.25, 0.1, 0.75, 0.9}, {0.75, 0.9, 0.25, 0.1}}) {
    Context r;
    nyx::data::cvMatToBsm(r["image"], image, true);
    Context f;
    for (double v : box) f["bbox"].push_back(v);
    r["objects"].push_back(f);
    testing::internal::CaptureStdout();
    stage.process(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "default bbox\n");
    EXPECT_EQ(firstPlane(r), (std::vector<float>{1.0f, 1.0f, 1.0f}));
  }
  Context four;
  nyx::data::cvMatToBsm(four["image"], cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(1)), true);
  // Four-channel images and 16-bit images are each rejected with their own code.
  EXPECT_EQ(codeOf([&] { stage.process(four); }), 0x11561384u);
  Context deep;
  nyx::data::cvMatToBsm(deep["image"], cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(1)), true);
  EXPECT_EQ(codeOf([&] { stage.process(deep); }), 0x11113333u);
}

TEST(LivenessCascadeStages, ScoresAndChecks) {
  m::LivenessCB1Module cb1(stageConfig("live_cb1"));
  Context r;
  r["output_ptr"] = nyx::data::copyToOwnedBlob(std::vector<float>(4, 0.0f).data(), 4 * sizeof(float));
  cb1.process(r);
  // Four zero inputs give 0.25 here.
  EXPECT_EQ(r["output_data"]["pad_1_result"].get<double>(), 0.25);
  EXPECT_FALSE(r.contains("output_ptr"));
  EXPECT_FALSE(r.contains("objects@input"));
  // The first call consumed output_ptr, so a second call on the same context fails on the missing
  // buffer type.
  EXPECT_EQ(messageOf([&] { cb1.process(r); }), "Context type mismatch: St10shared_ptrIhE was requested");
  m::LivenessCB1Module batch(stageConfig("live_cb1_batch2"));
  Context b;
  b["output_ptr"] = nyx::data::copyToOwnedBlob(std::vector<float>(4, 0.0f).data(), 4 * sizeof(float));
  EXPECT_EQ(messageOf([&] { batch.process(b); }),
            "Assertion failed (batch output not supported yet), error code: 0xcb64809a.");

  m::LivenessCB2Module cb2(stageConfig("live_cb2_echo"));
  Context c;
  c["output_data"]["two_liveneses_result"] = std::vector<float>{0.25f, 0.9f};
  cb2.process(c);
  EXPECT_EQ(c["output_data"]["pad_confidence"].get<double>(), 0.25);
  // pad_confidence is the first element; the input vector stays in output_data.
  EXPECT_TRUE(c["output_data"].contains("two_liveneses_result"));
  Context three;
  three["output_data"]["two_liveneses_result"] = std::vector<float>{0.25f, 0.9f, 0.1f};
  // A vector of three values is rejected, and so is a vector of doubles instead of floats.
  EXPECT_EQ(codeOf([&] { cb2.process(three); }), 0x3e51a7d0u);
  Context doubles;
  doubles["output_data"]["two_liveneses_result"] = std::vector<double>{0.25, 0.9};
  EXPECT_EQ(messageOf([&] { cb2.process(doubles); }), "Context type mismatch: St6vectorIfSaIfEE was requested");
}

TEST(LivenessPadPipeline, VerdictFromTheSecondCascade) {
  const struct {
    const char* cb2;
    // Threshold 2 stores an integer, which the pipeline accepts here; 0.5 against 1 still gives
    // FAKE.
    int threshold;  // 0: the default; 1: 0.5 (double); 2: 1 (integer)
    double confidence;
    const char* value;
  } cases[] = {
      {"live_cb2_echo", 0, 0.75, "FAKE"},  // 1 - 0.25 below the default 0.8
      {"live_cb2_half", 1, 0.5, "REAL"},
      {"live_cb2_half", 2, 0.5, "FAKE"},
      {"live_cb2_nan", 1, NAN, "FAKE"},
  };
  for (const auto& c : cases) {
    const std::string root = distribution({"live_det", "live_det", "live_pad", "live_cb1", c.cb2});
    Context config = pipelineConfig(root);
    if (c.threshold == 1) config["confidence_threshold"] = 0.5;
    if (c.threshold == 2) config["confidence_threshold"] = 1L;
    zorb::lumivex::xev::ProcessingBlock block(config, root);
    Context r = request(2);
    testing::internal::CaptureStdout();
    block.process(r);
    // Output printed during processing is captured and discarded.
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 2; ++i) {
      const Context& liveness = r["objects"][i]["liveness"];
      if (std::isnan(c.confidence))
        EXPECT_TRUE(std::isnan(liveness["confidence"].get<double>()));
      else
        EXPECT_EQ(liveness["confidence"].get<double>(), c.confidence) << c.cb2;
      EXPECT_EQ(liveness["value"].get<std::string>(), c.value) << c.cb2;
    }
    // None of the intermediate keys written by the stages may be left on the request after the
    // pipeline finishes.
    for (const char* key : {"objects@current_id", "output_data", "output_ptr", "objects@input"})
      EXPECT_FALSE(r.contains(key)) << key;
  }
  const std::string root = distribution({"live_det", "live_det", "live_pad", "live_cb1", "live_cb2_half"});
  zorb::lumivex::xev::ProcessingBlock block(pipelineConfig(root), root);
  Context none = request();
  none.erase("objects");
  // The pipeline reports a missing objects key with the same message and code as the detection
  // stage alone.
  EXPECT_EQ(messageOf([&] { block.process(none); }), "Assertion failed (need objects), error code: 0xaa59e948.");

  const std::string wide = distribution({"live_det", "live_det", "live_pad", "live_cb1_wide", "live_cb2_half"});
  // The PAD output (4 values) does not fit a cascade network of 5 inputs.
  zorb::lumivex::xev::ProcessingBlock mismatched(pipelineConfig(wide), wide);
  Context r = request();
  testing::internal::CaptureStdout();
  // Only the code is checked, since the rest of the message comes from the network shape check.
  EXPECT_NE(messageOf([&] { mismatched.process(r); }).find("0x3e51a7d2"), std::string::npos);
  testing::internal::GetCapturedStdout();
}
