/*
 * Turns a raw sample into a template of method M and answers verification, search, index and ROC
 * queries over such templates. The constructor reads the configuration, builds the main runner of
 * the kind kMethodParts names, loads the optional large and small heads through CNNLoader, and
 * checks that their sizes fit together. processingImpl runs the runner, passes its output through
 * the heads, validates the tensors, and writes the features into a new row of the feature storage,
 * either copied as float32 or packed to int4, returning a new M that views that row. Distances,
 * clones and indexes go through TemplateDistance<M> and TemplatesIndexOf<M>.
 */
#pragma once
// CNNRecognizer<M>: the recognizer of one recognition method (M is the
// method's template type). Its composition (main part list, heads, keys,
// expected hashes) comes from the per-method tables; the constructor reads the
// ROC table, the score settings, the inference settings and the part files
// from the recognizer configuration and builds the parts.
//
// Members in declaration order (released in reverse): allow_loading_9vmask,
// the main part list (crop-by-eyes list or crop-by-FDA record), _last_nn,
// _last_nn_small, the ROC curve, the feature storage, the host number layout,
// the buffer pool.

#include <cstring>
#include <string>
#include <vector>

#include "cnn/buffer_pool.hpp"
#include "recognition/int4_features.hpp"
#include "recognition/part_builders.hpp"
#include "recognition/recognition_methods.hpp"
#include "recognition/recognizer.hpp"
#include "recognition/representative_set.hpp"
#include "recognition/template_distance.hpp"
#include "recognition/templates_index.hpp"
#include "sample/raw_sample.hpp"
#include "utils/binary_io.hpp"
#include "utils/overridable_config.hpp"

namespace zorb {
namespace lumivex {
namespace cnnrimpl {

template <class M>
class CNNRecognizer final : public Recognizer {
 public:
  using Template = M;
  using T = typename M::T;
  using Index = TemplatesIndexOf<M>;
  // Picks both the chunk size and how processingImpl stores features: a raw float copy, or int4
  // packing with the method's scales.
  static constexpr bool FLOAT32 = std::is_same<T, float32_template_type>::value;
  // Chunk sizes: 16,379,904 bytes of features for either element type.
  static constexpr std::uint32_t CHUNK_SIZE = FLOAT32 ? 4094976u : 32759808u;

  CNNRecognizer(int method, const nyx::utils::OverridableConfig& config, const std::string& data_root,
                bool processing_less_memory_consumption)
      : _method(method), _feature_storage(CHUNK_SIZE, M::FEATURE_SIZE, M::SMALL_FEATURE_SIZE) {
    nyx::utils::binaryio::detectHostFloatEndianness(_host_layout);
    nyx::utils::binaryio::detectHostDoubleEndianness(_host_layout);
    const bool use_custom = config.getInt("use_custom_score_formula") != 0;
    // A custom score formula forces fit_score off, whatever the configuration holds.
    const bool fit_score = use_custom ? false : config.getInt("fit_score") != 0;
    const std::string formula = config.getString("score_formula");
    _roc.setScoreSettings(use_custom, fit_score, formula);
    _roc.fromNode(config.getNode("roc"));
    allow_loading_9vmask = config.getInt("allow_loading_9vmask") != 0;
    nyx::utils::InferenceSettings settings = nyx::utils::readInferenceSettings(config);
    std::vector<std::string> parts;
    // Part keys are read as part0, part1 and so on until the first empty value, so a gap ends the
    // list; each value is appended to data_root by plain concatenation.
    for (int i = 0;; ++i) {
      const std::string value = config.getString("part" + std::to_string(i));
      if (value.empty()) break;
      parts.push_back(data_root + value);
    }
    NYX_ASSERT(parts.size() > 0, 0x66ab405c);
    // This change comes before any part is built, so every part sees it; because mfa_enabled is
    // one of the compared settings, these parts will not share cached networks with loads that
    // keep it on.
    if (processing_less_memory_consumption) settings.mfa_enabled = false;
    const MethodParts& mp = kMethodParts[method];
    // A constructor that throws never runs the destructor, so the catch releases whatever parts
    // were already built and then rethrows.
    try {
      if (mp.runner == RunnerKind::CropByFda) {
        crop_by_fda::CnnT built = buildCropByFdaPart(method, settings, parts);
        assignCropPartSettings(_fda_runner, built);
        releasePartHandles(built);
      } else if (mp.runner == RunnerKind::SixPartList) {
        _eyes_runner = buildSixPartList(method, settings, parts);
      } else {
        _eyes_runner = buildCropByEyesPart(method, 0, cropByEyesParams(mp.crop), settings, parts);
      }
      NYX_ASSERT_T(!runnerEmpty(), "!_main_cnn_runner.empty()", 0x750b431f);
      // A negative part index in the table means the method has no such head.
      if (mp.head_part >= 0) _last_nn = buildNnPart(method, mp.head_part, settings, parts);
      if (mp.small_head_part >= 0) _last_nn_small = buildNnPart(method, mp.small_head_part, settings, parts);
      checkComposition();
    } catch (...) {
      releaseParts();
      throw;
    }
  }

  ~CNNRecognizer() override { releaseParts(); }

  // --- per-method operations ---
  TemplatesIndex* createResizableIndex(std::uint64_t capacity, std::int32_t search_threads_count) override {
    // With a zero capacity the index just made is deleted and the assertion then throws, so the
    // caller never receives an object.
    auto* index = new Index(search_threads_count, capacity);
    if (!(capacity > 0)) {
      delete index;
      NYX_ASSERT_T(capacity > 0, "templates_count > 0", 0x90ca892a);
    }
    return index;
  }
  std::string methodName() const override { return M::NAME; }
  zorb::lumivex::Template* processingImpl(const RawSample& sample) override;
  zorb::lumivex::Template* loadTemplateImpl(stl_wraps::WrapIStream& stream) override {
    // allow_loading_9vmask is passed as use_compatibility, so with it set a stored label may also
    // be its own value plus one.
    return M::load(_host_layout, stream, _feature_storage, allow_loading_9vmask);
  }
  ROCCurvePoint verifyMatchImpl(const zorb::lumivex::Template* a, const zorb::lumivex::Template* b) override {
    return TemplateDistance<M>::verify(a, b, _roc);
  }
  // A static function, so the distance does not depend on any recognizer instance; the
  // representative-set choice below uses the same function.
  DistanceFunction getDistanceFunction() const override { return &CNNRecognizer::distance; }
  TemplatesIndex* createIndexImpl(std::int32_t search_threads_count, std::uint64_t templates_count,
                                  const zorb::lumivex::Template* const* templates) override {
    return new Index(search_threads_count, templates_count, templates);
  }
  void searchImpl(bool acceleration, std::uint64_t queries_count, const zorb::lumivex::Template* const* queries,
                  TemplatesIndex& templates_index, std::int64_t k, const SearchResultPtrs& results) override {
    searchIndexHeld<Index>(_roc, acceleration, queries_count, queries, templates_index, k, results);
  }
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double distance) override {
    return _roc.pointByDistance(distance);
  }
  ROCCurvePoint getROCCurvePointByFARImpl(double desired_far) override { return _roc.pointByFar(desired_far); }
  ROCCurvePoint getROCCurvePointByFRRImpl(double desired_frr) override { return _roc.pointByFrr(desired_frr); }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double score_threshold) override {
    return _roc.pointByScore(score_threshold);
  }
  zorb::lumivex::Template* cloneTemplate(const zorb::lumivex::Template* t) override {
    return TemplateDistance<M>::clone(t);
  }
  void chooseRepresentativeTemplatesSetImpl(const zorb::lumivex::Template* const* templates,
                                            const std::uint8_t* templates_inviolable_flags,
                                            std::int32_t templates_count, std::int32_t* choosen_set_indexes_out,
                                            std::int32_t set_size) override {
    zorb::lumivex::chooseRepresentativeTemplatesSet(&CNNRecognizer::distance, templates, templates_inviolable_flags,
                                     templates_count, choosen_set_indexes_out, set_size);
  }

  // The method's template distance (casts a, then b).
  static double distance(const zorb::lumivex::Template* a, const zorb::lumivex::Template* b) {
    return TemplateDistance<M>::distance(a, b);
  }

  // For tests: the runner's output size and the heads.
  nyx::cnn::Size runnerOutputSize() const {
    // SixPartList and CropByEyes both fill _eyes_runner; only CropByFda uses _fda_runner.
    return kMethodParts[_method].runner == RunnerKind::CropByFda ? _fda_runner.output_size()
                                                                   : _eyes_runner.output_size();
  }
  const crop_by_eyes::TArray6& eyesRunner() const { return _eyes_runner; }
  FeatureStorage<T>& featureStorage() { return _feature_storage; }

  bool allow_loading_9vmask = false;

 private:
  bool runnerEmpty() const {
    return kMethodParts[_method].runner == RunnerKind::CropByFda ? _fda_runner.empty() : _eyes_runner.empty();
  }

  void runMain(const imaget::ImagePtr& image, const nyx::fitter::NyxKeyPoints& keypoints, nyx::cnn::Tensor& out) {
    if (kMethodParts[_method].runner == RunnerKind::CropByFda)
      _fda_runner.process(image, keypoints, out, _pool);
    else
      _eyes_runner.process(image, keypoints, out, _pool);
  }

  void checkComposition() const {
    // A small head must exist exactly when a large head exists and the method has small features.
    // Example: with SMALL_FEATURE_SIZE 0, a configured small head fails with 0xca2be19a.
    NYX_ASSERT_T((!!_last_nn_small) == ((!!_last_nn) && (M::SMALL_FEATURE_SIZE > 0)),
                 "(!!_last_nn_small) == ( (!!_last_nn) && (Template::SMALL_FEATURE_SIZE > 0) )", 0xca2be19a);
    const nyx::cnn::Size runner = runnerOutputSize();
    // Both heads read the runner's output directly, so each head's input size must equal the
    // runner's output size.
    NYX_ASSERT_T((!_last_nn) || _last_nn->get_cnn().input_size() == runner,
                 "(!_last_nn) || _last_nn->get_cnn().input_size() == _main_cnn_runner.output_size()", 0x4aa445b9);
    NYX_ASSERT_T((!_last_nn_small) || _last_nn_small->get_cnn().input_size() == runner,
                 "(!_last_nn_small) || _last_nn_small->get_cnn().input_size() == _main_cnn_runner.output_size()",
                 0x90e7d808);
    // Without a large head the runner's own output is the feature vector, so it is the runner that
    // must give FEATURE_SIZE channels at 1x1.
    const nyx::cnn::Size output_size = _last_nn ? _last_nn->get_cnn().output_size() : runner;
    NYX_ASSERT_T(output_size.channels == M::FEATURE_SIZE, "output_size.channels == Template::FEATURE_SIZE",
                 0x85bca6e9);
    NYX_ASSERT(output_size.rows == 1, 0x54db31f5);
    NYX_ASSERT(output_size.cols == 1, 0xae92dec8);
    if (_last_nn_small) {
      const nyx::cnn::Size output_size_s = _last_nn_small->get_cnn().output_size();
      NYX_ASSERT_T(output_size_s.channels == M::SMALL_FEATURE_SIZE,
                   "output_size_s.channels == Template::SMALL_FEATURE_SIZE", 0x41604394);
      NYX_ASSERT(output_size_s.rows == 1, 0xa5b3410f);
      NYX_ASSERT(output_size_s.cols == 1, 0x39111d0b);
    }
  }

  // Heads are released before the runner; each release must cope with an unbuilt part, since this
  // also runs from the constructor's catch.
  void releaseParts() noexcept {
    _last_nn_small.release();
    _last_nn.release();
    releasePartHandles(_fda_runner);
    releasePartVector(_eyes_runner);
  }

  const int _method;
  // Only the runner field chosen by the method's runner kind is built; the other stays empty.
  crop_by_eyes::TArray6 _eyes_runner;
  crop_by_fda::CnnT _fda_runner;
  cv::Ptr<util::CNNLoader> _last_nn;
  cv::Ptr<util::CNNLoader> _last_nn_small;
  util::ROCCurve _roc;
  FeatureStorage<T> _feature_storage;
  nyx::utils::binaryio::HostLayout _host_layout;
  // Scratch buffers handed to the runner and to both heads' forward calls.
  nyx::cnn::BufferPool _pool;
};

template <class M>
zorb::lumivex::Template* CNNRecognizer<M>::processingImpl(const RawSample& sample) {
  const imaget::ImagePtr image = sample.image();
  const nyx::fitter::NyxKeyPoints& keypoints = sample.keypoints();
  nyx::cnn::Tensor runner_output;
  {
    // runMain gets its own handle to the image, which is dropped when this block ends.
    const imaget::ImagePtr copy = image;
    runMain(copy, keypoints, runner_output);
  }
  nyx::cnn::Tensor output;
  if (_last_nn)
    _last_nn->get_cnn().forward(runner_output, output, &_pool);
  else
    output = std::move(runner_output);
  NYX_ASSERT(output.size().rows == 1, 0xbb2c48f9);
  NYX_ASSERT(output.size().cols == 1, 0xc81286c9);
  NYX_ASSERT_T(output.size().channels == M::FEATURE_SIZE, "output.size().channels == Template::FEATURE_SIZE",
               0x27e7d45b);
  nyx::cnn::Tensor small_output;
  if (_last_nn_small) {
    _last_nn_small->get_cnn().forward(runner_output, small_output, &_pool);
    NYX_ASSERT(small_output.size().rows == 1, 0x5b951309);
    NYX_ASSERT(small_output.size().cols == 1, 0xe2ef4984);
    NYX_ASSERT_T(small_output.size().channels == M::SMALL_FEATURE_SIZE,
                 "small_output.size().channels == Template::SMALL_FEATURE_SIZE", 0x95f38576);
  }
  // The composition rule is checked again on every call, against the method's small feature count.
  if (M::SMALL_FEATURE_SIZE == 0) {
    NYX_ASSERT_T(!_last_nn_small, "SMALL_FEATURE_SIZE > 0", 0x3f4e47e2);
  } else {
    NYX_ASSERT_T(!!_last_nn_small, "SMALL_FEATURE_SIZE == 0", 0xbc2b0850);
  }
  if (FLOAT32) {
    // A feature that is not finite could not be loaded back after saving.
    const float* f = output.data();
    for (int i = 0; i < M::FEATURE_SIZE; ++i)
      NYX_ASSERT_ANON_D(std::isfinite(f[i]), 0x5b8e3f62, "feature " << i << " is not a finite number");
    if (M::SMALL_FEATURE_SIZE > 0)
      for (int i = 0; i < M::SMALL_FEATURE_SIZE; ++i)
        NYX_ASSERT_ANON_D(std::isfinite(small_output.data()[i]), 0x5b8e3f62,
                          "small feature " << i << " is not a finite number");
  }
  // row.first is the row number and row.second the counted chunk reference; the new template below
  // takes its own reference, and this one is dropped on return.
  auto row = _feature_storage.allocate();
  typename M::Chunk* chunk = row.second.get();
  // Whether a chunk names a small chunk must agree with the method: none for methods without small
  // features, one otherwise.
  if (M::SMALL_FEATURE_SIZE == 0) {
    NYX_ASSERT_T(!chunk->small_feature_chunk, "!_feature_chunk->small_feature_chunk", 0x2e8e4f57);
  } else {
    NYX_ASSERT_T(chunk->small_feature_chunk, "_feature_chunk->small_feature_chunk", 0xba2979c6);
  }
  std::uint8_t* large = chunk->rowData(row.first, M::FEATURE_SIZE);
  if (FLOAT32) {
    std::memcpy(large, output.data(), sizeof(float) * M::FEATURE_SIZE);
    if (M::SMALL_FEATURE_SIZE > 0)
      std::memcpy(chunk->small_feature_chunk->rowData(chunk->small_feature_offset + row.first, M::SMALL_FEATURE_SIZE),
                  small_output.data(), sizeof(float) * M::SMALL_FEATURE_SIZE);
  } else {
    // int4 features are packed with FEATURE_SCALE for large rows and SMALL_FEATURE_SCALE for small
    // rows; the small row sits at small_feature_offset plus the row number in the small chunk.
    packInt4Features(output.data(), large, M::FEATURE_SIZE, M::FEATURE_SCALE);
    NYX_ASSERT_T(chunk->small_feature_chunk, "chunk.small_feature_chunk", 0xabec7f4b);
    packInt4Features(small_output.data(),
                     chunk->small_feature_chunk->rowData(chunk->small_feature_offset + row.first, M::SMALL_FEATURE_SIZE),
                     M::SMALL_FEATURE_SIZE, M::SMALL_FEATURE_SCALE);
  }
  return new M(row.second, row.first);
}

}  // namespace cnnrimpl

// Creates the recognizer an ini file names (following at most one
// method_link); never returns null.
Recognizer* createRecognizer(const char* ini_file, std::int32_t overridden_count, const char* const* overridden_keys,
                             const double* overridden_values, bool processing_less_memory_consumption,
                             std::int32_t recursion_num = 0);

}  // namespace lumivex
}  // namespace zorb
