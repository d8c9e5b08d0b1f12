/*
 * Loads and runs two single-network face analysers, one for age or gender and one for four
 * emotions. Each load reads one stream in a fixed layout (markers, input geometry, serialized
 * network), then checks the network input against the geometry and the eye points against the
 * input size; load must succeed before analyse. At analyse time runOnPatch cuts a grey patch
 * aligned on the sample's eye key points and runs the network on it. The analyser then decodes the
 * output into AnalysisData and leaves the fields it does not decide at their defaults.
 */
#include "estimators/face_analyser.hpp"

#include <algorithm>
#include <cmath>

#include "cnn/network_reader.hpp"
#include "cnn/tensor.hpp"
#include "fitters/preprocessors/preprocessor_simple.hpp"
#include "utils/binary_io.hpp"
#include "utils/error.hpp"
#include "utils/inference_settings.hpp"

namespace nyx {
namespace analysis {

namespace {

using utils::binaryio::loadFloatBin;
using utils::binaryio::loadIntBin;

// Fields come in a fixed order: width and height as integers, then left eye x, y and right eye x,
// y as floats. Nothing is checked here; checkEyes does that once the network is loaded.
void readGeometry(std::ifstream& file, AnalyserGeometry& geometry) {
  geometry.input_size.width = loadIntBin(file);
  geometry.input_size.height = loadIntBin(file);
  geometry.left_eye.x = loadFloatBin(file);
  geometry.left_eye.y = loadFloatBin(file);
  geometry.right_eye.x = loadFloatBin(file);
  geometry.right_eye.y = loadFloatBin(file);
}

// The eye checks shared by both analysers, in checking order.
void checkEyes(const AnalyserGeometry& g) {
  const cv::Point2f& _input_left_eye = g.left_eye;
  const cv::Point2f& _input_right_eye = g.right_eye;
  const cv::Size& _input_size = g.input_size;
  // Example for a 64 x 64 input: eyes at (20, 30) and (44, 30) pass. A right eye at (44, 31) fails
  // the equal-y check, and a left eye at (0, 30) fails x > 0.
  NYX_ASSERT(_input_left_eye.x < _input_right_eye.x, 0x00000000);
  NYX_ASSERT(_input_left_eye.x > 0, 0x00000000);
  NYX_ASSERT(_input_right_eye.x < _input_size.width, 0x00000000);
  NYX_ASSERT(_input_left_eye.y == _input_right_eye.y, 0x00000000);
  NYX_ASSERT(_input_left_eye.y > 0, 0x00000000);
  NYX_ASSERT(_input_right_eye.y < _input_size.height, 0x00000000);
}

// Cuts the grey eye-aligned patch, fills the network input (each pixel times
// scale) and runs the network.
cnn::Tensor runOnPatch(const cnn::Module& network, const AnalyserGeometry& g, const imaget::ImagePtr& image,
                       const nyx::fitter::NyxKeyPoints& key_points, bool scale_to_unit) {
  NYX_ASSERT(image, 0x00000000);
  const cv::Point2d left = key_points.getPoint(nyx::fitter::NyxKeyPoints::FF_LEFT_EYE);
  const cv::Point2d right = key_points.getPoint(nyx::fitter::NyxKeyPoints::FF_RIGHT_EYE);
  // The sample's eye key points are mapped onto the geometry's eye positions, so every face
  // reaches the network aligned the same way.
  const cv::Mat prepr = preprocessors::cropByTwoPoints(
      image, left, right, g.input_size, cv::Point2d(g.left_eye.x, g.left_eye.y),
      cv::Point2d(g.right_eye.x, g.right_eye.y), true, false);
  NYX_ASSERT(prepr.isContinuous(), 0x00000000);
  NYX_ASSERT_T(prepr.type() == CV_8UC1, "prepr.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0x00000000);
  // The loaded geometry guarantees the network input is 1 x height x width,
  // the patch's size; checked again here so the copy can never over-read.
  const cnn::Size& in = network.input_size();
  NYX_ASSERT_T(in.channels == 1 && in.rows == static_cast<std::uint64_t>(prepr.rows) &&
                   in.cols == static_cast<std::uint64_t>(prepr.cols),
               "input_size() == (1, prepr.rows, prepr.cols)", 0x00000000);
  cnn::Tensor input(in);
  float* data = input.data();
  const unsigned char* pixels = prepr.ptr<unsigned char>();
  const std::size_t n = static_cast<std::size_t>(prepr.rows) * static_cast<std::size_t>(prepr.cols);
  // With scale_to_unit, a byte of 255 becomes 255 x 0.003921569, about 1.0, and 0 stays 0; without
  // it the raw 0..255 value goes in. The age-gender analyser scales and the emotion analyser does
  // not.
  for (std::size_t i = 0; i < n; ++i)
    data[i] = scale_to_unit ? static_cast<float>(pixels[i]) * 0.003921569f : static_cast<float>(pixels[i]);
  cnn::Tensor output;
  const_cast<cnn::Module&>(network).forward(input, output, nullptr);
  return output;
}

}  // namespace

IFaceAnalyser::~IFaceAnalyser() = default;

// Neither analyser here overrides it, so a batch call throws and faces must go through analyse one
// at a time.
std::vector<AnalysisData> IFaceAnalyser::analyseBatch(const std::vector<imaget::ImagePtr>&,
                                                      const std::vector<nyx::fitter::NyxKeyPoints>&) const {
  throw NYX_ERROR("not implemented", 0x00000000);
}

// Subtracting the largest logit keeps every exponent at or below zero, so exp cannot overflow and
// the sum is at least 1. Example: {2, 0} gives {1, 0.135}, a sum of 1.135 and probabilities
// {0.881, 0.119}. Empty input returns an empty vector.
std::vector<float> stableSoftmax(const std::vector<float>& logits) {
  std::vector<float> result(logits.size());
  if (logits.empty()) return result;
  const float largest = *std::max_element(logits.begin(), logits.end());
  float sum = 0.f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    result[i] = std::exp(logits[i] - largest);
    sum += result[i];
  }
  for (float& p : result) p /= sum;
  return result;
}

// ---- FaceAnalyser_CNN -------------------------------------------------------

void FaceAnalyser_CNN::load(std::ifstream& file) {
  NYX_ASSERT(file.is_open() && file.good(), 0x00000000);
  // The first integer selects the kind. Only a gender file carries the threshold float next, so
  // its later fields sit one float further on.
  const std::uint32_t kind = static_cast<std::uint32_t>(loadIntBin(file));
  if (kind == kGenderLabel) {
    _cnn_type = GENDER_CNN;
    _gender_threshold = loadFloatBin(file);
  } else if (kind == kAgeLabel) {
    _cnn_type = AGE_CNN;
  } else {
    throw NYX_ERROR("wrong cnn type", 0x00000000);
  }
  readGeometry(file, _geometry);
  const std::uint32_t code_2 = static_cast<std::uint32_t>(loadIntBin(file));
  // The markers around the network must match the kind just read, so a label from one kind with a
  // body from the other is rejected.
  NYX_ASSERT((_cnn_type == GENDER_CNN && code_2 == 0x64fa4789) || (_cnn_type == AGE_CNN && code_2 == 0xe7b7bb91),
             0x00000000);
  _cnn = cnn::loadNetwork(static_cast<std::istream&>(file), utils::InferenceSettings());
  const std::uint32_t code_3 = static_cast<std::uint32_t>(loadIntBin(file));
  NYX_ASSERT((_cnn_type == GENDER_CNN && code_3 == 0xb3fa2e44) || (_cnn_type == AGE_CNN && code_3 == 0x4b70625b),
             0x00000000);
  const cv::Size& _input_size = _geometry.input_size;
  // A network that does not take exactly one grey plane of the geometry's size is rejected here at
  // load, not on every face.
  NYX_ASSERT_T(static_cast<std::int64_t>(_cnn->input_size().rows) == _input_size.height,
               "_cnn->input_size().rows == _input_size.height", 0x00000000);
  NYX_ASSERT_T(static_cast<std::int64_t>(_cnn->input_size().cols) == _input_size.width,
               "_cnn->input_size().cols == _input_size.width", 0x00000000);
  NYX_ASSERT(_cnn->input_size().channels == 1, 0x00000000);
  checkEyes(_geometry);
}

AnalysisData FaceAnalyser_CNN::analyse(imaget::ImagePtr image, nyx::fitter::NyxKeyPoints key_points) const {
  // A never-loaded analyser fails here, because _cnn is null and _cnn_type is still -1.
  NYX_ASSERT(_cnn, 0x00000000);
  NYX_ASSERT(_cnn_type == GENDER_CNN || _cnn_type == AGE_CNN, 0x00000000);
  const cnn::Tensor cnn_out = runOnPatch(*_cnn, _geometry, image, key_points, true);
  AnalysisData result;
  if (_cnn_type == GENDER_CNN) {
    NYX_ASSERT(cnn_out.size().channels == 2, 0x00000000);
    NYX_ASSERT(cnn_out.size().rows == 1, 0x00000000);
    NYX_ASSERT(cnn_out.size().cols == 1, 0x00000000);
    const float o0 = cnn_out.data()[0];
    const float o1 = cnn_out.data()[1];
    NYX_ASSERT_T(std::isfinite(o0) && std::isfinite(o1), "std::isfinite(o0) && std::isfinite(o1)", 0x7f3ac2d1);
    // p is the softmax probability of the first of two logits. Logits (1, 0) give p of about
    // 0.731, so with a threshold of 0.5 the gender is 1. Logits (0, 1) give about 0.269 and gender
    // 0. A p equal to the threshold gives 0.
    const float p = stableSoftmax({o0, o1})[0];
    result.gender_data.gender = p > _gender_threshold ? 1 : 0;
    result.gender_data.gender_determined = true;
  } else {
    NYX_ASSERT(cnn_out.size().channels == 1, 0x00000000);
    NYX_ASSERT(cnn_out.size().rows == 1, 0x00000000);
    NYX_ASSERT(cnn_out.size().cols == 1, 0x00000000);
    const float age = cnn_out.data()[0];
    NYX_ASSERT_T(std::isfinite(age), "std::isfinite(age)", 0x7f3ac2d1);
    // The single output is stored as the age unchanged, with no rounding or clamping.
    result.age_data.age = age;
    result.age_data.age_determined = true;
  }
  return result;
}

// ---- FaceEmotionAnalyser_CNN ------------------------------------------------

void FaceEmotionAnalyser_CNN::load(std::ifstream& file) {
  NYX_ASSERT(file.is_open() && file.good(), 0x00000000);
  // This layout has no kind label or threshold: an opening marker, the geometry, a marker, the
  // network and a closing marker, with each marker checked as it is read.
  NYX_ASSERT_T(static_cast<std::uint32_t>(loadIntBin(file)) == 0xac9413a9u,
               "nyx::utils::binaryio::loadIntBin(file) == 0xac9413a9", 0x00000000);
  readGeometry(file, _geometry);
  NYX_ASSERT_T(static_cast<std::uint32_t>(loadIntBin(file)) == 0xc40ea2f2u,
               "nyx::utils::binaryio::loadIntBin(file) == 0xc40ea2f2", 0x00000000);
  _emotion_cnn = cnn::loadNetwork(static_cast<std::istream&>(file), utils::InferenceSettings());
  NYX_ASSERT_T(static_cast<std::uint32_t>(loadIntBin(file)) == 0x6ac4c250u,
               "nyx::utils::binaryio::loadIntBin(file) == 0x6ac4c250", 0x00000000);
  const cv::Size& _input_size = _geometry.input_size;
  NYX_ASSERT_T(static_cast<std::int64_t>(_emotion_cnn->input_size().rows) == _input_size.height,
               "_emotion_cnn->input_size().rows == _input_size.height", 0x00000000);
  NYX_ASSERT_T(static_cast<std::int64_t>(_emotion_cnn->input_size().cols) == _input_size.width,
               "_emotion_cnn->input_size().cols == _input_size.width", 0x00000000);
  NYX_ASSERT(_emotion_cnn->input_size().channels == 1, 0x00000000);
  checkEyes(_geometry);
}

std::vector<std::pair<float, std::int32_t>> FaceEmotionAnalyser_CNN::probabilities(
    imaget::ImagePtr image, nyx::fitter::NyxKeyPoints key_points) const {
  NYX_ASSERT(_emotion_cnn, 0x00000000);
  const cnn::Tensor output = runOnPatch(*_emotion_cnn, _geometry, image, key_points, false);
  // Only the first channels values are taken and rows and cols are not checked; the count must
  // come to four.
  const std::size_t n = static_cast<std::size_t>(output.size().channels);
  std::vector<float> logits(output.data(), output.data() + n);
  for (float o : logits) NYX_ASSERT_T(std::isfinite(o), "std::isfinite(output[i])", 0x7f3ac2d1);
  const std::vector<float> result = stableSoftmax(logits);
  NYX_ASSERT(result.size() == 4, 0x00000000);
  // Output position i reports codes[i], so codes 2 and 4 never appear and the third output reports
  // code 3.
  static const std::int32_t codes[4] = {0, 1, 3, 5};
  std::vector<std::pair<float, std::int32_t>> pairs;
  for (std::size_t i = 0; i < 4; ++i) pairs.emplace_back(result[i], codes[i]);
  return pairs;
}

AnalysisData FaceEmotionAnalyser_CNN::analyse(imaget::ImagePtr image, nyx::fitter::NyxKeyPoints key_points) const {
  std::vector<std::pair<float, std::int32_t>> v = probabilities(std::move(image), std::move(key_points));
  // Pairs sort by probability ascending, then by code on ties, so v[3] is the most likely emotion
  // and v[2] the runner-up.
  std::sort(v.begin(), v.end());
  AnalysisData result;
  NYX_ASSERT(v.size() == 4, 0x00000000);
  // An emotion is reported only when the top probability is more than twice the second. 0.6
  // against 0.25 reports v[3]'s code, while 0.5 against 0.3 leaves emotion at -1 and not
  // determined.
  if (v[3].first > 2.f * v[2].first) {
    result.emotion_data.emotion = v[3].second;
    result.emotion_data.emotion_determined = true;
  }
  return result;
}

}  // namespace analysis
}  // namespace nyx
