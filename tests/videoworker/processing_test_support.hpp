#pragma once
// Small pieces of the processing queue and processing thread tests: a
// members-only engine whose callback thread is stopped so that posted calls
// stay queued for reading, a recognizer whose templates name their sample's
// track, tracked faces and tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine_fixture.hpp"
#include "recognition/recognizer.hpp"
#include "recognition/template.hpp"
#include "utils/api_object.hpp"
#include "utils/error.hpp"
#include "utils/image_transforms.hpp"

namespace lumivex_test {

using zorb::lumivex::apiException;
using zorb::lumivex::RawSample;
using zorb::lumivex::Recognizer;
using zorb::lumivex::ROCCurvePoint;
using zorb::lumivex::Template;
using zorb::lumivex::TemplatesIndex;
using zorb::lumivex::korrinvideoworker::MatchingTask;
using zorb::lumivex::korrinvideoworker::ProcessingTask;
using zorb::lumivex::korrinvideoworker::TrackedFace;

class TrackTemplate : public Template {
 public:
  explicit TrackTemplate(std::int32_t track) : Template(0), track(track) {}
  std::string methodName() const override { return "track"; }
  void saveImpl(zorb::stl_wraps::WrapOStream&) const override {}
  const std::int32_t track;
};

// Makes a TrackTemplate of the sample's id; the sample of `failing_track`
// raises `failure` (0 the library's error, 1 a standard exception, 2 an int).
class TrackRecognizer : public Recognizer {
 public:
  std::atomic<int> made{0};
  std::int32_t failing_track = -1;
  int failure = 0;

  Template* processingImpl(const RawSample& sample) override {
    if (sample.id() == failing_track) {
      if (failure == 0) throw nyx::utils::rassert::Error(0x1234abcd, "no template of this face");
      if (failure == 1) throw std::runtime_error("out of templates");
      throw 7;
    }
    ++made;
    return new TrackTemplate(sample.id());
  }
  TemplatesIndex* createResizableIndex(std::uint64_t, std::int32_t) override { return nullptr; }
  std::string methodName() const override { return "track"; }
  Template* loadTemplateImpl(zorb::stl_wraps::WrapIStream&) override { return nullptr; }
  ROCCurvePoint verifyMatchImpl(const Template*, const Template*) override { return {}; }
  DistanceFunction getDistanceFunction() const override { return nullptr; }
  TemplatesIndex* createIndexImpl(std::int32_t, std::uint64_t, const Template* const*) override { return nullptr; }
  void searchImpl(bool, std::uint64_t, const Template* const*, TemplatesIndex&, std::int64_t,
                  const SearchResultPtrs&) override {}
  ROCCurvePoint getROCCurvePointByDistanceThresholdImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByFARImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByFRRImpl(double) override { return {}; }
  ROCCurvePoint getROCCurvePointByScoreThresholdImpl(double) override { return {}; }
  Template* cloneTemplate(const Template*) override { return nullptr; }
  void chooseRepresentativeTemplatesSetImpl(const Template* const*, const std::uint8_t*, std::int32_t, std::int32_t*,
                                            std::int32_t) override {}
};

// The engine with its callback thread stopped: posted calls stay queued.
class ProbeEngine : public KorrinVideoWorker {
 public:
  explicit ProbeEngine(const EngineSettings& settings) : KorrinVideoWorker(engineTestArgs(), settings, MembersOnly{}) {
    stopCallbackThread();
  }
  // As every engine's: the pulls end first, while all they reach is whole.
  ~ProbeEngine() override { releasePulls(); }

  // (stream id, frame id) of every posted call, in order.
  std::vector<std::pair<std::int32_t, std::int32_t>> posted() {
    std::lock_guard<std::mutex> lock(_loop->pending_calls_mutex);
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const auto& call : _loop->pending_calls) out.emplace_back(call.stream_id, call.frame_id);
    return out;
  }

  // The oldest stored thread error: code and message; code 0 when none.
  std::pair<std::uint32_t, std::string> nextError() {
    apiException* raw = nullptr;
    checkExceptions(&raw);
    std::unique_ptr<apiException> e(raw);
    if (!e) return {0, ""};
    return {e->code, e->message};
  }

  std::vector<ProcessingTask> queue() {
    std::lock_guard<std::mutex> lock(_processing_block.queue_mutex);
    return _processing_block.processing_task;
  }
  void setQueue(std::vector<ProcessingTask> tasks) {
    std::lock_guard<std::mutex> lock(_processing_block.queue_mutex);
    _processing_block.processing_task = std::move(tasks);
  }
};

inline EngineSettings processingSettings(int streams, int processing_threads, int matching_threads,
                                         int consecutive_count = 1) {
  EngineSettings s = engineTestSettings(streams);
  s.processing_threads_count = processing_threads;
  s.matching_threads_count = matching_threads;
  s.consecutive_match_count_for_match_found_callback = consecutive_count;
  return s;
}

inline RawSample trackSample(std::int32_t track_id) {
  cv::Mat m(64, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  bool too_small = true;
  return RawSample(imaget::makeImageFromMat(m, false, false), nyx::fitter::NyxKeyPoints(),
                   cv::RotatedRect({32, 32}, {30, 30}, 0), track_id, RawSample::SAMPLE_TYPE_LEFT_PROFILE, too_small,
                   nyx::fitter::NyxKeyPoints(), 0, 0, 0, 0.5f, 0.5f);
}

// A face with a best sample of the given frame and quality.
inline std::shared_ptr<TrackedFace> trackFace(std::int32_t track_id, std::int32_t best_frame = 0,
                                              float best_quality = 0) {
  auto face = std::make_shared<TrackedFace>();
  face->track_id = track_id;
  face->in_tracking = true;
  face->best_quality_init = true;
  face->best_sample_frame_id = best_frame;
  face->best_sample_quality = best_quality;
  return face;
}

struct TaskFlags {
  bool need_more_match_results = true;
  bool this_is_best_quality = false;
  bool priority = false;
  bool enough_for_consecutive_match = false;
};

// A task as the finishing stage makes it: the face's count goes up.
inline ProcessingTask makeTask(std::int32_t stream_id, std::int32_t frame_id, float quality,
                               const std::shared_ptr<TrackedFace>& face, TaskFlags flags = {},
                               std::int32_t track_id = -1) {
  ProcessingTask t;
  t.stream_id = stream_id;
  t.frame_id = frame_id;
  t.quality = quality;
  t.sample = trackSample(track_id >= 0 ? track_id : face->track_id);
  t.sample.setFrameId(frame_id);
  t.need_more_match_results = flags.need_more_match_results;
  t.this_is_best_quality = flags.this_is_best_quality;
  t.priority = flags.priority;
  t.enough_for_consecutive_match = flags.enough_for_consecutive_match;
  t.tracked_face = face;
  if (face) face->in_template_processing.fetch_add(1);
  return t;
}

}  // namespace lumivex_test
