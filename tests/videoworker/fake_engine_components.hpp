#pragma once
// Stand-ins of the video worker engine's components, for engine tests:
// constant age-gender and emotions estimators, a recognizer whose templates
// are the mean colour of the sample image (distance: Euclidean), liveness
// estimators with fixed verdicts, a fitter that places its mean shape where
// it is asked, a detector returning scripted faces, and FDA trackers whose
// faces are scripted. FakeEngineComponents hands them out, records every
// call and fails a named component on request.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fitters/cnn_fitter_base.hpp"
#include "sample/raw_sample.hpp"
#include "utils/error.hpp"
#include "videoworker/engine_components.hpp"

namespace lumivex_test {

namespace fake_components {

using namespace zorb::lumivex;
using korrinvideoworker::CachedDetector;
using korrinvideoworker::EngineSettings;
using korrinvideoworker::PrefixedOverrides;

// Age and gender fixed; counts its estimates. `on_estimate` (if set) sees
// each sample first; `fail_when` (if set) makes an estimate throw the
// library's error 0xfa4e0a6e for the samples it accepts.
class ConstantAgeGenderEstimator : public AgeGenderEstimator {
 public:
  AgeGender estimateAgeGender(const RawSample& sample) const override {
    ++calls;
    if (on_estimate) on_estimate(sample);
    if (fail_when && fail_when(sample)) throw nyx::utils::rassert::Error(0xfa4e0a6e, "fake age-gender failure");
    return result;
  }
  using AgeGenderEstimator::estimateAgeGender;
  AgeGender result{AGE_18_TO_37, 30.f, MALE};
  std::function<void(const RawSample&)> on_estimate;
  std::function<bool(const RawSample&)> fail_when;
  mutable std::atomic<int> calls{0};
};

class ConstantEmotionsEstimator : public EmotionsEstimator {
 public:
  ConstantEmotionsEstimator() {
    result.count = 1;
    result.confidence[0] = 0.9f;
    result.emotion[0] = HAPPY;
  }
  Emotions estimateEmotions(const RawSample& sample) const override {
    ++calls;
    if (on_estimate) on_estimate(sample);
    if (fail_when && fail_when(sample)) throw nyx::utils::rassert::Error(0xfa4e0e30, "fake emotions failure");
    return result;
  }
  using EmotionsEstimator::estimateEmotions;
  Emotions result{};
  std::function<void(const RawSample&)> on_estimate;
  std::function<bool(const RawSample&)> fail_when;
  mutable std::atomic<int> calls{0};
};

// A template of the fake recognizer: a vector of floats.
class VectorTemplate : public Template {
 public:
  VectorTemplate(std::string method, std::vector<float> v)
      : Template(0xfa4e7e11), method(std::move(method)), values(std::move(v)) {}
  std::string methodName() const override { return method; }
  void saveImpl(zorb::stl_wraps::WrapOStream& out) const override {
    out.write(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  }
  static const VectorTemplate& cast(const Template* t) {
    const auto* v = dynamic_cast<const VectorTemplate*>(t);
    if (!v) throw nyx::utils::rassert::Error(0xfa4e7e12, "not a fake template");
    return *v;
  }
  const std::string method;
  const std::vector<float> values;
};

// The mean B, G, R values of a sample's image (zeros for an empty sample).
inline std::vector<float> meanColour(const RawSample& sample) {
  if (sample.empty()) return {0.f, 0.f, 0.f};
  const cv::Scalar m = cv::mean(sample.image()->getBgrFromAny());
  return {static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])};
}

inline double vectorDistance(const Template* a, const Template* b) {
  const std::vector<float>& x = VectorTemplate::cast(a).values;
  const std::vector<float>& y = VectorTemplate::cast(b).values;
  double sum = 0;
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) sum += (x[i] - y[i]) * double(x[i] - y[i]);
  return std::sqrt(sum);
}

// The templates of an index, in order (the index keeps copies).
class VectorTemplatesIndex : public TemplatesIndex {
 public:
  VectorTemplatesIndex(std::string method, std::vector<std::shared_ptr<VectorTemplate>> t)
      : TemplatesIndex(1, t.empty() ? 1 : static_cast<std::int32_t>(t.size())), method(std::move(method)),
        templates(std::move(t)) {}
  std::string methodName() const override { return method; }
  std::uint64_t size() const override { return templates.size(); }
  Template* at(std::uint64_t i) const override { return new VectorTemplate(method, templates.at(i)->values); }
  void reserveSearchMemory(std::int64_t) override {}
  const std::string method;
  std::vector<std::shared_ptr<VectorTemplate>> templates;
};

// Templates are meanColour(sample) (or `vector_of(sample)` when set);
// distance d maps to FAR d / (1 + d), FRR and score 1 / (1 + d).
class VectorRecognizer : public Recognizer {
 public:
  explicit VectorRecognizer(std::string method = "fake_method") : method(std::move(method)) {}

  static ROCCurvePoint pointAt(double d) { return {d, d / (1 + d), 1 / (1 + d), 1 / (1 + d)}; }

  std::string methodName() const override { return method; }
  Template* processingImpl(const RawSample& sample) override {
    ++templates_made;
    return new VectorTemplate(method, vector_of ? vector_of(sample) : meanColour(sample));
  }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream& in) override {
    std::vector<float> v(3);
    in.read(reinterpret_cast<char*>(v.data()), v.size() * sizeof(float));
    return new VectorTemplate(method, v);
  }
  ROCCurvePoint verifyMatchImpl(const Template* a, const Template* b) override {
    return pointAt(vectorDistance(a, b));
  }
  DistanceFunction getDistanceFunction() const override { return &vectorDistance; }
  TemplatesIndex* createResizableIndex(std::uint64_t, std::int32_t) override {
    return new VectorTemplatesIndex(method, {});
  }
  TemplatesIndex* createIndexImpl(std::int32_t, std::uint64_t count, const Template* const* templates) override {
    std::vector<std::shared_ptr<VectorTemplate>> copies;
    for (std::uint64_t i = 0; i < count; ++i)
      copies.push_back(std::make_shared<VectorTemplate>(method, VectorTemplate::cast(templates[i]).values));
    return new VectorTemplatesIndex(method, std::move(copies));
  }
  // The k nearest per query, nearest first; places past the index size get
  // index -1 and an infinite distance.
  void searchImpl(bool, std::uint64_t queries_count, const Template* const* queries, TemplatesIndex& index,
                  std::int64_t k, const SearchResultPtrs& results) override {
    auto& list = dynamic_cast<VectorTemplatesIndex&>(index).templates;
    for (std::uint64_t q = 0; q < queries_count; ++q) {
      std::vector<std::pair<double, std::int64_t>> order;
      for (std::size_t i = 0; i < list.size(); ++i)
        order.emplace_back(vectorDistance(queries[q], list[i].get()), static_cast<std::int64_t>(i));
      std::sort(order.begin(), order.end());
      for (std::int64_t j = 0; j < k; ++j) {
        const std::size_t at = q * static_cast<std::size_t>(k) + static_cast<std::size_t>(j);
        const bool have = j < static_cast<std::int64_t>(order.size());
        const double d = have ? order[j].first : std::numeric_limits<double>::infinity();
        const ROCCurvePoint p = have ? pointAt(d) : ROCCurvePoint{d, 1, 0, 0};
        results.indices[at] = have ? order[j].second : -1;
        results.distances[at] = static_cast<float>(p.distance);
        results.far_rates[at] = static_cast<float>(p.far);
        results.frr_rates[at] = static_cast<float>(p.frr);
        if (results.scores) results.scores[at] = static_cast<float>(p.score);
      }
    }
  }
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double d) override { return pointAt(d); }
  ROCCurvePoint getROCCurvePointByFARImpl(double far) override { return pointAt(far / (1 - far)); }
  ROCCurvePoint getROCCurvePointByFRRImpl(double frr) override { return pointAt(1 / frr - 1); }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double score) override { return pointAt(1 / score - 1); }
  Template* cloneTemplate(const Template* t) override {
    return new VectorTemplate(method, VectorTemplate::cast(t).values);
  }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t,
                                            std::int32_t* chosen, std::int32_t set_size) override {
    for (std::int32_t i = 0; i < set_size; ++i) chosen[i] = i;
  }

  const std::string method;
  std::function<std::vector<float>(const RawSample&)> vector_of;
  std::atomic<int> templates_made{0};
};

class FixedLiveness2DEstimator : public Liveness2DEstimator {
 public:
  std::pair<std::int32_t, float> estimateLivenessImpl(const apiObject*) override { return {verdict, score}; }
  std::int32_t verdict = 1;  // real
  float score = 0.9f;
};

class FixedDepthLivenessEstimator : public DepthLivenessEstimator {
 public:
  FixedDepthLivenessEstimator() : DepthLivenessEstimator(true) {}
  std::int32_t estimateLivenessImpl(const apiObject*, const DepthFrame&) override { return verdict; }
  std::int32_t verdict = 1;
};

class FixedIRLivenessEstimator : public IRLivenessEstimator {
 public:
  FixedIRLivenessEstimator() : IRLivenessEstimator(true) {}
  std::int32_t estimateLivenessImpl(const apiObject*, const cv::Mat&) override { return verdict; }
  std::int32_t verdict = 1;
};

// Places the FDA fitter's mean shape at the rectangle it is given (centre,
// larger side, angle): the face is always where it is looked for.
class PlacingFitter : public nyx::fitter::CNNFitterBase {
 public:
  PlacingFitter() : CNNFitterBase(nyx::fitter::FDA_FITTER_ID, false) {}
  cv::Ptr<nyx::fitter::IShape> fitWithPrior(imaget::ImagePtr, cv::RotatedRect rect, nyx::fitter::NyxKeyPoints,
                                            const nyx::fitter::Pose&) override {
    const nyx::fitter::CNNFitterParams p = fitterParams();
    const nyx::data::context::v2::Context& means = p.params.at("mean_points");
    const float c = (static_cast<float>(p.cnn_input_size) - 1.f) / 2.f;
    const float k = std::max(rect.size.width, rect.size.height) / p.input_rr_size;
    const float a = static_cast<float>(rect.angle * CV_PI / 180.0);
    std::vector<cv::Point2f> points;
    for (int j = 0; j < p.points_count; ++j) {
      const cv::Point2f m = means[j][0].get<cv::Point2f>() - cv::Point2f(c, c);
      points.emplace_back(rect.center.x + k * (std::cos(a) * m.x - std::sin(a) * m.y),
                          rect.center.y + k * (std::sin(a) * m.x + std::cos(a) * m.y));
    }
    return cv::makePtr<Shape>(rect, points, nyx::fitter::Pose{}, std::vector<float>(points.size(), 1.f),
                              cv::Vec3f(0, -1, 0), cv::Vec3f(0, 0, -1), nyx::fitter::FDA_FITTER_ID, 0.99f);
  }
};

// A face quality model trained on blurred noise frames with the placing
// fitter's landmarks of a centred face (trained once per process).
inline FaceQualityModel trainedFaceQualityModel() {
  static const FaceQualityModel model = [] {
    PlacingFitter fitter;
    std::vector<cv::Mat> images;
    std::vector<nyx::fitter::NyxKeyPoints> keypoints;
    cv::RNG rng(11);
    for (int i = 0; i < 3; ++i) {
      cv::Mat gray(240, 320, CV_8UC1);
      rng.fill(gray, cv::RNG::UNIFORM, 0, 256);
      cv::GaussianBlur(gray, gray, cv::Size(0, 0), 2.0);
      images.push_back(gray);
      keypoints.push_back(fitter.fitWithPrior(nullptr, cv::RotatedRect({160.f, 120.f}, {96.f, 96.f}, 0.f), {}, {})
                              ->getKeyPoints());
    }
    FaceQualityModel m;
    m.train(5, 10, -2, 2, images, keypoints, 4, 1.f, 0.8f);
    return m;
  }();
  return model;
}

// Returns `faces` (pixel boxes) on every call.
class ScriptedDetector : public nyx::detector::FaceDetector {
 public:
  std::vector<nyx::detector::DetectedFace> detect(const imaget::ImagePtr&, const nyx::LbfDetectorParams&,
                                                  const cv::Mat&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
    return faces;
  }
  std::mutex mutex;
  int calls = 0;
  std::vector<nyx::detector::DetectedFace> faces;
};

// A fake face of an FDA tracker: centre as shares of the frame width and
// height, side as a share of the larger frame side.
inline nyx::detector::DetectedFace fdaFace(float cx, float cy, float side) {
  nyx::detector::DetectedFace f;
  f.rotated_rect_flag = true;
  f.rotated_rect = cv::RotatedRect(cv::Point2f(cx, cy), cv::Size2f(side, side), 0.f);
  return f;
}

}  // namespace fake_components

// Every component of an engine from the fakes above. Each creation is
// logged in `calls` as "<component> <path>" (trackers without a path);
// `fail` maps a component name to an error code the creation throws with
// the message "fake <component> failure". Component names: age_gender,
// emotions, recognizer, liveness_2d, depth_liveness, ir_liveness,
// active_liveness, face_quality, fitter, detector, korrin_tracker,
// fda_tracker.
class FakeEngineComponents : public zorb::lumivex::korrinvideoworker::EngineComponents {
 public:
  template <class T>
  using sp = std::shared_ptr<T>;

  // Faces every FDA tracker made here finds on each frame.
  std::vector<nyx::detector::DetectedFace> fda_faces = {fake_components::fdaFace(0.5f, 0.5f, 0.4f)};
  // Recognizers made get this method name, by creation order when
  // `recognizer_methods` has an entry for it.
  std::string recognizer_method = "fake_method";
  std::vector<std::string> recognizer_methods;

  std::vector<std::string> calls;
  std::map<std::string, std::uint32_t> fail;
  std::vector<sp<zorb::lumivex::Recognizer>> recognizers;
  std::vector<sp<nyx::fdatracker::FDATrackerWithState>> fda_trackers;
  std::vector<sp<nyx::FaceTrackerAndSeparateLandmarksDetection>> korrin_trackers;
  std::vector<bool> less_memory_flags;
  sp<fake_components::ConstantAgeGenderEstimator> age_gender;
  sp<fake_components::ConstantEmotionsEstimator> emotions;
  sp<fake_components::FixedLiveness2DEstimator> liveness_2d;
  sp<fake_components::FixedDepthLivenessEstimator> depth_liveness;
  sp<fake_components::FixedIRLivenessEstimator> ir_liveness;
  cv::Ptr<fake_components::PlacingFitter> fitter;
  cv::Ptr<fake_components::ScriptedDetector> detector;
  std::vector<std::string> liveness_override_keys;  // "<component>:<key>"
  nyx::FaceTrackerParams korrin_params;             // the last korrin tracker's

  sp<zorb::lumivex::AgeGenderEstimator> createAgeGenderEstimator(const std::string& ini) override {
    made("age_gender", ini);
    return age_gender = std::make_shared<fake_components::ConstantAgeGenderEstimator>();
  }
  sp<zorb::lumivex::EmotionsEstimator> createEmotionsEstimator(const std::string& ini) override {
    made("emotions", ini);
    return emotions = std::make_shared<fake_components::ConstantEmotionsEstimator>();
  }
  sp<zorb::lumivex::Recognizer> createRecognizer(const std::string& ini, const zorb::lumivex::ConfigOverrides&,
                                                 bool less_memory) override {
    made("recognizer", ini);
    const std::size_t n = recognizers.size();
    auto r = std::make_shared<fake_components::VectorRecognizer>(
        n < recognizer_methods.size() ? recognizer_methods[n] : recognizer_method);
    recognizers.push_back(r);
    less_memory_flags.push_back(less_memory);
    return r;
  }
  sp<zorb::lumivex::Liveness2DEstimator> createLiveness2DEstimator(const std::string& ini,
                                                                   const fake_components::PrefixedOverrides& o) override {
    made("liveness_2d", ini);
    keys("liveness_2d", o);
    return liveness_2d = std::make_shared<fake_components::FixedLiveness2DEstimator>();
  }
  sp<zorb::lumivex::DepthLivenessEstimator> createDepthLivenessEstimator(
      const std::string& ini, const fake_components::PrefixedOverrides& o) override {
    made("depth_liveness", ini);
    keys("depth_liveness", o);
    return depth_liveness = std::make_shared<fake_components::FixedDepthLivenessEstimator>();
  }
  sp<zorb::lumivex::IRLivenessEstimator> createIRLivenessEstimator(
      const std::string& ini, const fake_components::PrefixedOverrides& o) override {
    made("ir_liveness", ini);
    keys("ir_liveness", o);
    return ir_liveness = std::make_shared<fake_components::FixedIRLivenessEstimator>();
  }
  nyx::data::context::v2::Context readActiveLivenessConfig(const std::string& ini,
                                                           const fake_components::PrefixedOverrides& o) override {
    made("active_liveness", ini);
    keys("active_liveness", o);
    return nyx::data::context::v2::Context();
  }
  sp<nyx::fdatracker::FDATrackerWithState> createFDATracker(const nyx::utils::OverridableConfig&,
                                                            const std::string&) override {
    made("fda_tracker", "");
    if (!fitter) fitter = cv::makePtr<fake_components::PlacingFitter>();
    auto t = std::make_shared<nyx::fdatracker::FDATrackerWithState>(fitter, true);
    t->fake_detections = fda_faces;
    t->fake_detections_period = 1;
    fda_trackers.push_back(t);
    return t;
  }
  // A trained model (see trainedFaceQualityModel), whatever the file holds.
  void loadFaceQualityModel(const std::string& path, FaceQualityModel& model) override {
    made("face_quality", path);
    model = fake_components::trainedFaceQualityModel();
  }
  cv::Ptr<nyx::fitter::IFitter> createFitter(const fake_components::EngineSettings&) override {
    made("fitter", "");
    return fitter = cv::makePtr<fake_components::PlacingFitter>();
  }
  fake_components::CachedDetector loadDetector(const std::string& path) override {
    made("detector", path);
    detector = cv::makePtr<fake_components::ScriptedDetector>();
    return {std::make_shared<int>(0), detector};
  }
  sp<nyx::FaceTrackerAndSeparateLandmarksDetection> createKorrinTracker(const cv::Ptr<nyx::fitter::IFitter>& f,
                                                                        const nyx::FaceTrackerParams& params,
                                                                        cv::Size max_processed_size,
                                                                        std::int32_t max_frame_delay_store) override {
    made("korrin_tracker", "");
    korrin_params = params;
    auto t = std::make_shared<nyx::FaceTrackerAndSeparateLandmarksDetection>(f, params, max_processed_size,
                                                                             max_frame_delay_store);
    korrin_trackers.push_back(t);
    return t;
  }

  int count(const std::string& component) const {
    int n = 0;
    for (const std::string& c : calls) n += c.compare(0, component.size() + 1, component + " ") == 0;
    return n;
  }

 private:
  void made(const std::string& component, const std::string& path) {
    calls.push_back(component + " " + path);
    auto f = fail.find(component);
    if (f != fail.end()) throw nyx::utils::rassert::Error(f->second, "fake " + component + " failure");
  }
  void keys(const std::string& component, const fake_components::PrefixedOverrides& o) {
    for (const char* k : o.keys) liveness_override_keys.push_back(component + ":" + k);
  }
};

}  // namespace lumivex_test
