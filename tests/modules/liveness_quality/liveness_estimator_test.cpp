#include "modules/liveness_quality/liveness_estimator.hpp"

#include <gtest/gtest.h>

#include "data/image_blob.hpp"
#include "modules/unit_factory.hpp"
#include "support/error_capture.hpp"
#include "support/standin_control.hpp"

using nyx::data::context::v2::Context;
using zorb::lumivex::xev::LivenessEstimator;

namespace {

struct Seam {
  // Points every LivenessEstimator built while the Seam lives at the given library path.
  explicit Seam(const std::string& path) { LivenessEstimator::setLibraryForTesting(path); }
  // Resets the path to empty on scope exit, so the override does not outlive the test.
  ~Seam() { LivenessEstimator::setLibraryForTesting(""); }
};

// Builds a 640 x 480 uniform image with one empty object. The type parameter lets tests send grey
// or 16-bit images.
Context request(int type = CV_8UC3) {
  Context r;
  nyx::data::cvMatToBsm(r["image"], cv::Mat(480, 640, type, cv::Scalar::all(100)), true);
  r["objects"].push_back(Context());
  return r;
}

}  // namespace

TEST(LivenessOverObjectInterfaceTest, ConstructionUsesTheDistributionFiles) {
  lumivex_test::StandinControl standin;
  Seam seam(standin.path);
  Context config;
  config["sdk_path"] = std::string("/opt/dist");
  {
    LivenessEstimator block(config);
    // The configuration directory and file are derived from sdk_path plus "/conf/lumivex/".
    EXPECT_STREQ(standin.confDir(), "/opt/dist/conf/lumivex/");
    EXPECT_STREQ(standin.configPath(), "/opt/dist/conf/lumivex/liveness_2d_estimator_v3.xml");
    // The service is released after construction: capturer and estimator stay.
    EXPECT_EQ(standin.liveObjects(), 2);
  }
  EXPECT_EQ(standin.liveObjects(), 0);
  EXPECT_EQ(zorb::DllHandle::openRecords(), 0);
  config["capturer_config_name"] = std::string("cap.xml");
  // Makes the estimator creation call fail, so construction must throw and release what it had
  // already created.
  standin.fail("LumivexService_createLiveness2DEstimatorE", 0, 0x77, "no estimator file");
  EXPECT_THROW(LivenessEstimator{config}, zorb::Error);
  // The capturer override key is set before the failing call, and only when capturer_config_name
  // is given.
  EXPECT_STREQ(standin.overrideKey(), "downscale_rawsamples_to_preferred_size");
  EXPECT_EQ(standin.liveObjects(), 0);
}

TEST(LivenessOverObjectInterfaceTest, VerdictsAndObjects) {
  lumivex_test::StandinControl standin;
  Seam seam(standin.path);
  LivenessEstimator block{Context()};
  const std::int32_t one[] = {100, 50, 200, 240};
  const std::int32_t two[] = {100, 50, 200, 240, 400, 60, 100, 120};

  // Two detected faces replace the single input object with two objects. Only the first gets a
  // verdict, which is forced to fake with confidence 0, and the second gets only its id.
  standin.setFaces(2, two);
  Context r = request();
  block.process(r);
  ASSERT_EQ(r["objects"].size(), 2u);
  EXPECT_EQ(r["objects"][0]["liveness"]["value"].get<std::string>(), "fake");
  EXPECT_EQ(r["objects"][0]["liveness"]["confidence"].get<double>(), 0.0);
  EXPECT_EQ(r["objects"][0]["liveness"]["info"].get<std::string>(), "MULTIPLE_FACE_FRAMED");
  EXPECT_FALSE(r["objects"][1].contains("liveness"));
  EXPECT_EQ(r["objects"][1]["id"].get<std::int64_t>(), 1);
  const Context& bbox = r["objects"][0]["bbox"];
  // Boxes arrive as x, y, width, height in pixels and are stored as normalised corners. x1 =
  // 100/640 = 0.15625, y1 = 50/480, x2 = (100+200)/640 = 0.46875, y2 = (50+240)/480.
  EXPECT_DOUBLE_EQ(bbox[0].get<double>(), 0.15625);
  EXPECT_DOUBLE_EQ(bbox[1].get<double>(), 50.0 / 480);
  EXPECT_DOUBLE_EQ(bbox[2].get<double>(), 0.46875);
  EXPECT_DOUBLE_EQ(bbox[3].get<double>(), 290.0 / 480);
  EXPECT_EQ(standin.format(), 1);

  struct Case {
    std::int32_t verdict;
    float score;
    const char* value;
    const char* info;
  };
  standin.setFaces(1, one);
  // Verdict 1 is the only real case and carries no info. Other codes are fake with a named reason,
  // and an unlisted code such as 99 gives UNKNOWN_STATE.
  for (const Case c : {Case{1, 0.93f, "real", nullptr}, Case{2, 0.1f, "fake", "FAKE"},
                       Case{10, 0.4f, "fake", "BAD_IMAGE_LIGHTING"}, Case{99, 0.2f, "fake", "UNKNOWN_STATE"}}) {
    standin.setVerdict(c.verdict, c.score);
    Context one_face = request();
    block.process(one_face);
    ASSERT_EQ(one_face["objects"].size(), 1u);
    const Context& liveness = one_face["objects"][0]["liveness"];
    EXPECT_EQ(liveness["value"].get<std::string>(), c.value) << c.verdict;
    EXPECT_NEAR(liveness["confidence"].get<double>(), c.score, 1e-6) << c.verdict;
    EXPECT_EQ(liveness.contains("info"), c.info != nullptr) << c.verdict;
    if (c.info) {
      EXPECT_EQ(liveness["info"].get<std::string>(), c.info);
    }
    EXPECT_EQ(one_face["objects"][0]["class"].get<std::string>(), "face");
  }
  // With no face found, the input object is removed and the list stays empty.
  standin.setFaces(0, nullptr);
  Context none = request();
  block.process(none);
  EXPECT_EQ(none["objects"].size(), 0u);
  // Grey images go as three equal channels; other pixel types are refused.
  Context grey = request(CV_8UC1);
  EXPECT_NO_THROW(block.process(grey));
  Context wide = request(CV_16UC3);
  // The 16-bit image is refused, and only its error code is checked.
  EXPECT_EQ(lumivex_test::codeOf([&] { block.process(wide); }), 0x2d6a91f3u);
  // After all these calls the capturer and estimator are still the only live objects.
  EXPECT_EQ(standin.liveObjects(), 2);
}

TEST(LivenessOverObjectInterfaceTest, RegisteredWithTheUnitFactory) {
  const std::vector<std::string> classes = nyx::modules::registeredBlockClasses();
  EXPECT_NE(std::find(classes.begin(), classes.end(), "zorb::lumivex::xev::LivenessEstimator"), classes.end());
  EXPECT_EQ(zorb::lumivex::xev::livenessVerdictName(13), "BAD_IMAGE_FLARE");
}
