// The main part lists: crop-by-eyes parts and lists, the crop-by-FDA part and
// the keypoint refit.
#include "recognition/part_runners.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "utils/algorithms_cache.hpp"

using namespace zorb::lumivex;
using namespace zorb::lumivex::cnnrimpl;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::fitter::NyxKeyPoints;
namespace nf = lumivex_test::netfile;

namespace {

class PartRunnersTest : public ::testing::Test {
 protected:
  // Every test writes its networks into a fresh directory and shares one buffer pool across
  // process calls. TearDown empties the algorithms cache so loaders do not outlive the test.
  void SetUp() override { dir = lumivex_test::makeTempDir(); }
  void TearDown() override { nyx::utils::releaseAlgorithmsCache(); }

  cv::Ptr<util::CNNLoader> load(const std::string& name, const std::string& network) {
    // Writes the network bytes to dir/name and loads them with default settings and no key.
    const std::string path = dir + "/" + name;
    nf::writeFile(path, network);
    nyx::utils::InferenceSettings s;
    return cv::makePtr<util::CNNLoader>(path, s, 0, nullptr);
  }
  // A network of the input shape whose outputs are the input elements at the
  // given flat indices (element order: row, col, channel).
  cv::Ptr<util::CNNLoader> picker(const std::string& name, nf::Shape in, const std::vector<int>& picks) {
    const std::int32_t n = in.channels * in.rows * in.cols;
    const std::int32_t k = static_cast<std::int32_t>(picks.size());
    // The linear layer's weights are k rows of n inputs, and row i holds 1 at picks[i]. For a
    // 1×200×200 input, a pick of 7·200+11 makes output i the pixel at row 7, column 11.
    std::vector<float> w(std::size_t(n) * k, 0.f);
    for (int i = 0; i < k; ++i) w[std::size_t(i) * n + picks[i]] = 1.f;
    const nf::Shape flat{n, 1, 1}, out{k, 1, 1};
    return load(name, nf::network(in, out, {nf::view(in, flat), nf::linear(flat, out, n, k, w, std::vector<float>(k, 0.f))}));
  }
  cv::Ptr<util::CNNLoader> constant(const std::string& name, nf::Shape in, const std::vector<float>& values) {
    // A network that ignores its input and always outputs the given values.
    return load(name, lumivex_test::fittermodels::constantNetwork(in, values));
  }
  std::string dir;
  nyx::cnn::BufferPool pool;
};

NyxKeyPoints eyes(double lx, double ly, double rx, double ry) {
  // A key point set holding only the two labelled eye points.
  NyxKeyPoints kp;
  kp.points_source = NyxKeyPoints::PS_UNDEFINED;
  std::vector<NyxKeyPoints::Point> pts(2);
  pts[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  pts[0].x = lx;
  pts[0].y = ly;
  pts[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  pts[1].x = rx;
  pts[1].y = ry;
  kp.setPoints(pts);
  return kp;
}

crop_by_eyes::CnnInputParams paramSet(int set) {
  // The six crop-by-eyes parameter sets, numbered from 1 (hence set - 1); set 4 is the only
  // mirrored one.
  static const crop_by_eyes::CnnInputParams sets[6] = {
      {false, 200, 100, 65, 65, 135, 65, 0, 0},  {false, 200, 70, 65, 65, 135, 65, 0, 0},
      {false, 200, 60, 65, 65, 135, 65, 35, 35}, {true, 200, 60, 65, 65, 135, 65, -35, 35},
      {false, 200, 42, 65, 65, 135, 65, 0, 0},   {false, 200, 45, 65, 65, 135, 65, 0, -42}};
  return sets[set - 1];
}

crop_by_eyes::CnnPart makePart(int set, const cv::Ptr<util::CNNLoader>& loader) {
  // The part takes input size, mirroring and eye targets from the set. output_size is read from
  // the loaded network's channel count, so record and network agree.
  const auto p = paramSet(set);
  crop_by_eyes::CnnPart part;
  part.input_size = p.input_size;
  part.flip = p.flip;
  part.left_eye_target = p.leftEyeTarget();
  part.right_eye_target = p.rightEyeTarget();
  part.loader = loader;
  part.output_size = static_cast<std::int32_t>(loader->get_cnn().output_size().channels);
  return part;
}

TEST(CropByEyesParams, EyeTargetsInSinglePrecision) {
  const float expected[6][4] = {{65, 65, 135, 65},
                                {50, 50, 150, 50},
                                {100, 100, 216.66666f, 100},
                                {-16.666664f, 100, 100, 100},
                                {16.666664f, 16.666664f, 183.33334f, 16.666664f},
                                {22.222221f, -71.111115f, 177.77777f, -71.111115f}};
  // The targets are compared as exact floats, so the expected values are the single-precision
  // results. Set 1 keeps the eye points as given.
  for (int s = 1; s <= 6; ++s) {
    const auto p = paramSet(s);
    EXPECT_EQ(p.leftEyeTarget().x, expected[s - 1][0]) << s;
    EXPECT_EQ(p.leftEyeTarget().y, expected[s - 1][1]) << s;
    EXPECT_EQ(p.rightEyeTarget().x, expected[s - 1][2]) << s;
    EXPECT_EQ(p.rightEyeTarget().y, expected[s - 1][3]) << s;
  }
}

TEST_F(PartRunnersTest, SetOneCropIsTheImageScaledToUnitRange) {
  // Set 1 with the eyes already on its targets crops the 200×200 image as it is, scaled by 1/255.
  // Each picked output is therefore its pixel times 0.003921569, and the pixel forced to 255 gives
  // exactly 1.
  cv::Mat img(200, 200, CV_8UC1);
  cv::randu(img, 0, 255);
  img.at<std::uint8_t>(7, 11) = 255;
  const std::vector<int> picks = {0, 7 * 200 + 11, 100 * 200 + 50, 199 * 200 + 199};
  crop_by_eyes::TArray6 list;
  list.cnns.push_back(makePart(1, picker("p.bin", {1, 200, 200}, picks)));
  nyx::cnn::Tensor out;
  list.process(imaget::makeImageFromMat(img, false, false), eyes(65, 65, 135, 65), out, pool);
  ASSERT_EQ(out.size(), nyx::cnn::Size(4, 1, 1));
  for (std::size_t i = 0; i < picks.size(); ++i)
    EXPECT_EQ(out.data()[i], static_cast<float>(img.data[picks[i]]) * 0.003921569f) << i;
  EXPECT_EQ(out.data()[1], 1.0f);
}

TEST_F(PartRunnersTest, MirroredSetFourPutsTheRightEyeAtColumn99) {
  cv::Mat img(200, 200, CV_8UC1, cv::Scalar(0));
  // Set 4 maps the right eye to (100, 100) and then mirrors the crop. The bright pixel lands at
  // column 199 − 100 = 99 of row 100, not at column 100.
  img.at<std::uint8_t>(65, 135) = 255;  // the right-eye point
  crop_by_eyes::TArray6 list;
  list.cnns.push_back(makePart(4, picker("p.bin", {1, 200, 200}, {100 * 200 + 99, 100 * 200 + 100})));
  nyx::cnn::Tensor out;
  list.process(imaget::makeImageFromMat(img, false, false), eyes(65, 65, 135, 65), out, pool);
  EXPECT_EQ(out.data()[0], 1.0f);
  EXPECT_LT(out.data()[1], 1.0f);  // where the point would lie unmirrored
}

TEST_F(PartRunnersTest, ListsJoinThePartOutputsInOrder) {
  const int channels[6] = {3, 5, 2, 4, 6, 7};
  crop_by_eyes::TArray6 list;
  std::vector<float> expected;
  // Each part outputs the constants k·10 + i, so the joined tensor shows the order. copyPartList
  // appends each one-part list, giving 3+5+2+4+6+7 = 27 channels; with constant networks the image
  // content does not matter.
  for (int k = 0; k < 6; ++k) {
    std::vector<float> values;
    for (int i = 0; i < channels[k]; ++i) values.push_back(static_cast<float>(k * 10 + i));
    expected.insert(expected.end(), values.begin(), values.end());
    crop_by_eyes::TArray6 one;
    one.cnns.push_back(makePart(k + 1, constant("c" + std::to_string(k) + ".bin", {1, 200, 200}, values)));
    copyPartList(list, one);
  }
  ASSERT_EQ(list.output_size(), nyx::cnn::Size(27, 1, 1));
  cv::Mat img(240, 240, CV_8UC1, cv::Scalar(9));
  const auto image = imaget::makeImageFromMat(img, false, false);
  nyx::cnn::Tensor out;
  list.process(image, eyes(90, 100, 150, 100), out, pool);
  ASSERT_EQ(out.size(), nyx::cnn::Size(27, 1, 1));
  EXPECT_EQ(std::vector<float>(out.data(), out.data() + 27), expected);

  // A copied list shares the loaders; releasing it gives their references back.
  EXPECT_EQ(list.cnns[0].loader.use_count(), 1);
  crop_by_eyes::TArray6 copy;
  copyPartList(copy, list);
  EXPECT_EQ(list.cnns[0].loader.use_count(), 2);
  releasePartVector(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(list.cnns[0].loader.use_count(), 1);

  // One part: its network's own output.
  crop_by_eyes::TArray6 single;
  // A list holding only entry 1 returns that part's five values, expected[3..7].
  single.cnns.push_back(list.cnns[1]);
  single.process(image, eyes(90, 100, 150, 100), out, pool);
  EXPECT_EQ(std::vector<float>(out.data(), out.data() + 5), std::vector<float>(expected.begin() + 3, expected.begin() + 8));
}

TEST_F(PartRunnersTest, EmptyPartsAndMissingNetworks) {
  crop_by_eyes::TArray6 empty;
  // An empty list reports zero channels, but running it or copying from it is refused.
  EXPECT_EQ(empty.output_size(), nyx::cnn::Size(0, 1, 1));
  nyx::cnn::Tensor out;
  cv::Mat img(50, 50, CV_8UC1, cv::Scalar(0));
  const auto image = imaget::makeImageFromMat(img, false, false);
  EXPECT_EQ(messageOf([&] { empty.process(image, eyes(10, 10, 30, 10), out, pool); }),
            "Assertion 'cnns.size() > 0' failed, error code: 0xed674866.");
  crop_by_eyes::TArray6 list;
  EXPECT_EQ(messageOf([&] { copyPartList(list, empty); }),
            "Assertion 'a.cnns.size() > 0' failed, error code: 0x191e446e.");

  crop_by_fda::CnnT part;
  // A crop-by-FDA part with an input size but no loader or fitter is refused by output_size,
  // process and toFdaKeypoints, each with its own code.
  part.input_size = nyx::cnn::Size(1, 200, 200);
  EXPECT_EQ(codeOf([&] { part.output_size(); }), 0x588e44e1u);
  EXPECT_EQ(codeOf([&] { part.process(image, eyes(10, 10, 30, 10), out, pool); }), 0xe6900fa6u);
  EXPECT_EQ(codeOf([&] { toFdaKeypoints(part, image, eyes(10, 10, 30, 10)); }), 0x6f944fbdu);

  crop_by_eyes::CnnPart noNetwork;
  // A part record with no loader passes copyPartList's checks but is refused when the list runs.
  noNetwork.input_size = 200;
  noNetwork.output_size = 2;
  noNetwork.left_eye_target = {65, 65};
  noNetwork.right_eye_target = {135, 65};
  list.cnns.push_back(noNetwork);
  EXPECT_EQ(messageOf([&] { list.process(image, eyes(10, 10, 30, 10), out, pool); }),
            "Assertion failed, error code: 0x2af73ec5.");
  // An output of other channels than the part's record says.
  crop_by_eyes::TArray6 wrong;
  wrong.cnns.push_back(makePart(1, constant("w.bin", {1, 200, 200}, {1, 2, 3})));
  // The network produces three channels while the record says four.
  wrong.cnns[0].output_size = 4;
  EXPECT_EQ(codeOf([&] { wrong.process(image, eyes(10, 10, 30, 10), out, pool); }), 0xb48efe0au);
}

NyxKeyPoints pointSet(int n, std::int32_t source) {
  // Builds n unlabelled points, point i at (100 + i, 50 + 2i), assigned to points directly rather
  // than through setPoints.
  NyxKeyPoints kp;
  kp.points_source = source;
  std::vector<NyxKeyPoints::Point> pts(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    pts[i].x = 100 + i;
    pts[i].y = 50 + 2 * i;
  }
  kp.points = pts;
  return kp;
}

TEST(FdaFaceBox, RulesByPointCount) {
  const cv::RotatedRect box = fdaFaceBox(eyes(100, 100, 200, 100));
  // Eyes at (100,100) and (200,100) give a 220-square box centred at (150,150), 50 below the eyes'
  // midpoint, with no rotation.
  EXPECT_EQ(box.center, cv::Point2f(150, 150));
  EXPECT_EQ(box.size, cv::Size2f(220, 220));
  EXPECT_EQ(box.angle, 0.f);

  struct Case {
    int n;
    std::int32_t source;
    std::uint32_t code;
  };
  const Case cases[] = {
      {68, NyxKeyPoints::PS_LBF68, 0xd3e8afbf},  {47, NyxKeyPoints::PS_LBF29, 0xa59c699d},
      {21, NyxKeyPoints::PS_ESR, 0x842398cb},    {31, NyxKeyPoints::PS_FDA, 0x245149a8},
      {70, NyxKeyPoints::PS_LBF29, 0xdf94eef1},  {101, NyxKeyPoints::PS_LBF68, 0x6f1c444d},
      {470, NyxKeyPoints::PS_FDA, 0x91e3434a},   {2, NyxKeyPoints::PS_FDA, 0x749f4782},
      {47, NyxKeyPoints::PS_ESR, 0xffffffff},    {470, NyxKeyPoints::PS_MESH, 0xffffffff},
  };
  // Each point count is paired with a source, and mismatched pairs are refused, each with its own
  // code. 0xffffffff marks the pairs expected to pass; the mesh case below is called directly and
  // returns a box.
  for (const Case& c : cases)
    EXPECT_EQ(codeOf([&] { fdaFaceBox(pointSet(c.n, c.source)); }), c.code) << c.n << " " << c.source;
  EXPECT_EQ(messageOf([&] { fdaFaceBox(pointSet(68, NyxKeyPoints::PS_LBF68)); }),
            "Assertion 'false' failed, error code: 0xd3e8afbf.");
  // The mesh rule: centre point 5, vector to point 175.
  const cv::RotatedRect mesh = fdaFaceBox(pointSet(470, NyxKeyPoints::PS_MESH));
  EXPECT_EQ(mesh.center, cv::Point2f(105, 60));
  EXPECT_FLOAT_EQ(mesh.size.width, static_cast<float>(2 * std::sqrt(170.0 * 170 + 340.0 * 340)));
  EXPECT_FLOAT_EQ(mesh.angle, static_cast<float>(std::atan2(-170.0, 340.0) * 57.29577951308232));
}

// A fitter that counts its calls and returns a fixed FDA set.
class FakeShape : public nyx::fitter::IShape {
 public:
  explicit FakeShape(NyxKeyPoints k) : kp(std::move(k)) {}
  // Only getKeyPoints carries data; the other queries return empty values.
  NyxKeyPoints getKeyPoints() const override { return kp; }
  std::vector<cv::Point3f> getPoints3D() const override { return {}; }
  std::vector<cv::Point2f> getPoints() const override { return {}; }
  void getEyes(cv::Point2f&, cv::Point2f&) const override {}
  nyx::fitter::Pose getPose() const override { return {}; }
  cv::RotatedRect getRect() const override { return {}; }
  NyxKeyPoints kp;
};

class FakeFitter : public nyx::fitter::IFitter {
 public:
  explicit FakeFitter(NyxKeyPoints k) : kp(std::move(k)) {}
  // Each fit counts the call, keeps the rectangle it was given and returns a shape with the fixed
  // key points. fitByEyes and meanShape return null.
  cv::Ptr<nyx::fitter::IShape> fit(imaget::ImagePtr, cv::RotatedRect rect, float) override {
    ++calls;
    last_rect = rect;
    return cv::makePtr<FakeShape>(kp);
  }
  cv::Ptr<nyx::fitter::IShape> fitByEyes(imaget::ImagePtr, cv::Point2f, cv::Point2f, float) override { return {}; }
  cv::Ptr<nyx::fitter::IShape> meanShape() const override { return {}; }
  std::int32_t fitterId() const override { return 0; }
  int calls = 0;
  cv::RotatedRect last_rect;
  NyxKeyPoints kp;
};

// 21 FDA points of a frontal face around (cx, cy), with visibilities and,
// when asked, the head directions.
NyxKeyPoints fda21(float cx, float cy, float scale, bool visibility, bool directions) {
  // Offsets of a frontal face, multiplied by scale and added to (cx, cy); index 20 sits just above
  // the nose points.
  static const float unit[21][2] = {{-30, -25}, {-20, -28}, {-10, -25}, {10, -25}, {20, -28}, {30, -25}, {-25, -15},
                                    {-15, -15}, {15, -15},  {25, -15},  {-5, 5},   {0, 8},    {5, 5},     {-12, 20},
                                    {0, 18},    {12, 20},   {0, 24},    {-32, 0},  {32, 0},   {0, 40},    {0, -5}};
  std::vector<cv::Point2f> pts;
  for (const auto& u : unit) pts.emplace_back(cx + u[0] * scale, cy + u[1] * scale);
  // Every point gets visibility 0.9 when asked; otherwise the visibility list is empty.
  NyxKeyPoints kp = nyx::fitter::keyPointsFromFda21(pts, visibility ? std::vector<float>(21, 0.9f) : std::vector<float>());
  kp.with_points_visibility = visibility;
  if (directions) {
    kp.with_directions = true;
    kp.top_direction = cv::Vec3f(0, -1, 0);
    kp.front_direction = cv::Vec3f(0, 0, 1);
  }
  return kp;
}

TEST_F(PartRunnersTest, FdaKeypointsWithDirectionsAndVisibilityRunNoFitter) {
  auto fitter = cv::makePtr<FakeFitter>(fda21(200, 200, 2, true, true));
  crop_by_fda::CnnT part;
  part.fda_fitter = fitter;
  part.loader = constant("c.bin", {3, 112, 112}, {1, 2});
  cv::Mat img(400, 400, CV_8UC1, cv::Scalar(0));
  const auto image = imaget::makeImageFromMat(img, false, false);
  // Input that carries both visibilities and directions is used as it stands, so the fitter is not
  // called.
  toFdaKeypoints(part, image, fda21(190, 190, 2, true, true));
  EXPECT_EQ(fitter->calls, 0);
  // Without visibilities, the fitter runs once and its points, which carry visibilities, replace
  // the input's.
  const NyxKeyPoints refit = toFdaKeypoints(part, image, fda21(190, 190, 2, false, true));
  EXPECT_EQ(fitter->calls, 1);
  EXPECT_TRUE(refit.with_points_visibility);
  EXPECT_EQ(refit.points[0].x, fitter->kp.points[0].x);

  // A fitted set without directions is refused.
  auto bare = cv::makePtr<FakeFitter>(fda21(200, 200, 2, true, false));
  part.fda_fitter = bare;
  // The bare fitter's result lacks directions and is refused. The rectangle it was given is
  // centred at (200, 210) for eyes 40 apart at y 190, 20 below their midpoint.
  EXPECT_EQ(codeOf([&] { toFdaKeypoints(part, image, eyes(180, 190, 220, 190)); }), 0xf4d94e4au);
  EXPECT_EQ(bare->last_rect.center, cv::Point2f(200, 210));
}

// (configuration, image, normalize) -> the crop's input values as the network sees them.
TEST_F(PartRunnersTest, CropByFdaInputValues) {
  struct Case {
    nf::Shape input;
    bool color;
    bool normalize;
    bool grey_image;
    float expected_sum;
  };
  // Output 0 sums every input value taken from an all-white image, and outputs 1 to 3 read the
  // first pixel's channels. The mask case has 3·65·112 = 21840 inputs of 255. Normalizing turns
  // 255 into 1, and a grey image still fills three channels when colour input is set.
  const Case cases[] = {
      {{3, 65, 112}, true, false, false, 21840.f * 255.f},
      {{3, 112, 112}, true, true, true, 3.f * 112 * 112},
      {{1, 200, 200}, false, true, true, 40000.f},
      {{1, 200, 200}, false, false, false, 40000.f * 255.f},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::int32_t total = c.input.channels * c.input.rows * c.input.cols;
    const nf::Shape flat{total, 1, 1}, out{4, 1, 1};
    std::vector<float> w(std::size_t(total) * 4, 0.f);
    // Weights are laid out w[output·total + input], so output 0 is the row that sums everything.
    for (int i = 0; i < total; ++i) w[i] = 1.f;  // output 0: the sum
    w[std::size_t(total) * 1 + 0] = 1.f;         // outputs 1..3: the first pixel's channels
    if (c.input.channels == 3) {
      w[std::size_t(total) * 2 + 1] = 1.f;
      w[std::size_t(total) * 3 + 2] = 1.f;
    }
    crop_by_fda::CnnT part;
    part.normalize_input = c.normalize;
    part.color_input = c.color;
    part.input_size = nyx::cnn::Size(c.input.channels, c.input.rows, c.input.cols);
    part.crop_type = c.color ? nyx::crop_by_fda::FACE_CROP_INSIGHTFACE : nyx::crop_by_fda::FACE_CROP;
    // The 65-row input selects the mask crop; the other cases follow the colour flag.
    if (c.input.rows == 65) part.crop_type = nyx::crop_by_fda::MASK_CROP;
    part.fda_fitter = cv::makePtr<FakeFitter>(fda21(300, 300, 1, true, true));
    part.loader = load("n" + std::to_string(n++) + ".bin",
                       nf::network(c.input, out, {nf::view(c.input, flat), nf::linear(flat, out, total, 4, w, {0, 0, 0, 0})}));
    cv::Mat img = c.grey_image ? cv::Mat(600, 600, CV_8UC1, cv::Scalar(255)) : cv::Mat(600, 600, CV_8UC3, cv::Scalar(255, 255, 255));
    nyx::cnn::Tensor result;
    part.process(imaget::makeImageFromMat(img, false, false), fda21(300, 300, 1, true, true), result, pool);
    ASSERT_EQ(result.size(), nyx::cnn::Size(4, 1, 1));
    EXPECT_EQ(result.data()[0], c.expected_sum) << n;
    // An all-white pixel reads as 1 when normalized and as 255 otherwise.
    const float one = c.normalize ? 1.0f : 255.0f;
    EXPECT_EQ(result.data()[1], one) << n;
    if (c.input.channels == 3) {
      EXPECT_EQ(result.data()[2], one) << n;
      EXPECT_EQ(result.data()[3], one) << n;
    }
  }
}

}  // namespace
