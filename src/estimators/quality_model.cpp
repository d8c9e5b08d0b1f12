/*
 * Grades the technical quality of a face picture in three model versions that share one base.
 * prepare cuts face crops from the key points once per picture and stores them in members.
 * estimate then runs each defect measure (network outputs through the model's buffer pool, image
 * statistics, flare contours) and quantizes most levels into grades. The versions differ in crop
 * sizes, the networks they load and how each level is computed; the third adds a watermark network
 * and a count-valued dynamic range.
 */
#include "estimators/quality_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "cnn/network_reader.hpp"
#include "cnn/tensor.hpp"
#include "estimators/libquality/focus_measure.hpp"
#include "utils/crop_by_fda.hpp"
#include "utils/error.hpp"

namespace nyx {

namespace {

// The transform argument is dropped after the call; only the crop is returned.
cv::Mat faceCrop(const cv::Mat& img, const nyx::fitter::NyxKeyPoints& key_points, int size) {
  cv::Mat transform;
  return crop_by_fda::cropFromKeyPoints(img, key_points, size, crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true, 1);
}

cv::Rect innerRegion(const cv::Mat& face_crop) {
  // Trims 40 columns from each side and 20 rows from the top and bottom: a 200x200 crop gives (40,
  // 20, 120, 160).
  return cv::Rect(40, 20, face_crop.cols - 80, face_crop.rows - 40);
}

float greyLevelCount(const cv::Mat& bgr) {
  cv::Mat grey, grey_float;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey_float, CV_32F);
  return static_cast<float>(UniqueValues(grey_float, true).size());
}

// 1.5 x the network value clamped to [0, 1]; NaN passes through.
float noiseFromNetwork(float x) { return std::min(std::max(1.5f * x, 0.f), 1.f); }

std::int32_t flareGrade(const FlareList& flares, std::int32_t n) { return flares.empty() ? 1 : n; }

// Truncation toward zero of a count in 0..256.
std::int32_t countOf(float v) { return std::isnan(v) ? 0 : static_cast<std::int32_t>(std::min(std::max(v, 0.f), 256.f)); }

}  // namespace

QualityModel::~QualityModel() = default;

cv::Mat qualityPicture(const cv::Mat& rgb_img) {
  cv::Mat img = rgb_img;
  // Grey input is expanded into a new three-channel buffer. An 8-bit three-channel input comes
  // back sharing its data.
  if (img.type() == CV_8UC1) cv::cvtColor(rgb_img, img, cv::COLOR_GRAY2BGR);
  NYX_ASSERT_T(img.type() == CV_8UC3, "rgb_img.type() == CV_8UC3", 0xb84a9997);
  return img;
}

std::int32_t QualityModel::quantize(std::int32_t n, float v) {
  // The level becomes n x v + 0.5, rounded half away from zero and then clamped. With n = 5: v = 0
  // gives 1, v = 0.3 gives 2, v = 0.8 gives 5, and v = 1 gives 5.5, rounded to 6 and capped at 5.
  // v = -0.2 gives -0.5, rounded to -1, hence 1.
  const float x = std::fma(static_cast<float>(n), v, 0.5f);
  if (std::isnan(x)) return 1;
  float q = std::round(x);
  if (q > static_cast<float>(n)) q = static_cast<float>(n);
  if (q <= 0.f) return 1;
  return static_cast<std::int32_t>(q);
}

cv::Mat QualityModel::normalizeImage(const cv::Mat& img) {
  // The clone keeps the caller's crop 8-bit and unchanged. Mean and contrast are taken on the
  // 8-bit values, before the float conversion.
  cv::Mat out = img.clone();
  const float m = MeanBrightness(out);
  const float r = RmsContrast(out, m);
  out.convertTo(out, CV_32FC3, 1.0, 0.0);
  const double inv = static_cast<double>(1.f / r);
  for (int y = 0; y < out.rows; ++y) {
    float* p = out.ptr<float>(y);
    // The pointer steps three floats per pixel, so the input must have three channels; convertTo
    // keeps the source's channel count.
    for (int x = 0; x < out.cols; ++x, p += 3) {
      p[0] = p[0] - m;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<float>(static_cast<double>(p[c]) * inv);
    }
  }
  return out;
}

cv::Mat QualityModel::gradientMagnitude(const cv::Mat& img) {
  cv::Mat gx, gy;
  cv::Sobel(img, gx, CV_64F, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT);
  cv::Sobel(img, gy, CV_64F, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT);
  cv::Mat out(gx.size(), gx.type());
  const int n = gx.cols * gx.channels();
  for (int y = 0; y < gx.rows; ++y) {
    const double* a = gx.ptr<double>(y);
    const double* b = gy.ptr<double>(y);
    double* o = out.ptr<double>(y);
    for (int i = 0; i < n; ++i) o[i] = std::sqrt(a[i] * a[i] + b[i] * b[i]);
  }
  return out;
}

double QualityModel::valueChannelSum(const cv::Mat& region) {
  cv::Mat hsv;
  // V is the largest of the three channels, so the BGR crops passed here give the same sum as true
  // RGB would.
  cv::cvtColor(region, hsv, cv::COLOR_RGB2HSV);
  return cv::sum(hsv)[2];
}

float QualityModel::runNetwork(cv::Ptr<nyx::cnn::Module> model, cv::Mat img) {
  const cnn::Size size = model->input_size();
  cnn::Tensor input;
  // The input tensor is sized from the network's input and drawn from the model's pool, which
  // forward also uses.
  cnn::allocateAlignedFloats(input, size, &buffer_pool);
  NYX_ASSERT_T(static_cast<std::uint64_t>(img.rows) == size.rows && static_cast<std::uint64_t>(img.cols) == size.cols,
               "img.rows == model->input_size().rows && img.cols == model->input_size().cols", 0x3f024ca6);
  NYX_ASSERT(img.type() == CV_32FC3, 0x299b0c58);
  NYX_ASSERT(img.isContinuous(), 0x7df2ffbb);
  // The copy reads channels x rows x cols floats of a three-channel image.
  NYX_ASSERT_T(size.channels == 3, "model->input_size().channels == 3", 0x5c3e91d4);
  std::memcpy(input.data(), img.ptr<float>(), static_cast<std::size_t>(size.total()) * sizeof(float));
  cnn::Tensor output;
  model->forward(input, output, &buffer_pool);
  return output.data()[0];
}

void QualityModel::detectFlares(FlareList& flares) {
  const cv::Mat& image = cropped_image_reduced;
  bool grey_like = true;
  // grey_like stays true only if every pixel has equal channels, as a grey picture expanded by
  // qualityPicture does. The first differing pixel ends both loops.
  for (int y = 0; y < image.rows && grey_like; ++y) {
    const cv::Vec3b* p = image.ptr<cv::Vec3b>(y);
    for (int x = 0; x < image.cols; ++x)
      if (p[x][0] != p[x][1] || p[x][1] != p[x][2]) {
        grey_like = false;
        break;
      }
  }
  cv::Mat mask = cv::Mat::zeros(image.size(), image.type());
  // A filled ellipse with half-axes 60 and 90 around the centre limits the search. On a 200x200
  // crop it spans columns 40 to 160 and rows 10 to 190; on a 120x160 crop it is clipped at the top
  // and bottom.
  cv::ellipse(mask, cv::Point(image.cols / 2, image.rows / 2), cv::Size(60, 90), 0, 0, 360,
              cv::Scalar(255, 255, 255), -1, cv::LINE_8);
  cv::Mat masked = cv::Mat::zeros(image.size(), image.type());
  image.copyTo(masked, mask);
  cv::Mat grey, blurred;
  cv::cvtColor(masked, grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, blurred, cv::Size(11, 11), 0, 0);
  double max_colour = 0, max_grey = 0;
  cv::minMaxLoc(masked.reshape(1), nullptr, &max_colour);
  cv::minMaxLoc(grey, nullptr, &max_grey);
  // A face whose brightest grey pixel is 170 or less has no flare, and the list is left untouched.
  if (max_grey <= 170) return;
  // A grey picture needs a brighter spot: a maximum of 250 gives a threshold of 242.5 when
  // grey-like and 225 otherwise. Blurred grey pixels above the threshold become max_colour.
  const double t = max_colour * (grey_like ? 0.97 : 0.9);
  cv::Mat bright;
  cv::threshold(blurred, bright, t, max_colour, cv::THRESH_BINARY);
  // Two erosions with the default 3x3 kernel remove specks, then four dilations grow the surviving
  // spots.
  cv::erode(bright, bright, cv::Mat(), cv::Point(-1, -1), 2, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::dilate(bright, bright, cv::Mat(), cv::Point(-1, -1), 4, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::Mat labels;
  cv::connectedComponents(bright, labels, 8, CV_32S);
  labels.convertTo(labels, CV_32F);
  cv::Mat acc = cv::Mat::zeros(bright.size(), CV_8UC1);
  for (float u : UniqueValues(labels, true)) {
    if (u == 0.f) continue;
    cv::Mat comp = cv::Mat::zeros(bright.size(), CV_32F);
    comp.setTo(255.f, labels == u);
    const int k = cv::countNonZero(comp);
    comp.convertTo(comp, CV_8U, 1.0, 0.0);
    // Only components of more than 50 pixels go into the accumulated mask.
    if (k > 50) cv::add(acc, comp, acc);
  }
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(acc.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  for (std::size_t i = 0; i < contours.size(); ++i) {
    cv::Mat region_mask = cv::Mat::zeros(grey.size(), grey.type());
    cv::drawContours(region_mask, contours, static_cast<int>(i), cv::Scalar(255), -1, cv::LINE_8);
    // A region counts as a flare only if its mean grey exceeds 235. Contours are appended, so the
    // caller's list is never cleared here.
    if (cv::mean(grey, region_mask)[0] > 235) flares.push_back(contours[i]);
  }
}

// ---- first version ----------------------------------------------------------

QualityModelV1::QualityModelV1(const std::string& fne_path, const std::string& ill_path,
                               const utils::InferenceSettings& settings) {
  fne_net = cnn::loadNetwork(fne_path, utils::InferenceSettings(settings));
  ill_net = cnn::loadNetwork(ill_path, utils::InferenceSettings(settings));
}

void QualityModelV1::prepare(cv::Mat rgb_img, nyx::fitter::NyxKeyPoints key_points) {
  const cv::Mat img = qualityPicture(rgb_img);
  face_crop = faceCrop(img, key_points, 200);
  // The 120x160 inner region is stretched to 200x200 for the dynamic range and flare checks. The
  // noise and illumination networks get the whole crop, normalized.
  cv::resize(face_crop(innerRegion(face_crop)), cropped_image_reduced, cv::Size(200, 200), 0, 0, cv::INTER_LINEAR);
  normalized_crop = normalizeImage(face_crop);
}

float QualityModelV1::runNetwork(cv::Ptr<nyx::cnn::Module> model, cv::Mat img) {
  const int input_size = 200;
  NYX_ASSERT_T(img.rows == input_size && img.cols == input_size, "img.rows == input_size && img.cols == input_size",
               0x3f024ca6);
  return QualityModel::runNetwork(model, img);
}

float QualityModelV1::dynamicRange() { return greyLevelCount(cropped_image_reduced); }

float QualityModelV1::noiseLevel() { return noiseFromNetwork(runNetwork(fne_net, normalized_crop)); }

float QualityModelV1::unevenIllumination() {
  const float y = runNetwork(ill_net, normalized_crop);
  // The network output is inverted and clamped: 0.3 gives 0.7, 1.2 gives 0 and -0.1 gives 1.
  if (y > 1.f) return 0.f;
  if (y < 0.f) return 1.f;
  return 1.f - y;
}

float QualityModelV1::blurLevelOfFocus(float s) {
  if (std::isnan(s)) return 0.f;
  // Through quantize with 5 grades, this ladder gives one grade per step. A score of 60 or more
  // gives 0 and grade 1, 40 gives 0.2 and grade 2, 20 gives 0.4 and grade 3, 10 gives 0.6 and
  // grade 4, and anything lower gives 0.8 and grade 5.
  if (s >= 60) return 0.f;
  if (s >= 40) return 0.2f;
  if (s >= 20) return 0.4f;
  if (s >= 10) return 0.6f;
  return 0.8f;
}

float QualityModelV1::blurLevel() {
  cv::Mat region;
  // The region (25, 35, 150, 165) of the 200 crop, scaled by 0.8, is 120x132 pixels.
  cv::resize(face_crop(cv::Rect(25, 35, face_crop.cols - 50, face_crop.rows - 35)), region, cv::Size(), 0.8, 0.8,
             cv::INTER_LINEAR);
  cv::cvtColor(region, region, cv::COLOR_BGR2GRAY);
  const FocusMeasure focus;
  return blurLevelOfFocus(static_cast<float>(focus.score(region)));
}

void QualityModelV1::estimate(std::int32_t scores[6], FlareList& flares) {
  // Dynamic range has only two grades: fewer than 128 from greyLevelCount gives 5, otherwise 1.
  // The watermark slot is left as the caller set it.
  scores[DYNAMIC_RANGE] = dynamicRange() < 128 ? 5 : 1;
  detectFlares(flares);
  scores[FLARE] = flareGrade(flares, 5);
  scores[ILLUMINATION] = quantize(5, unevenIllumination());
  scores[NOISE] = quantize(5, noiseLevel());
  scores[BLUR] = quantize(5, blurLevel());
}

// ---- second version ---------------------------------------------------------

QualityModelV2::QualityModelV2(const std::string& fne_path, const std::string&, std::int32_t gradations_,
                               const utils::InferenceSettings& settings)
    : gradations(gradations_) {
  fne_net = cnn::loadNetwork(fne_path, utils::InferenceSettings(settings));
}

void QualityModelV2::prepare(cv::Mat rgb_img, nyx::fitter::NyxKeyPoints key_points) {
  const cv::Mat img = qualityPicture(rgb_img);
  face_crop = faceCrop(img, key_points, 200);
  // Unlike the first version, the inner region keeps its 120x160 size, which blurLevelOf's fixed
  // region relies on.
  cropped_image_reduced = face_crop(innerRegion(face_crop)).clone();
  normalized_crop = normalizeImage(face_crop);
}

float QualityModelV2::dynamicRange() { return greyLevelCount(cropped_image_reduced); }

float QualityModelV2::noiseLevel() { return noiseFromNetwork(runNetwork(fne_net, normalized_crop)); }

float QualityModelV2::blurLevelOf(const cv::Mat& cropped_image_reduced) {
  NYX_ASSERT(cropped_image_reduced.channels() == 3, 0x299b0c57);
  // The fixed region (0, 30, 120, 130) needs an image at least 120 wide and 160 tall, which is
  // exactly the inner region of a 200 crop.
  const cv::Mat region = cropped_image_reduced(cv::Rect(0, 30, 120, 130)).clone();
  const cv::Mat g1 = gradientMagnitude(region);
  cv::Mat blurred;
  cv::GaussianBlur(region, blurred, cv::Size(5, 5), 3, 3);
  const cv::Mat g2 = gradientMagnitude(blurred);
  cv::Mat d = g1 - g2;
  d = d.mul(d);
  const cv::Scalar m = cv::mean(d);
  const float avg = static_cast<float>((m[0] + m[1] + m[2]) / 3.0);
  // The result is a logistic in the average squared gradient change: 400 gives 0.5, about 766
  // gives 0.1 and 0 gives about 0.92. A larger change therefore means a lower blur level.
  return static_cast<float>(1.0 - 1.0 / (1.0 + std::exp(-0.006 * (static_cast<double>(avg) - 400.0))));
}

float QualityModelV2::blurLevel() { return blurLevelOf(cropped_image_reduced); }

float QualityModelV2::illuminationOf(const cv::Mat& face_crop, const cv::Rect& left, const cv::Rect& right) {
  const cv::Mat copy = face_crop.clone();
  const double a = valueChannelSum(copy(left));
  const double b = valueChannelSum(copy(right));
  // The two regions split the 200 crop at column 100; sums that differ by 500000 give 0.5. Each
  // region has 11200 pixels, so each sum stays at or below 2856000.
  const double level = std::fabs(a - b) / 1000000.0;
  return level < 1.0 ? static_cast<float>(level) : 1.f;
}

float QualityModelV2::unevenIllumination() {
  return illuminationOf(face_crop, cv::Rect(30, 20, 70, 160), cv::Rect(100, 20, 70, 160));
}

void QualityModelV2::estimate(std::int32_t scores[6], FlareList& flares) {
  scores[DYNAMIC_RANGE] = dynamicRange() < 128 ? 5 : 1;
  detectFlares(flares);
  scores[FLARE] = flareGrade(flares, gradations);
  scores[ILLUMINATION] = quantize(gradations, unevenIllumination());
  scores[NOISE] = quantize(gradations, noiseLevel());
  scores[BLUR] = quantize(gradations, blurLevel());
}

// ---- third version ----------------------------------------------------------

QualityModelV3::QualityModelV3(const std::string& fne_path, const std::string& destr_path, std::int32_t gradations_,
                               const utils::InferenceSettings& settings)
    : gradations(gradations_) {
  fne_net = cnn::loadNetwork(fne_path, utils::InferenceSettings(settings));
  destr_net = cnn::loadNetwork(destr_path, utils::InferenceSettings(settings));
}

void QualityModelV3::prepare(cv::Mat rgb_img, nyx::fitter::NyxKeyPoints key_points) {
  const cv::Mat img = qualityPicture(rgb_img);
  // The 112 crop feeds the dynamic range, noise and watermark measures. The 200 crop and its inner
  // region feed illumination, blur and flares.
  small_crop = faceCrop(img, key_points, 112);
  face_crop = faceCrop(img, key_points, 200);
  cropped_image_reduced = face_crop(innerRegion(face_crop)).clone();
}

float QualityModelV3::distinctLevels(const cv::Mat& region) {
  bool seen[256] = {};
  const cv::Mat samples = region.reshape(1);
  for (int y = 0; y < samples.rows; ++y) {
    const std::uint8_t* p = samples.ptr<std::uint8_t>(y);
    for (int x = 0; x < samples.cols; ++x) seen[p[x]] = true;
  }
  return static_cast<float>(std::count(seen, seen + 256, true));
}

float QualityModelV3::dynamicRange() {
  // A 70x40 band of the 112 crop is blurred 3x3 before counting, so the result lies in 0..256.
  cv::Mat region = small_crop(cv::Rect(20, 60, 70, 40)).clone();
  cv::GaussianBlur(region, region, cv::Size(3, 3), 0, 0);
  return distinctLevels(region);
}

float QualityModelV3::algorithmicNoise(float e, float f, float g) {
  // The result is 1.5 over the sum of reciprocals. e = f = g = 1 gives 0.5; all three at 4 give 2,
  // capped at 1; a zero sigma makes its reciprocal infinite and the result 0.
  float b = 0.5f * 3.f / (1.f / e + 1.f / f + 1.f / g);
  if (b > 1.f) b = 1.f;
  return b;
}

std::pair<float, float> QualityModelV3::noiseEstimates() {
  cv::Mat rgb, input;
  cv::cvtColor(small_crop, rgb, cv::COLOR_BGR2RGB);
  // Scaling by this factor with offset -1 maps 0 to -1 and 255 to 1.
  rgb.convertTo(input, CV_32FC3, 0.00784313725490196, -1.0);
  const float a = runNetwork(fne_net, input);
  const cv::Mat region = rgb(cv::Rect(20, 20, 75, 75));
  cv::Mat grey;
  cv::cvtColor(region, grey, cv::COLOR_RGB2GRAY);
  const float e = static_cast<float>(NoiseSigma(region));
  const float f = static_cast<float>(NoiseSigmaSobelMasked(grey));
  const float g = static_cast<float>(NoiseSigmaCannyMasked(region));
  return {a, algorithmicNoise(e, f, g)};
}

float QualityModelV3::noiseLevel() { return noiseEstimates().first; }

float QualityModelV3::blendedNoiseLevel(float a, float b) {
  const float s1 = 1.f + std::exp(5.f - 10.f * a);
  const float s2 = 1.f + std::exp(5.f - 20.f * b);
  // The first term lies between 0.1 and 0.5 and the second between 0 and 0.5. For example, a = 0.5
  // and b = 0.25 give 0.3 + 0.25 = 0.55.
  const double level = 0.5 * (1.0 - 0.8 / static_cast<double>(s1)) + 0.5 * (1.0 / static_cast<double>(s2));
  return static_cast<float>(level);
}

float QualityModelV3::blurLevel() { return QualityModelV2::blurLevelOf(cropped_image_reduced); }

float QualityModelV3::unevenIllumination() {
  return QualityModelV2::illuminationOf(face_crop, cv::Rect(30, 40, 70, 140), cv::Rect(100, 40, 70, 140));
}

float QualityModelV3::watermarkLevel() {
  // A 68x90 region of the 112 crop is used. Sobel in 16 bits keeps negative slopes until the
  // absolute values are taken.
  const cv::Mat region = small_crop(cv::Rect(22, 11, 68, 90)).clone();
  cv::Mat gx, gy, ax, ay, fx, fy, grad;
  cv::Sobel(region, gx, CV_16S, 1, 0, 3, 1.0, 0.0);
  cv::Sobel(region, gy, CV_16S, 0, 1, 3, 1.0, 0.0);
  cv::convertScaleAbs(gx, ax, 1.0, 0.0);
  cv::convertScaleAbs(gy, ay, 1.0, 0.0);
  ax.convertTo(fx, CV_32FC3, 1.0, 0.0);
  ay.convertTo(fy, CV_32FC3, 1.0, 0.0);
  cv::addWeighted(fx, 0.5, fy, 0.5, 0.0, grad);
  grad.convertTo(grad, CV_32FC3, 0.00784313725490196, -1.0);
  return runNetwork(destr_net, grad);
}

void QualityModelV3::estimate(std::int32_t scores[6], FlareList& flares) {
  // Here the dynamic range slot holds a count of levels from 0 to 256, not a grade. Both noise
  // estimates are computed once and then blended.
  scores[DYNAMIC_RANGE] = countOf(dynamicRange());
  detectFlares(flares);
  scores[FLARE] = flareGrade(flares, gradations);
  const std::pair<float, float> ab = noiseEstimates();
  scores[ILLUMINATION] = quantize(gradations, unevenIllumination());
  scores[NOISE] = quantize(gradations, blendedNoiseLevel(ab.first, ab.second));
  scores[BLUR] = quantize(gradations, blurLevel());
  scores[WATERMARK] = quantize(gradations, watermarkLevel());
}

void QualityModelV3::estimateQuality(std::int32_t& out0, std::int32_t& out1, std::int32_t& out2, std::int32_t& out3,
                                     std::int32_t& out4, std::int32_t& out5, std::int32_t& out6,
                                     std::int32_t& out7) {
  // This also needs prepare first. It gives the same grades as estimate, plus each noise estimate
  // graded alone (out4 from the network, out5 algorithmic), with blur in out6 and watermark in
  // out7.
  out0 = countOf(dynamicRange());
  FlareList flares;
  detectFlares(flares);
  // The flare contours stay local and are dropped.
  out1 = flareGrade(flares, gradations);
  out2 = quantize(gradations, unevenIllumination());
  const std::pair<float, float> ab = noiseEstimates();
  out3 = quantize(gradations, blendedNoiseLevel(ab.first, ab.second));
  out4 = quantize(gradations, ab.first);
  out5 = quantize(gradations, ab.second);
  out6 = quantize(gradations, blurLevel());
  out7 = quantize(gradations, watermarkLevel());
}

}  // namespace nyx
