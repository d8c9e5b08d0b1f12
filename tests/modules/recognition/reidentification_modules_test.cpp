// The re-identification, recognizer and face identification blocks over
// mean-colour networks: [1, C, H, W] -> the mean of each channel.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/image_blob.hpp"
#include "inference/model_keys.hpp"
#include "modules/recognition/body_reidentification_module.hpp"
#include "modules/recognition/face_identification_module.hpp"
#include "modules/recognition/recognizer_module.hpp"
#include "support/error_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::BodyReidentificationModule;
using nyx::modules::FaceIdentificationModule;
using nyx::modules::RecognizerModule;

namespace {

// Builds the path of a plain test network under the data directory, for example
// "mean_colour_3_8x8" gives dataDir() + "/onnx/mean_colour_3_8x8.onnx".
std::string onnxFile(const std::string& name) { return lumivex_test::dataDir() + "/onnx/" + name + ".onnx"; }

// Each call writes a fresh enciphered copy of the 3-channel 64x32 mean-colour network to a new
// temporary directory. The copy is enciphered with the body re-identification model key, so the
// re-identification and recognizer blocks are handed an enciphered model path rather than the
// .onnx file itself.
Context reidConfig() {
  const std::string path = lumivex_test::makeTempDir() + "/reid.enc";
  lumivex_test::netfile::writeFile(
      path, lumivex_test::netfile::encipher(lumivex_test::readFileBytes(onnxFile("mean_colour_3_64x32")),
                                            nyx::inference::modelKey(nyx::inference::ModelKeyId::BODY_REIDENTIFICATION),
                                            nyx::inference::kModelKeyLength));
  Context c;
  c["model_path"] = path;
  c["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  return c;
}

Context identificationConfig(const char* model) {
  Context c;
  c["model_path"] = onnxFile(model);
  c["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  return c;
}

// Every test input is built here: the picture is stored under "image", the key the blocks read it
// from.
Context frame(const cv::Mat& image) {
  Context data;
  nyx::data::cvMatToBsm(data["image"], image, true);
  return data;
}

// The numbers go into "bbox" in order. The recognizer cases read them as fractions of width and
// height, x before y: on the 100 x 100 image, {-0.1, 0.0, 0.5, 1.0} spans columns -10..50.
Context boxed(std::vector<double> box) {
  Context o;
  for (double v : box) o["bbox"].push_back(v);
  return o;
}

// Templates are compared by value through these copies, each element read with get<double>.
std::vector<double> doubles(const Context& array) {
  std::vector<double> v;
  for (std::size_t i = 0; i < array.size(); ++i) v.push_back(array[static_cast<std::int64_t>(i)].get<double>());
  return v;
}

// What the re-identification block gives a one-colour image (B, G, R).
std::vector<double> normalisedColour(double b, double g, double r) {
  // The arithmetic is done in float and only then widened, so the expectation rounds like float
  // arithmetic. For (255, 0, 51) it gives about (1 - 0.485) / 0.229 = 2.249, (0 - 0.456) / 0.224 =
  // -2.036 and (0.2 - 0.406) / 0.225 = -0.916.
  const float mean[3] = {0.485f, 0.456f, 0.406f}, stdev[3] = {0.229f, 0.224f, 0.225f};
  const double p[3] = {b, g, r};
  std::vector<double> v;
  for (int c = 0; c < 3; ++c) v.push_back((static_cast<float>(p[c]) / 255.f - mean[c]) / stdev[c]);
  return v;
}

}  // namespace

TEST(BodyReidentificationModuleTest, NormalisedMeanColourAsDoubles) {
  BodyReidentificationModule block(reidConfig());
  // One colour over the whole 20 x 10 image makes the mean of each channel equal that colour, so
  // the template must equal normalisedColour of it within 1e-5.
  Context data = frame(cv::Mat(20, 10, CV_8UC3, cv::Scalar(255, 0, 51)));
  block.process(data);
  EXPECT_EQ(data["output_data"]["template_size"].get<std::uint64_t>(), 3u);
  const std::vector<double> got = doubles(data["output_data"]["template"]);
  const std::vector<double> want = normalisedColour(255, 0, 51);
  ASSERT_EQ(got.size(), 3u);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-5);
  EXPECT_FALSE(data.contains("objects@input"));

  // A single-channel image is refused with this code instead of yielding a template.
  Context grey = frame(cv::Mat(8, 8, CV_8UC1, cv::Scalar::all(3)));
  EXPECT_EQ(codeOf([&] { block.process(grey); }), 0x5a0c1e06u);
}

TEST(RecognizerModuleTest, CoveringTestAndShiftedBoxes) {
  RecognizerModule block(reidConfig());
  // 100 x 100: columns 0..49 red, 50..99 blue.
  cv::Mat image(100, 100, CV_8UC3, cv::Scalar(255, 0, 0));
  image(cv::Rect(0, 0, 50, 100)).setTo(cv::Scalar(0, 0, 255));
  // templated[i] says whether object i is expected to carry a "template" after process.
  const struct {
    const char* name;
    std::vector<std::vector<double>> boxes;
    std::vector<bool> templated;
  } cases[] = {
      {"identical", {{0.1, 0.1, 0.3, 0.3}, {0.1, 0.1, 0.3, 0.3}}, {false, false}},
      {"seventy per cent", {{0, 0, 0.1, 0.01}, {0.03, 0, 0.13, 0.01}}, {true, true}},
      {"eighty per cent", {{0, 0, 0.1, 0.01}, {0.02, 0, 0.12, 0.01}}, {false, false}},
      {"zero area", {{0.5, 0.5, 0.5, 0.6}, {0.0, 0.0, 0.1, 0.1}}, {false, true}},
      {"past the right edge", {{1.2, 0.1, 1.4, 0.3}}, {false}},
  };
  // With the 100 x 100 image, the "per cent" boxes are 10 x 1 pixels. A shift of 3 columns leaves
  // 7 of 10 columns shared (70 %), and a shift of 2 leaves 8 (80 %). At 70 % both objects get
  // templates; at 80 %, and for identical boxes, neither does. A zero-width box gets none, while
  // its partner still does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context data = frame(image);
    for (const auto& b : c.boxes) data["objects"].push_back(boxed(b));
    // A box starting at x = 1.2 throws from process, so it is checked apart from the template
    // expectations.
    if (std::string(c.name) == "past the right edge") {
      EXPECT_ANY_THROW(block.process(data));
      continue;
    }
    block.process(data);
    for (std::size_t i = 0; i < c.templated.size(); ++i) {
      Context& o = data["objects"][static_cast<std::int64_t>(i)];
      EXPECT_EQ(o.contains("template"), c.templated[i]) << i;
      if (c.templated[i]) {
        EXPECT_EQ(o["template_size"].get<std::uint64_t>(), 3u);
      }
    }
  }

  // A box past the left edge keeps its width: columns 0..59, not 0..49.
  Context data = frame(image);
  // The box spans -10..50, width 60, so the expected crop is columns 0..59.
  data["objects"].push_back(boxed({-0.1, 0.0, 0.5, 1.0}));
  block.process(data);
  // Running the re-identification block directly on that 60-column crop gives the reference. Exact
  // equality means the recognizer's template is the re-identification template of the shifted
  // crop.
  BodyReidentificationModule reid(reidConfig());
  Context direct = frame(image(cv::Rect(0, 0, 60, 100)).clone());
  reid.process(direct);
  EXPECT_EQ(doubles(data["objects"][0]["template"]), doubles(direct["output_data"]["template"]));

  // No objects: nothing is written.
  Context empty = frame(image);
  // Context equality with the copy taken before process proves that no key is added or changed.
  empty["objects"] = std::vector<Context>();
  const Context before = empty;
  block.process(empty);
  EXPECT_TRUE(empty == before);
}

TEST(FaceIdentificationModuleTest, WholeImageBoxesAndFailures) {
  FaceIdentificationModule block(identificationConfig("mean_colour_3_8x8"));
  // Without "objects": one face of the whole image.
  Context whole = frame(cv::Mat(12, 12, CV_32FC3, cv::Scalar(1, 2, 2)));
  block.process(whole);
  ASSERT_EQ(whole["objects"].size(), 1u);
  Context& face = whole["objects"][0];
  // The face made for the whole image gets id 0, class "face" and an int64 template_size. Its
  // template is a vector<float>, not the doubles of the re-identification block.
  EXPECT_EQ(face["id"].get<std::int64_t>(), 0);
  EXPECT_EQ(face["class"].get<std::string>(), "face");
  EXPECT_EQ(face["template_size"].get<std::int64_t>(), 3);
  const std::vector<float>& t = face["template"].get<std::vector<float>>();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[0], 1.0 / 3, 1e-6);
  EXPECT_NEAR(t[1], 2.0 / 3, 1e-6);

  // Boxes: swapped corners cut the same region; a box past the edge is clamped.
  cv::Mat image(40, 40, CV_8UC3, cv::Scalar(10, 20, 30));
  // Columns 20..39 differ from the left half. The swapped-corner box and {0.5, -0.5, 1.7, 1.5} cut
  // back to columns 20..39 and rows 0..39, so all three templates must match the first box's.
  image(cv::Rect(20, 0, 20, 40)).setTo(cv::Scalar(200, 20, 30));
  Context data = frame(image);
  data["objects"].push_back(boxed({0.5, 0.0, 1.0, 1.0}));
  data["objects"].push_back(boxed({1.0, 1.0, 0.5, 0.0}));
  data["objects"].push_back(boxed({0.5, -0.5, 1.7, 1.5}));
  block.process(data);
  // No "objects@current_id" helper key is left in the data.
  EXPECT_FALSE(data.contains("objects@current_id"));
  const std::vector<float> first = data["objects"][0]["template"].get<std::vector<float>>();
  EXPECT_EQ(data["objects"][1]["template"].get<std::vector<float>>(), first);
  EXPECT_EQ(data["objects"][2]["template"].get<std::vector<float>>(), first);

  // Empty objects: unchanged.
  Context none = frame(image);
  none["objects"] = std::vector<Context>();
  const Context before = none;
  block.process(none);
  EXPECT_TRUE(none == before);

  // A 16-bit image is refused, and the equality check shows the refused call leaves the data
  // exactly as it was.
  Context deep = frame(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1)));
  deep["objects"].push_back(boxed({0, 0, 1, 1}));
  const Context deepBefore = deep;
  EXPECT_EQ(messageOf([&] { block.process(deep); }),
            "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.");
  EXPECT_TRUE(deep == deepBefore);

  // A 4-channel network given a 3-channel image fails with its own code.
  FaceIdentificationModule four(identificationConfig("mean_colour_4_8x8"));
  Context three = frame(image);
  EXPECT_EQ(codeOf([&] { four.process(three); }), 0x5a0c1e04u);
}
