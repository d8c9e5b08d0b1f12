/*
 * Grades face quality from six image measures. A face crop gives mirror symmetry, histogram mean
 * and deviation, focus score and band similarity, and a context region gives noise sigma. The
 * constructor trains random trees once from a text matrix. grade then classifies lighting from the
 * first three measures with those trees and maps the other three through fixed thresholds, the
 * total being the largest of the four grades. Both assess overloads compute the measures and call
 * grade, so training must have succeeded before either gives a nonzero result.
 */
#include "estimators/libquality/qual_assess.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include <opencv2/imgproc.hpp>

#include "estimators/libquality/focus_measure.hpp"
#include "utils/error.hpp"

namespace nyx {

namespace {

// Only existence is checked, so a directory passes as well as a file.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Truncation toward zero; a value that is not a number or lies outside the
// int32 range gives 0.
std::int32_t truncateClass(float v) {
  // The negated comparison also catches NaN, for which both comparisons are false.
  if (!(v > -2147483648.f && v < 2147483648.f)) return 0;
  return static_cast<std::int32_t>(v);
}

// Lower noise sigma is better: 12 passes 8 but not 15 and gives grade 2, and anything above 27
// gives 5.
std::int32_t noiseGrade(float v) {
  if (std::isnan(v)) return 0;
  if (v <= 8) return 1;
  if (v <= 15) return 2;
  if (v <= 20) return 3;
  if (v <= 27) return 4;
  return 5;
}

// Higher focus is better, so the thresholds run downward: 65 gives 2 and 10 gives 5.
std::int32_t blurGrade(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 80) return 1;
  if (v >= 60) return 2;
  if (v >= 40) return 3;
  if (v >= 20) return 4;
  return 5;
}

std::int32_t flareGrade(float f) {
  // Higher similarity is better: 0.85 fails 0.88 but passes 0.8 and gives grade 3.
  const double v = f;
  if (std::isnan(v)) return 0;
  if (v >= 0.91) return 1;
  if (v >= 0.88) return 2;
  if (v >= 0.8) return 3;
  if (v >= 0.7) return 4;
  return 5;
}

// Packs the measures, m0 to m5 in order, into the 1 x 6 float row that grade asserts, narrowing
// each double to float.
cv::Mat featureVector(double m0, double m1, double m2, double m3, double m4, double m5) {
  cv::Mat f(1, 6, CV_32F);
  const double m[6] = {m0, m1, m2, m3, m4, m5};
  for (int i = 0; i < 6; ++i) f.at<float>(0, i) = static_cast<float>(m[i]);
  return f;
}

}  // namespace

QualAssess::QualAssess(const std::string& folder) {
  // The flag is cleared only after a successful train, and either failure throws, so no object is
  // constructed.
  notTrained = true;
  trees.release();
  if (!pathExists(folder)) throw std::logic_error("QualAssess: " + folder + " folder not exists");
  if (!train(folder)) throw std::logic_error("QualAssess: error training trees, path=" + folder);
  notTrained = false;
}

QualAssess::~QualAssess() = default;

cv::Mat QualAssess::readTextMatrix(const std::string& file) {
  std::ifstream in(file);
  if (!in.is_open()) return cv::Mat();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Rows are counted by newline characters and columns by the spaces of the first line plus one.
  // "1 2 3\n4 5 6\n" gives 2 rows of 3, so a final line without a newline is not counted.
  const std::uint64_t rows = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  const std::string first_line = text.substr(0, text.find('\n'));
  const std::uint64_t cols = static_cast<std::uint64_t>(std::count(first_line.begin(), first_line.end(), ' ')) + 1;
  // Every value takes at least one byte of the file: a count beyond that is
  // not a matrix this file holds (and would be a huge allocation).
  if (rows == 0 || rows * cols > text.size() || rows > 0x7fffffffu || cols > 0x7fffffffu) return cv::Mat();
  cv::Mat m = cv::Mat::zeros(static_cast<int>(rows), static_cast<int>(cols), CV_32F);
  // Tokens are read across line breaks, so values fill the matrix in row-major order wherever
  // lines end. A file that runs out early returns with the remaining cells still zero.
  std::istringstream stream(text);
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) {
      std::string token;
      if (!(stream >> token)) return m;
      std::istringstream parse(token);
      float value = 0.f;
      // An unparsable token is stored as 0 instead of ending the read.
      if (!(parse >> value)) value = 0.f;
      m.at<float>(r, c) = value;
    }
  }
  return m;
}

bool QualAssess::train(const std::string& folder) {
  const std::string file = folder + "/Train.txt";
  // A missing file throws here, while an unreadable or empty one makes train return false and the
  // constructor throw.
  if (!pathExists(file)) throw std::logic_error("QualAssess: " + file + " not exists");
  const cv::Mat data = readTextMatrix(file);
  if (data.empty()) return false;
  const int d = data.cols;
  // The last column is the class label and the rest are features. grade predicts from three
  // columns, so the file needs three feature columns plus the label.
  const cv::Mat samples = data.colRange(0, d - 1).clone();
  const cv::Mat responses = data.col(d - 1).clone();
  // var_type has one entry per column; marking the label 1 (categorical in OpenCV's ml module)
  // makes the trees classify rather than regress.
  cv::Mat var_type = cv::Mat::zeros(d, 1, CV_8U);
  var_type.at<unsigned char>(d - 1, 0) = 1;
  const cv::Mat priors = cv::Mat::ones(1, 5, CV_32F);
  trees = cv::ml::RTrees::create();
  trees->setMaxDepth(15);
  trees->setMinSampleCount(5);
  trees->setRegressionAccuracy(0);
  trees->setUseSurrogates(false);
  trees->setMaxCategories(15);
  trees->setPriors(priors);
  trees->setCalculateVarImportance(false);
  trees->setActiveVarCount(4);
  // Training stops after 100 trees or once the error reaches 0.01, whichever comes first.
  trees->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS, 100, 0.01f));
  const cv::Ptr<cv::ml::TrainData> set =
      cv::ml::TrainData::create(samples, cv::ml::ROW_SAMPLE, responses, cv::noArray(), cv::noArray(),
                                cv::noArray(), var_type);
  return trees->train(set, 0);
}

std::int32_t QualAssess::grade(const cv::Mat& features, QualAssessResult* result) const {
  NYX_ASSERT(features.type() == CV_32FC1 && features.rows == 1 && features.cols == 6, 0x4d7be1a3);
  const float* f = features.ptr<float>(0);
  // The trees see only mirror symmetry, histogram mean and histogram std. The predicted class is
  // truncated, and a NaN prediction gives lighting 0.
  const std::int32_t lighting = truncateClass(trees->predict(features.colRange(0, 3), cv::noArray(), 0));
  const std::int32_t noise = noiseGrade(f[3]);
  const std::int32_t blur = blurGrade(f[4]);
  const std::int32_t flare = flareGrade(f[5]);
  // The worst grade wins: lighting 2, noise 1, blur 4 and flare 3 give total 4. The 0 floor stays
  // only when every grade is 0.
  const std::int32_t total = std::max({0, lighting, noise, blur, flare});
  if (result) {
    result->total = total;
    result->lighting = lighting;
    result->noise = noise;
    result->blur = blur;
    result->flare = flare;
  }
  return total;
}

bool QualAssess::assess(const cv::Mat& image, const cv::Rect& box, const cv::Size& size,
                        QualAssessResult* result) const {
  *result = QualAssessResult{};
  if (notTrained || image.data == nullptr || image.empty() ||
      static_cast<std::int64_t>(image.rows) * image.cols <= 0 || box.width == 0 || box.height == 0)
    return false;
  const cv::Rect bounds(0, 0, image.cols, image.rows);
  // The intersection with the image equals box only when box lies wholly inside it.
  if ((box & bounds) != box) return false;
  cv::Mat grey;
  if (image.type() == CV_8UC1)
    grey = image;
  else if (image.type() == CV_8UC3)
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  else
    return false;
  // The context is twice the box in each dimension about the same centre, then clipped: box
  // (10,10,20,20) gives (0,0,40,40), which stays whole in a 100 x 100 image.
  cv::Rect context(box.x - box.width / 2, box.y - box.height / 2, 2 * box.width, 2 * box.height);
  context &= bounds;
  // An empty intersection is normalised to a zero rect, so grey(context) yields an empty matrix.
  if (context.width <= 0 || context.height <= 0) context = cv::Rect(0, 0, 0, 0);
  cv::Mat face = grey(box);
  const cv::Mat context_image = grey(context);
  // The face is resized only when size has positive area. The face measures then run on the
  // resized crop, while noise comes from the unresized context.
  if (static_cast<std::int64_t>(size.width) * size.height > 0) {
    cv::Mat resized;
    cv::resize(face, resized, size, 0, 0, cv::INTER_LINEAR);
    face = resized;
  }
  const double m0 = MirrorSymmetry(face);
  double m1 = 0.0, m2 = 0.0;
  HistogramMeanStd(face, m1, m2);
  const double m3 = NoiseSigma(context_image);
  const FocusMeasure focus;
  const double m4 = focus.score(face);
  const double m5 = BandSimilarity(face);
  // grade fills the grade fields, and the raw measures are stored after it.
  grade(featureVector(m0, m1, m2, m3, m4, m5), result);
  result->mirrorSymmetry = m0;
  result->histogramMean = m1;
  result->histogramStd = m2;
  result->noiseSigma = m3;
  result->focusScore = m4;
  result->bandSimilarity = m5;
  // A total of 0 means every grade was 0, which is reported as failure.
  return result->total != 0;
}

std::int32_t QualAssess::assess(const cv::Mat& context, const cv::Mat& face) const {
  if (notTrained) return 0;
  const double m0 = MirrorSymmetry(face);
  double m1 = 0.0, m2 = 0.0;
  HistogramMeanStd(face, m1, m2);
  const double m3 = NoiseSigma(context);
  const FocusMeasure focus;
  // Unlike the box overload, this one takes the focus score from the context image, not the face.
  const double m4 = focus.score(context);
  const double m5 = BandSimilarity(face);
  return grade(featureVector(m0, m1, m2, m3, m4, m5), nullptr);
}

}  // namespace nyx
