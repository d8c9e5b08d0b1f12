/*
 * Tests the shared estimation inference base through CropEcho, a subclass that runs identity
 * models and copies the network input blob back into the request. This lets each test compare the
 * exact floats the base built from the image. The crop type is a template argument, and the tests
 * cover the whole image, a box, an enlarged square with padding, eyes and mouth, and keypoints.
 * The configuration supplies the model, version and channel swap, while normalisation settings are
 * written onto the protected fields after construction. The remaining tests check which model
 * inputs and images are refused and that a failure leaves the request unchanged.
 */
#include "modules/estimation/base_estimation_inference.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/image_blob.hpp"
#include "modules/block_test_util.hpp"
#include "modules/estimation/face_crops.hpp"
#include "support/error_capture.hpp"

namespace {

using block_test::blockConfig;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::BaseEstimationInference;
using nyx::modules::TypeCrop;

// Runs the 8x8 echo model: the request gets the network input blob back as
// "echo" (or the current object does, with `intoObject`).
template <TypeCrop Crop>
class CropEcho : public BaseEstimationInference<CropEcho<Crop>, Crop> {
  using Base = BaseEstimationInference<CropEcho<Crop>, Crop>;

 public:
  // Reports a key length of zero for the test models.
  static void modelKeyProvider(std::int32_t& keyLen, const unsigned char*&, std::int32_t) { keyLen = 0; }

  explicit CropEcho(const Context& config) : Base(config) {}
  // Default construction uses the 3x8x8 identity model, whose output equals its input.
  CropEcho() : Base(blockConfig("identity_static_3x8x8")) {}

  // Takes the element count from the first output shape, so the echo holds the full blob: 3 * 8 *
  // 8 = 192 floats for the default model. intoObject chooses between the current object and the
  // request's top level.
  void postprocess(std::shared_ptr<unsigned char> output, Context& working) override {
    const auto shape = this->server->legacyAccessToInferSession()->outputShapes().at(0);
    std::vector<float> echo = block_test::floatsAt(output.get(), block_test::elementCount(shape));
    if (intoObject)
      working["objects"][working["objects@current_id"].template get<int>()]["echo"] = echo;
    else
      working["echo"] = echo;
  }

  // Overwrites the base's normalisation settings directly, so it must be called after construction
  // and before process.
  void setNormalization(bool on, std::vector<double> m, std::vector<double> s,
                        nyx::modules::estimation_input::Normalization how =
                            nyx::modules::estimation_input::Normalization::DivideByStd) {
    this->normalize = on;
    this->means = std::move(m);
    this->stds = std::move(s);
    this->normalization = how;
  }
  // Exposes the version the base read from model_version, which is 1 when the key is absent.
  std::int32_t version() const { return this->modelVersion; }
  bool swapsToRgb() const { return this->bgrToRgb; }

  // When true, postprocess writes echo into the object at objects@current_id instead of the top
  // level.
  bool intoObject = false;
};

// Pixel values 5..254, different in every channel and position.
cv::Mat gradient(int rows, int cols, int type) {
  const int channels = CV_MAT_CN(type);
  cv::Mat bytes(rows, cols, CV_8UC(channels));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int k = 0; k < channels; ++k) bytes.ptr<unsigned char>(r)[c * channels + k] = (r * 7 + c * 3 + 50 * k) % 250 + 5;
  if (CV_MAT_DEPTH(type) == CV_8U) return bytes;
  cv::Mat floats;
  bytes.convertTo(floats, CV_32F, 1.0 / 256);  // exact: multiples of 1/256
  return floats;
}

// Gives the value the base is expected to see for one sample: bytes scaled by 1/255, floats taken
// unchanged. ptr(r) follows the row step, so it also works on a region cut from a larger image.
double pixel(const cv::Mat& m, int r, int c, int k) {
  if (m.depth() == CV_8U) return m.ptr<unsigned char>(r)[c * m.channels() + k] / 255.0;
  return m.ptr<float>(r)[c * m.channels() + k];
}

// The default normalisation (v - 0.5) / 0.5 of an 8x8 region, channel-first.
std::vector<float> expectedBlob(const cv::Mat& region) {
  std::vector<float> out;
  // Channel is the outermost loop, then rows, then columns, which is the N, C, H, W order of the
  // blob.
  for (int k = 0; k < 3; ++k)
    for (int r = 0; r < region.rows; ++r)
      for (int c = 0; c < region.cols; ++c) out.push_back(static_cast<float>((pixel(region, r, c, k) - 0.5) / 0.5));
  return out;
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << "at " << i;
}

Context imageRequest(const cv::Mat& image) {
  Context r;
  nyx::data::cvMatToBsm(r["image"], image, true);
  return r;
}

Context numbers(const std::vector<double>& values) {
  Context array;
  for (double v : values) array.push_back(v);
  return array;
}

Context objectWithBox(const std::vector<double>& bbox) {
  Context o;
  o["bbox"] = numbers(bbox);
  return o;
}

// Without model_version and bgr_to_rgb the version is 1 and no swap happens; both keys are read in
// the constructor.
TEST(BaseEstimationInference, ReadsVersionAndChannelOrderFromTheConfiguration) {
  CropEcho<TypeCrop::WholeImage> defaults;
  EXPECT_EQ(defaults.version(), 1);
  EXPECT_FALSE(defaults.swapsToRgb());
  Context config = blockConfig("identity_static_3x8x8");
  config["model_version"] = 2L;
  config["bgr_to_rgb"] = true;
  CropEcho<TypeCrop::WholeImage> configured(config);
  EXPECT_EQ(configured.version(), 2);
  EXPECT_TRUE(configured.swapsToRgb());
}

struct RefusedModel {
  const char* name;
  const char* model;
  const char* message;
};

class EstimationModelInput : public ::testing::TestWithParam<RefusedModel> {};

// Each refused model must fail in the constructor with its own message, before any image is
// processed.
TEST_P(EstimationModelInput, IsRefusedAtConstruction) {
  const RefusedModel& c = GetParam();
  EXPECT_EQ(messageOf([&] { CropEcho<TypeCrop::Bbox> block(blockConfig(c.model)); }), c.message);
}

const RefusedModel kRefusedModels[] = {
    // The buffer would hold 8 x 8 x 3 floats; the session would read 8 x 16 x 3.
    {"NotSquare", "identity_static_3x8x16",
     "Assertion failed (model input shape [1, 3, 8, 16] is not square), error code: 0x2f6b91c4."},
    // Refused by the block's server, which runs batches of one.
    {"StaticBatchTwo", "identity_batch2_3x8x8", "invalid batch size!"},
    {"ByteElements", "uint8_3x8x8",
     "Assertion failed (model input elements are 1 bytes, 32-bit floats are needed), error code: 0x2f6b91c4."},
    {"OneChannel", "identity_static_1x8x8",
     "Assertion failed (Need 1 or 3 channels image (Gray or RGB)), error code: 0x11561384."},
    {"RankThree", "identity_static_3x8",
     "Assertion failed (model input shape [1, 3, 8] is not [1, C, S, S]), error code: 0x2f6b91c4."},
};

INSTANTIATE_TEST_SUITE_P(Cases, EstimationModelInput, ::testing::ValuesIn(kRefusedModels),
                         [](const ::testing::TestParamInfo<RefusedModel>& info) { return info.param.name; });

// A model with a dynamic batch dimension is accepted and run with batch one. An all-255 4x4 image
// gives (1 - 0.5) / 0.5 = 1 in each of the 3 * 16 = 48 elements.
TEST(BaseEstimationInference, DynamicBatchModelRunsWithBatchOne) {
  CropEcho<TypeCrop::WholeImage> block(blockConfig("identity_dynamic_3x4x4"));
  Context r = imageRequest(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(255)));
  block.process(r);
  EXPECT_EQ(r["echo"].get<std::vector<float>>(), std::vector<float>(48, 1.0f));
}

// One constant image with its channel order and normalisation settings, and the value each of the
// three output planes must hold.
struct NormalisationCase {
  const char* name;
  int type;
  cv::Scalar value;
  bool bgrToRgb;
  bool normalize;
  std::vector<double> means, stds;
  std::vector<float> planes;  // expected constant of each plane
};

class EstimationNormalisation : public ::testing::TestWithParam<NormalisationCase> {};

// Each of the 64 values in a plane must equal that plane's constant exactly, and the working key
// objects@input must be gone afterwards.
TEST_P(EstimationNormalisation, GivesTheExactPlaneValues) {
  const NormalisationCase& c = GetParam();
  Context config = blockConfig("identity_static_3x8x8");
  config["bgr_to_rgb"] = c.bgrToRgb;
  CropEcho<TypeCrop::WholeImage> block(config);
  block.setNormalization(c.normalize, c.means, c.stds);
  Context r = imageRequest(cv::Mat(8, 8, c.type, c.value));
  block.process(r);
  const std::vector<float> echo = r["echo"].get<std::vector<float>>();
  ASSERT_EQ(echo.size(), 3u * 64u);
  for (std::size_t i = 0; i < echo.size(); ++i) ASSERT_EQ(echo[i], c.planes[i / 64]) << "at " << i;
  EXPECT_FALSE(r.contains("objects@input"));
}

const std::vector<double> kHalf{0.5, 0.5, 0.5};

// Without the swap, plane k holds channel k; with it, the first and third channels trade places,
// so 255 in channel 0 lands in plane 2. Means and stds apply by plane after the swap. In
// OwnMeansAndStdsToRgb, plane 0 gets 1.0 and gives (1.0 - 0.25) / 0.5 = 1.5, while plane 2 gets
// 0.25 and gives (0.25 - 0.0) / 2.0 = 0.125.
const NormalisationCase kNormalisation[] = {
    {"Bytes", CV_8UC3, cv::Scalar(0, 255, 0), false, true, kHalf, kHalf, {-1.0f, 1.0f, -1.0f}},
    {"BytesToRgb", CV_8UC3, cv::Scalar(255, 0, 0), true, true, kHalf, kHalf, {-1.0f, -1.0f, 1.0f}},
    {"Grey", CV_8UC1, cv::Scalar(255), false, true, kHalf, kHalf, {1.0f, 1.0f, 1.0f}},
    // The colour swap keeps three of four channels.
    {"FourChannelsToRgb", CV_8UC4, cv::Scalar(255, 0, 0, 7), true, true, kHalf, kHalf, {-1.0f, -1.0f, 1.0f}},
    {"Floats", CV_32FC3, cv::Scalar(0.25, 0.5, 1.0), false, true, kHalf, kHalf, {-0.5f, 0.0f, 1.0f}},
    {"OwnMeansAndStds", CV_32FC3, cv::Scalar(0.25, 0.5, 1.0), false, true, {0.25, 0.5, 0.0}, {0.5, 0.25, 2.0},
     {0.0f, 0.0f, 0.5f}},
    {"OwnMeansAndStdsToRgb", CV_32FC3, cv::Scalar(0.25, 0.5, 1.0), true, true, {0.25, 0.5, 0.0}, {0.5, 0.25, 2.0},
     {1.5f, 0.0f, 0.125f}},
    {"NotNormalised", CV_32FC3, cv::Scalar(0.25, 0.5, 1.0), false, false, kHalf, kHalf, {0.25f, 0.5f, 1.0f}},
    {"BytesNotNormalised", CV_8UC3, cv::Scalar(0, 255, 0), false, false, kHalf, kHalf, {0.0f, 1.0f, 0.0f}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EstimationNormalisation, ::testing::ValuesIn(kNormalisation),
                         [](const ::testing::TestParamInfo<NormalisationCase>& info) { return info.param.name; });

// Every byte value through both normalisations, against the arithmetic
// written out: p times 1/255 rounded to a float, in single precision, then
// (v - mean) / std or (v - mean) * (1 / std) in double, stored as a float.
TEST(BaseEstimationInference, NormalisationArithmeticIsExact) {
  using nyx::modules::estimation_input::Normalization;
  // These means and stds have no exact binary form, so dividing by the std and multiplying by its
  // inverse can give different floats.
  const std::vector<double> means{0.485, 0.456, 0.406}, stds{0.229, 0.224, 0.225};
  cv::Mat image(16, 16, CV_8UC3);
  // Stores each byte value once per channel across the 256 pixels, with each channel offset by 85
  // so the channels differ at every position.
  for (int i = 0; i < 256; ++i)
    for (int k = 0; k < 3; ++k) image.ptr<unsigned char>(i / 16)[(i % 16) * 3 + k] = static_cast<unsigned char>((i + 85 * k) % 256);
  for (const Normalization how : {Normalization::DivideByStd, Normalization::MultiplyByInverseStd}) {
    SCOPED_TRACE(static_cast<int>(how));
    CropEcho<TypeCrop::WholeImage> block(blockConfig("identity_static_3x16x16"));
    block.setNormalization(true, means, stds, how);
    Context r = imageRequest(image);
    block.process(r);
    const std::vector<float> echo = r["echo"].get<std::vector<float>>();
    ASSERT_EQ(echo.size(), 768u);
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 256; ++i) {
        // 0.003921568859368563f is 1/255 rounded to a float. The product is formed in single
        // precision before widening to double.
        const float scaled = static_cast<float>(image.ptr<unsigned char>(i / 16)[(i % 16) * 3 + k]) * 0.003921568859368563f;
        const double centred = static_cast<double>(scaled) - means[k];
        const float expected = how == Normalization::DivideByStd ? static_cast<float>(centred / stds[k])
                                                                  : static_cast<float>(centred * (1.0 / stds[k]));
        // Plane k starts at k * 256, and within it pixel i sits at row i / 16, column i % 16.
        ASSERT_EQ(echo[k * 256 + i], expected) << k << " " << i;
      }
  }
}

// The 8x8 gradient matches the model input, so no resize happens and the blob must be the
// normalised pixels in channel-first, row-major order.
TEST(BaseEstimationInference, BlobIsChannelFirstRowMajor) {
  CropEcho<TypeCrop::WholeImage> block;
  const cv::Mat image = gradient(8, 8, CV_8UC3);
  Context r = imageRequest(image);
  block.process(r);
  expectNear(r["echo"].get<std::vector<float>>(), expectedBlob(image));
}

struct BboxCase {
  const char* name;
  std::vector<double> bbox;
  cv::Rect pixels;
};

class BboxCrop : public ::testing::TestWithParam<BboxCase> {};

// Object 0 is a decoy; objects@current_id = 1 selects the second box, whose 8x8 pixel cut must
// reach the model unresized.
TEST_P(BboxCrop, CutsTheCurrentObjectsBox) {
  const BboxCase& c = GetParam();
  CropEcho<TypeCrop::Bbox> block;
  const cv::Mat image = gradient(32, 32, CV_8UC3);
  Context r = imageRequest(image);
  r["objects"].push_back(objectWithBox({0.0, 0.0, 0.25, 0.25}));
  r["objects"].push_back(objectWithBox(c.bbox));
  r["objects@current_id"] = 1;
  block.process(r);
  expectNear(r["echo"].get<std::vector<float>>(), expectedBlob(image(c.pixels)));
}

// Fractions scale by the image side 32, so 0.25 and 0.5 give pixels 8 to 16. In Truncated, 0.26 *
// 32 = 8.32 and 0.52 * 32 = 16.64 are cut down to 8 and 16. Reversed corners give the same
// rectangle, and ends outside 0..32 are clamped, so -8 becomes 0 and 48 becomes 32.
const BboxCase kBoxes[] = {
    {"Plain", {0.25, 0.25, 0.5, 0.5}, cv::Rect(8, 8, 8, 8)},
    {"Reversed", {0.5, 0.5, 0.25, 0.25}, cv::Rect(8, 8, 8, 8)},
    {"Truncated", {0.26, 0.27, 0.51, 0.52}, cv::Rect(8, 8, 8, 8)},
    {"ClampedAtZero", {-0.25, -0.25, 0.25, 0.25}, cv::Rect(0, 0, 8, 8)},
    {"ClampedAtTheSize", {0.75, 0.75, 1.5, 1.5}, cv::Rect(24, 24, 8, 8)},
};

INSTANTIATE_TEST_SUITE_P(Cases, BboxCrop, ::testing::ValuesIn(kBoxes),
                         [](const ::testing::TestParamInfo<BboxCase>& info) { return info.param.name; });

// Compares the two echoes element by element without tolerance, with a fresh image for each run.
TEST(BaseEstimationInference, ReversedBoxGivesTheSameInputAsThePlainBox) {
  CropEcho<TypeCrop::Bbox> block;
  auto run = [&](const std::vector<double>& bbox) {
    Context r = imageRequest(gradient(32, 32, CV_8UC3));
    r["objects"].push_back(objectWithBox(bbox));
    r["objects@current_id"] = 0;
    block.process(r);
    return r["echo"].get<std::vector<float>>();
  };
  EXPECT_EQ(run({0.5, 0.5, 0.25, 0.25}), run({0.25, 0.25, 0.5, 0.5}));
}

class EnlargedSquareCrop : public ::testing::TestWithParam<int> {};

// Column 0 of the square lies at x = -1, outside the image, so it must be zero padding, which the
// default normalisation turns into -1. The other columns hold pixel (4 + y, x - 1), for byte and
// float images alike.
TEST_P(EnlargedSquareCrop, PadsPastTheLeftEdgeWithZerosAndReplacesRoiBbox) {
  // A 6x6 box at the left edge of a 32x32 image: side 9 -> half 4, centre
  // (3, 7.84); square columns -1..6, rows 4..11 (8x8, the model's side).
  CropEcho<TypeCrop::EnlargedSquare> block;
  const cv::Mat image = gradient(32, 32, GetParam());
  Context r = imageRequest(image);
  r["objects"].push_back(objectWithBox({0.0, 0.125, 0.1875, 0.3125}));
  r["objects@current_id"] = 0;

  // Running twice on the same request checks that roi_bbox is replaced rather than extended, and
  // that the second run sees the same input.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    block.process(r);
    const std::vector<float> echo = r["echo"].get<std::vector<float>>();
    ASSERT_EQ(echo.size(), 3u * 64u);
    for (int k = 0; k < 3; ++k)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const float expected = x == 0 ? -1.0f : static_cast<float>((pixel(image, 4 + y, x - 1, k) - 0.5) / 0.5);
          ASSERT_NEAR(echo[(k * 8 + y) * 8 + x], expected, 1e-6) << k << " " << y << " " << x;
        }
    // roi_bbox holds the square's pixel corners divided by the image side 32, including the
    // negative left edge -1 / 32.
    const Context& roi = r["objects"][0]["roi_bbox"];
    ASSERT_EQ(roi.size(), 4u);
    EXPECT_NEAR(roi[0].get<double>(), -1.0 / 32, 1e-12);
    EXPECT_NEAR(roi[1].get<double>(), 3.84 / 32, 1e-12);
    EXPECT_NEAR(roi[2].get<double>(), 7.0 / 32, 1e-12);
    EXPECT_NEAR(roi[3].get<double>(), 11.84 / 32, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(ImageTypes, EnlargedSquareCrop, ::testing::Values(CV_8UC3, CV_32FC3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == CV_8UC3 ? "Bytes" : "Floats");
                         });

// Boxes beyond 0..1, with NaN or infinite coordinates, or with reversed corners all fail with the
// same code. Unlike the Bbox crop, the enlarged square does not accept reversed corners, and image
// stays while objects@input is gone.
TEST(BaseEstimationInference, EnlargedSquareRefusesBoxesThatAreNotFractions) {
  CropEcho<TypeCrop::EnlargedSquare> block;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> boxes = {
      {0, 0, 100, 100}, {nan, 0.1, 0.5, 0.5}, {0.1, 0.1, std::numeric_limits<double>::infinity(), 0.5},
      {0.5, 0.5, 0.1, 0.1}};
  for (const auto& box : boxes) {
    // Traces by the third coordinate, which differs in every box.
    SCOPED_TRACE(box[2]);
    Context r = imageRequest(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(9)));
    r["objects"].push_back(objectWithBox(box));
    r["objects@current_id"] = 0;
    EXPECT_EQ(codeOf([&] { block.process(r); }), 0x4d2a7c31u);
    // Given back as it was (a NaN box compares unequal to itself).
    EXPECT_FALSE(r["objects"][0].contains("roi_bbox"));
    EXPECT_FALSE(r.contains("objects@input"));
    EXPECT_TRUE(r.contains("image"));
  }
  // A whole-image box still makes its square.
  Context whole = imageRequest(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(9)));
  whole["objects"].push_back(objectWithBox({0.0, 0.0, 1.0, 1.0}));
  whole["objects@current_id"] = 0;
  block.process(whole);
  EXPECT_EQ(whole["objects"][0]["roi_bbox"].size(), 4u);
}

// The coordinates are stored as floats, so the enlarged square crop, which reads each one as a
// double, fails on the type instead of converting.
TEST(BaseEstimationInference, EnlargedSquareReadsTheBoxAsDoubles) {
  CropEcho<TypeCrop::EnlargedSquare> block;
  Context r = imageRequest(cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(9)));
  Context object;
  Context box;
  for (float v : {0.1f, 0.1f, 0.5f, 0.5f}) box.push_back(v);
  object["bbox"] = std::move(box);
  r["objects"].push_back(object);
  r["objects@current_id"] = 0;
  EXPECT_EQ(messageOf([&] { block.process(r); }), "Context type mismatch: d was requested");
}

// cropByEyesAndMouth cuts the face out of a copy of the image in place. Running a whole-image
// block on that smaller image gives the reference echo, which the EyesAndMouth crop must match
// exactly.
TEST(BaseEstimationInference, EyesAndMouthCropIsTheSharedFaceCrop) {
  Context r = imageRequest(gradient(64, 64, CV_8UC3));
  Context object = objectWithBox({0.2, 0.2, 0.8, 0.8});
  auto point = [](double x, double y) {
    Context p;
    p["proj"] = numbers({x, y});
    return p;
  };
  object["keypoints"]["left_eye"] = point(0.35, 0.4);
  object["keypoints"]["right_eye"] = point(0.65, 0.4);
  object["keypoints"]["mouth"] = point(0.5, 0.7);
  r["objects"].push_back(object);
  r["objects@current_id"] = 0;

  cv::Mat face = gradient(64, 64, CV_8UC3);
  cropByEyesAndMouth(face, r);
  // Confirms the helper really cropped, so the comparison is not between two uncropped images.
  ASSERT_LT(face.cols, 64);
  Context whole = imageRequest(face.clone());
  CropEcho<TypeCrop::WholeImage> reference;
  reference.process(whole);

  CropEcho<TypeCrop::EyesAndMouth> block;
  block.process(r);
  EXPECT_EQ(r["echo"].get<std::vector<float>>(), whole["echo"].get<std::vector<float>>());
}

// The 8x8 image equals the model input, so the echo must be the whole image even though a current
// object with a box is present.
TEST(BaseEstimationInference, WholeImageCropIgnoresTheObjects) {
  CropEcho<TypeCrop::WholeImage> block;
  const cv::Mat image = gradient(8, 8, CV_8UC3);
  Context r = imageRequest(image);
  r["objects"].push_back(objectWithBox({0.25, 0.25, 0.5, 0.5}));
  r["objects@current_id"] = 0;
  block.process(r);
  expectNear(r["echo"].get<std::vector<float>>(), expectedBlob(image));
}

// An unknown fitter_type in the keypoints must be refused with its message, and the request must
// compare equal to its copy afterwards.
TEST(BaseEstimationInference, KeypointCropReadsTheCurrentObjectsKeypoints) {
  CropEcho<TypeCrop::Keypoints> block;
  Context r = imageRequest(gradient(32, 32, CV_8UC3));
  Context object = objectWithBox({0.25, 0.25, 0.5, 0.5});
  object["keypoints"]["fitter_type"] = std::string("unknown");
  r["objects"].push_back(object);
  r["objects@current_id"] = 0;
  const Context original = r;
  EXPECT_EQ(messageOf([&] { block.process(r); }),
            "Assertion failed (unknown fitter_type 'unknown'), error code: 0x2d7c9e14.");
  EXPECT_EQ(r, original);
}

// A white 8x8 image normalises to 1.0 in all 192 elements, and only object 1, the current one,
// receives the echo.
TEST(BaseEstimationInference, WritesIntoTheCurrentObject) {
  CropEcho<TypeCrop::WholeImage> block;
  block.intoObject = true;
  Context r = imageRequest(cv::Mat(8, 8, CV_8UC3, cv::Scalar(255, 255, 255)));
  r["objects"].push_back(Context());
  r["objects"].push_back(Context());
  r["objects@current_id"] = 1;
  block.process(r);
  EXPECT_FALSE(r["objects"][0].contains("echo"));
  EXPECT_EQ(r["objects"][1]["echo"].get<std::vector<float>>(), std::vector<float>(192, 1.0f));
}

struct EstimationFailure {
  const char* name;
  int type;
  bool withObjects;
  const char* message;
  std::uint32_t code;
};

class EstimationFailures : public ::testing::TestWithParam<EstimationFailure> {};

// Each case runs process twice, once for the message and again for the code when one is given. The
// request must still equal the original after both runs.
TEST_P(EstimationFailures, LeaveTheRequestAsItWas) {
  const EstimationFailure& c = GetParam();
  CropEcho<TypeCrop::Bbox> block;
  Context r = imageRequest(cv::Mat(8, 8, c.type, cv::Scalar::all(7)));
  if (c.withObjects) r["objects"].push_back(objectWithBox({0.0, 0.0, 1.0, 1.0}));
  const Context original = r;
  EXPECT_EQ(messageOf([&] { block.process(r); }), c.message);
  if (c.code != 0) {
    EXPECT_EQ(codeOf([&] { block.process(r); }), c.code);
  }
  EXPECT_EQ(r, original);
}

// NoCurrentObject has objects but no objects@current_id, so the box lookup throws map::at, which
// carries no error code.
const EstimationFailure kEstimationFailures[] = {
    {"FourChannels", CV_8UC4, false,
     "Assertion failed (Need 1 or 3 channels image (Gray or RGB)), error code: 0x11561384.", 0x11561384u},
    {"SixteenBits", CV_16UC3, false,
     "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233.", 0x7a11d233u},
    {"NoCurrentObject", CV_8UC3, true, "map::at", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, EstimationFailures, ::testing::ValuesIn(kEstimationFailures),
                         [](const ::testing::TestParamInfo<EstimationFailure>& info) { return info.param.name; });

struct ChannelCase {
  const char* name;
  int type;
  int channels;
  bool accepted;
};

class PrepareImageChannels : public ::testing::TestWithParam<ChannelCase> {};

// In these cases only a request for 3 channels from a 1- or 3-channel image is accepted, and grey
// is spread to three planes. A full-scale pixel gives 1.0 whether or not the default (v - 0.5) /
// 0.5 step applies, so every element must be 1.0.
TEST_P(PrepareImageChannels, AreCheckedBeforeAnyPlaneIsWritten) {
  const ChannelCase& c = GetParam();
  CropEcho<TypeCrop::WholeImage> block;
  cv::Mat image(5, 6, c.type, cv::Scalar::all(CV_MAT_DEPTH(c.type) == CV_8U ? 255.0 : 1.0));
  if (!c.accepted) {
    EXPECT_EQ(messageOf([&] { block.prepareImage(image, c.channels, CV_32F); }),
              "Assertion failed (Need 1 or 3 channels image (Gray or RGB)), error code: 0x11561384.");
    return;
  }
  const cv::Mat blob = block.prepareImage(image, c.channels, CV_32F);
  ASSERT_EQ(blob.dims, 4);
  // The blob shape is batch, channels, rows, columns, keeping the image's 5x6 size without
  // resizing.
  EXPECT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 3, 5, 6}));
  EXPECT_EQ(blob.type(), CV_32FC1);
  for (std::size_t i = 0; i < blob.total(); ++i) ASSERT_EQ(blob.ptr<float>()[i], 1.0f);
}

const ChannelCase kChannelCases[] = {
    {"ThreeIntoThree", CV_8UC3, 3, true},    {"GreyIntoThree", CV_8UC1, 3, true},
    {"ThreeIntoOne", CV_8UC3, 1, false},     {"ThreeIntoFour", CV_8UC3, 4, false},
    {"FourIntoThree", CV_8UC4, 3, false},    {"TwoIntoThree", CV_8UC2, 3, false},
    {"FloatGreyIntoThree", CV_32FC1, 3, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrepareImageChannels, ::testing::ValuesIn(kChannelCases),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

}  // namespace
