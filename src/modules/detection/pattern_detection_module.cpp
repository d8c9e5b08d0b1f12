/*
 * Scores how closely the colour of one tracked face follows a given pattern over a video. run
 * reads "video_frames" and picks one face per frame, the nearest to the last chosen one. It fills
 * and smooths the five keypoint tracks, aligns every frame into a 224-pixel crop, and stops with
 * an "info" reason on too few faces, too many empty frames or strong movement. Otherwise the
 * fitter meshes the median crop to give a face mask. The masked, weighted colour per frame is
 * resampled by "pts" and detrended, and its magnitude spectrum is correlated with "pattern" to
 * fill "pattern_result".
 */
#include "modules/detection/pattern_detection_module.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "data/image_blob.hpp"
#include "modules/context_restore.hpp"
#include "modules/fitting/face_mask_projection.hpp"
#include "modules/unit_factory.hpp"
#include "utils/error.hpp"
#include "utils/face_alignment.hpp"

namespace nyx {
namespace modules {

using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;

namespace {

const ScopedBlockMaker registration("nyx::modules::PatternDetectionModule", [](Context& config) {
  return std::unique_ptr<ProcessingBlock>(new PatternDetectionModule(config));
});

constexpr int kPoints = 5;
constexpr int kSide = 224;
// Keypoint names read for each face, in the order of the template points below.
const char* const kPointNames[kPoints] = {"left_eye", "right_eye", "nose", "mouth_left", "mouth_right"};

const std::vector<cv::Point2f>& alignedLayout() {
  // Template positions in the 224 x 224 crop, one per name in kPointNames.
  static const std::vector<cv::Point2f> layout = {
      {76.6f, 103.4f}, {147.06f, 103.0f}, {112.0f, 143.4f}, {83.1f, 184.74f}, {141.46f, 184.4f}};
  return layout;
}

Context fitterConfig(const Context& config) {
  Context c;
  // at() makes "model_path" required; the other keys are copied only when config is a map that
  // holds them.
  c["model_path"] = config.at("model_path").get<std::string>();
  c["without_objects"] = true;
  // Server settings pass on to the fitter (the runtime library, a plain model).
  for (const char* key : {"ONNXRuntime", "key_len", "key_data", "use_rknn"})
    if (config.isMap() && config.contains(key)) c[key] = config.at(key);
  return c;
}

// An empty Context counts as zero elements, so absent inputs give empty lists.
std::size_t sizeOf(const Context& c) { return c.isEmpty() ? 0 : c.size(); }

struct Frame {
  cv::Mat image;
  std::vector<cv::Point2f> points;
  // Frames without a face keep five zero points until run fills them from neighbouring frames.
  bool hasFace = false;
};

}  // namespace

namespace pattern_signal {

// Centred mean of radius a, with the window cut at the ends: {1, 2, 3, 4} with a = 1 gives 1.5, 2,
// 3, 3.5.
std::vector<double> movingAverage(const std::vector<double>& v, int a) {
  const int n = static_cast<int>(v.size());
  std::vector<double> out(v.size());
  for (int t = 0; t < n; ++t) {
    const int lo = std::max(t - a, 0), hi = std::min(t + a, n - 1);
    double sum = 0;
    for (int k = lo; k <= hi; ++k) sum += v[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(t)] = sum * (1.0 / (hi - lo + 1));
  }
  return out;
}

std::vector<cv::Point2f> movingAverage(const std::vector<cv::Point2f>& v, int a) {
  const int n = static_cast<int>(v.size());
  std::vector<cv::Point2f> out(v.size());
  for (int t = 0; t < n; ++t) {
    const int lo = std::max(t - a, 0), hi = std::min(t + a, n - 1);
    // Sums stay in float and are divided in double before narrowing back.
    float sx = 0, sy = 0;
    for (int k = lo; k <= hi; ++k) {
      sx += v[static_cast<std::size_t>(k)].x;
      sy += v[static_cast<std::size_t>(k)].y;
    }
    const double inverse = 1.0 / (hi - lo + 1);
    out[static_cast<std::size_t>(t)] = {static_cast<float>(sx * inverse), static_cast<float>(sy * inverse)};
  }
  return out;
}

std::vector<double> resampleByTimestamps(const std::vector<double>& s, const std::vector<std::int64_t>& p) {
  // Mismatched lengths, an empty input, a last stamp of 0 or less, or any negative stamp return
  // the samples unchanged.
  if (p.empty() || s.empty() || p.size() != s.size()) return s;
  const std::int64_t L = p.back();
  if (L <= 0 || std::any_of(p.begin(), p.end(), [](std::int64_t v) { return v < 0; })) return s;
  const std::size_t n = s.size();
  // The step is the integer quotient L / n, so target times are step, 2*step, up to n*step; with p
  // = {0, 10, 30} they are 10, 20 and 30.
  const double step = static_cast<double>(static_cast<std::uint64_t>(L) / static_cast<std::uint64_t>(n));
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = static_cast<std::int64_t>(static_cast<double>(i + 1) * step);
    std::size_t prev = 0, next = n - 1;
    std::int64_t d = L, e = L;
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t before = t - p[j], after = p[j] - t;
      // prev is the nearest stamp at or before t and next the nearest at or after it; they start
      // at the two ends with distance L.
      if (before >= 0 && before < d) {
        prev = j;
        d = before;
      }
      if (after >= 0 && after < e) {
        next = j;
        e = after;
      }
    }
    // An exact hit gives d = e = 0 and copies that sample; otherwise the weights are linear, so t
    // = 20 between stamps 10 and 30 averages the two samples equally.
    if (d + e <= 0) {
      out[i] = s[prev];
    } else {
      const double total = static_cast<double>(d + e);
      out[i] = s[prev] * static_cast<double>(e) / total + s[next] * static_cast<double>(d) / total;
    }
  }
  return out;
}

std::vector<std::complex<long double>> discreteFourierTransform(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<long double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<long double> sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Plain O(n²) transform with exponent -2πijk/n, summed in long double.
      const long double theta = -6.28318530718L * static_cast<long double>(j) * static_cast<long double>(k) /
                                static_cast<long double>(n);
      sum += static_cast<long double>(x[j]) * std::complex<long double>(std::cos(theta), std::sin(theta));
    }
    out[k] = sum;
  }
  return out;
}

double spectralCorrelation(std::vector<double>& a, std::vector<double>& b) {
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t n = std::min(a.size(), b.size());
  // Both inputs are cut to the shorter length in place, which changes the caller's vectors.
  a.resize(n);
  b.resize(n);
  std::vector<std::complex<long double>> X = discreteFourierTransform(a), Y = discreteFourierTransform(b);
  // Dropping the zero-frequency term removes each signal's mean from the spectra before their
  // magnitudes are compared.
  X[0] = 0;
  Y[0] = 0;
  std::vector<long double> A(n), B(n);
  long double meanA = 0, meanB = 0;
  for (std::size_t k = 0; k < n; ++k) {
    A[k] = std::abs(X[k]);
    B[k] = std::abs(Y[k]);
    meanA += A[k];
    meanB += B[k];
  }
  meanA /= static_cast<long double>(n);
  meanB /= static_cast<long double>(n);
  long double cov = 0, va = 0, vb = 0;
  for (std::size_t k = 0; k < n; ++k) {
    cov += (A[k] - meanA) * (B[k] - meanB);
    va += (A[k] - meanA) * (A[k] - meanA);
    vb += (B[k] - meanB) * (B[k] - meanB);
  }
  // Pearson correlation of the two magnitude spectra, between -1 and 1; a near-zero variance
  // product gives 0 instead of a division.
  if (va * vb > 1e-10L) return static_cast<double>(cov / std::sqrt(va * vb));
  return 0.0;
}

std::int64_t selectNearestFace(const Context& objects, cv::Point2d& reference) {
  double best = 1000000.0;
  std::int64_t index = 0;
  cv::Point2d centre(0, 0);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Context& bbox = objects[static_cast<std::int64_t>(i)]["bbox"];
    const double cx = (bbox[0].retype_as<double>() + bbox[2].retype_as<double>()) / 2;
    const double cy = (bbox[1].retype_as<double>() + bbox[3].retype_as<double>()) / 2;
    const float dx = static_cast<float>(reference.x) - static_cast<float>(cx);
    const float dy = static_cast<float>(reference.y) - static_cast<float>(cy);
    const double distance = std::sqrt(static_cast<double>(dx * dx + dy * dy));
    if (distance < best) {
      best = distance;
      index = static_cast<std::int64_t>(i);
      centre = {cx, cy};
    }
  }
  // The reference moves to the chosen box's centre, so the next frame prefers the face nearest
  // this one; ties keep the lower index.
  reference = centre;
  return index;
}

cv::Mat medianImage(const std::vector<cv::Mat>& frames) {
  // Frames must share the size and the 8-bit three-channel type; the first frame is cloned as the
  // output buffer.
  cv::Mat median = frames.at(0).clone();
  const float half = 0.5f * static_cast<float>(frames.size());
  const std::int64_t rounded = static_cast<std::int64_t>(std::round(half));
  const std::int64_t truncated = static_cast<std::int64_t>(half);
  std::array<std::uint32_t, 256> histogram{};
  for (int r = 0; r < median.rows; ++r) {
    for (int c = 0; c < median.cols; ++c) {
      for (int ch = 0; ch < 3; ++ch) {
        histogram.fill(0);
        for (const cv::Mat& frame : frames) ++histogram[frame.at<cv::Vec3b>(r, c)[ch]];
        // The value taken is the smallest whose cumulative count exceeds remainder: four frames of
        // 10, 20, 30 and 40 with remainder 2 give 30.
        std::int64_t remainder = ch == 0 ? rounded : truncated;
        int value = 0;
        for (int v = 0; v < 256; ++v) {
          remainder -= histogram[static_cast<std::size_t>(v)];
          if (remainder < 0) {
            value = v;
            break;
          }
        }
        median.at<cv::Vec3b>(r, c)[ch] = static_cast<unsigned char>(value);
      }
    }
  }
  return median;
}

std::vector<double> colourSamples(const std::vector<cv::Mat>& frames, const cv::Mat& mask, const double (&w)[3]) {
  std::vector<double> samples;
  samples.reserve(frames.size());
  for (const cv::Mat& frame : frames) {
    double sum = 0;
    std::size_t count = 0;
    for (int r = 0; r < frame.rows; ++r) {
      for (int c = 0; c < frame.cols; ++c) {
        // Only non-zero mask pixels count, and a frame with none gives 0; weights apply to
        // channels 0, 1 and 2 in order.
        if (mask.at<unsigned char>(r, c) == 0) continue;
        const cv::Vec3b& p = frame.at<cv::Vec3b>(r, c);
        sum += w[0] * p[0] + w[1] * p[1] + w[2] * p[2];
        ++count;
      }
    }
    samples.push_back(count ? sum / static_cast<double>(count) : 0.0);
  }
  return samples;
}

void FaceMovementMeter::update(const std::vector<cv::Point2f>& points) {
  double scale = 0;
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t j = i + 1; j < points.size(); ++j) {
      const float dx = points[i].x - points[j].x, dy = points[i].y - points[j].y;
      // Scale is the mean distance over all point pairs, so movement does not depend on face size:
      // points 10 apart give 10, and a 1-pixel shift then counts as 0.1.
      scale += std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
      ++pairs;
    }
  }
  if (pairs) scale /= static_cast<double>(pairs);
  // The first call only stores the points; each later call appends one normalised movement per
  // point.
  if (hasPrevious == 1) {
    for (std::size_t i = 0; i < points.size() && i < previous.size(); ++i) {
      cv::Point2f d = points[i] - previous[i];
      if (std::abs(scale) > 0) d = {static_cast<float>(d.x / scale), static_cast<float>(d.y / scale)};
      movements.push_back(d);
    }
  }
  previous = points;
  hasPrevious = 1;
}

bool FaceMovementMeter::isStrongMovement() {
  largestMovement = 0;
  const std::size_t count = movements.size();
  // Each window sums `window` consecutive entries of the flat per-point movement list, and its
  // length over `window` is the mean drift; the largest over all windows is kept in
  // largestMovement.
  for (std::size_t start = 0; start + 11 <= count; ++start) {
    double sx = 0, sy = 0;
    for (std::size_t k = start; k < start + static_cast<std::size_t>(window); ++k) {
      sx += movements[k].x;
      sy += movements[k].y;
    }
    const double length = std::sqrt(sx * sx + sy * sy) / window;
    largestMovement = std::max(largestMovement, length);
  }
  return largestMovement > threshold;
}

}  // namespace pattern_signal

PatternDetectionModule::PatternDetectionModule(const Context& config)
    : fitter(fitterConfig(config)),
      confidenceThreshold(getContextValue<double>(config, "confidence_threshold", 0.285)),
      maxAllowedEmptyFrames(getContextValue<double>(config, "max_allowed_empty_frames", 0.5)),
      moveThreshold(getContextValue<double>(config, "move_threshold", 0.01)),
      minFramesCount(static_cast<std::int32_t>(getContextValue<std::int64_t>(config, "min_frames_count", 20))),
      isCopyFrame(getContextValue<bool>(config, "is_copy_frame", false)) {}

void PatternDetectionModule::process(Context& ctx) {
  runRestoringOnFailure(ctx, [&] { run(ctx); });
}

void PatternDetectionModule::run(Context& ctx) {
  Context& videoFrames = ctx["video_frames"];
  Context& patternValues = ctx["pattern"];
  Context& colourValues = ctx["color_value"];
  Context& stamps = ctx["pts"];
  const std::size_t frameCount = sizeOf(videoFrames);
  cv::Point2d reference(0.5, 0.5);
  pattern_signal::FaceMovementMeter meter(10, moveThreshold);
  // Defaults are written first, so every early return leaves confidence 0, value false and a
  // reason in "info".
  ctx["pattern_result"]["confidence"] = 0.0;
  ctx["pattern_result"]["value"] = false;
  ctx["info"] = std::string("");

  std::vector<Frame> frames;
  frames.reserve(frameCount);
  std::int32_t faceCount = 0;
  for (std::size_t k = 0; k < frameCount; ++k) {
    const Context& element = videoFrames[static_cast<std::int64_t>(k)];
    if (!element.isMap()) throw std::runtime_error("Context has no item image");
    Frame frame;
    frame.image = nyx::data::bsmToCvMat(element.at("image"), isCopyFrame);
    // medianImage and colourSamples read pixels as three 8-bit channels, which this check
    // guarantees.
    NYX_ASSERT_ANON_D(frame.image.type() == CV_8UC3, 0x4e71a0c2,
                      "frame " << k << " is not an 8-bit three-channel image");
    const Context& objects = element["objects"];
    const std::size_t n = objects.size();
    frame.points.assign(kPoints, cv::Point2f(0, 0));
    if (n > 0) {
      ++faceCount;
      // A lone face is taken without moving the reference; with several faces, the one nearest the
      // reference is chosen and becomes the new reference.
      const std::int64_t chosen = n == 1 ? 0 : pattern_signal::selectNearestFace(objects, reference);
      const Context& keypoints = objects[chosen]["keypoints"];
      for (int i = 0; i < kPoints; ++i) {
        const Context& proj = keypoints[kPointNames[i]]["proj"];
        // "proj" holds fractions, which are scaled here to pixels of this frame.
        frame.points[static_cast<std::size_t>(i)] =
            cv::Point2f(static_cast<float>(static_cast<double>(frame.image.cols) * proj[0].retype_as<double>()),
                        static_cast<float>(static_cast<double>(frame.image.rows) * proj[1].retype_as<double>()));
      }
      frame.hasFace = true;
    }
    frames.push_back(std::move(frame));
  }

  // Example: 30 frames with 18 faces and the default minimum of 20 stop here.
  if (minFramesCount > faceCount) {
    ctx["info"] = std::string("FEW_FRAMES_WITH_FACE");
    return;
  }
  // Share of faceless frames: 30 frames with 21 faces give 0.3, within the default 0.5. With no
  // frames and a minimum of 0 this is 0/0, NaN fails the test, and the faceCount check below
  // returns.
  const float ratio = static_cast<float>(frameCount - static_cast<std::size_t>(faceCount)) /
                      static_cast<float>(frameCount);
  if (static_cast<double>(ratio) > maxAllowedEmptyFrames) {
    ctx["info"] = std::string("MANY_EMPTY_FRAMES");
    return;
  }
  // Nothing to follow: no frame, or no frame with a face.
  if (faceCount == 0) {
    ctx["info"] = std::string("FEW_FRAMES_WITH_FACE");
    return;
  }

  const std::size_t N = frames.size();
  for (int i = 0; i < kPoints; ++i) {
    std::vector<cv::Point2f> track(N);
    for (std::size_t k = 0; k < N; ++k) track[k] = frames[k].points[static_cast<std::size_t>(i)];
    for (std::size_t k = 0; k < N; ++k) {
      if (frames[k].hasFace) continue;
      std::int64_t prev = -1, next = -1;
      for (std::int64_t j = static_cast<std::int64_t>(k) - 1; j >= 0; --j)
        if (frames[static_cast<std::size_t>(j)].hasFace) {
          prev = j;
          break;
        }
      for (std::size_t j = k + 1; j < N; ++j)
        if (frames[j].hasFace) {
          next = static_cast<std::int64_t>(j);
          break;
        }
      const cv::Point2f* before = prev >= 0 ? &frames[static_cast<std::size_t>(prev)].points[static_cast<std::size_t>(i)] : nullptr;
      const cv::Point2f* after = next >= 0 ? &frames[static_cast<std::size_t>(next)].points[static_cast<std::size_t>(i)] : nullptr;
      // Gaps are filled linearly between the nearest face frames, so prev 2, next 5 and k 3 give
      // weights 2/3 and 1/3; at either end the single neighbour is copied.
      if (before && after) {
        const float span = static_cast<float>(next - prev);
        const float wb = static_cast<float>(next - static_cast<std::int64_t>(k)) / span;
        const float wa = static_cast<float>(static_cast<std::int64_t>(k) - prev) / span;
        track[k] = *before * wb + *after * wa;
      } else if (after) {
        track[k] = *after;
      } else if (before) {
        track[k] = *before;
      }
    }
    // Two passes, radius 12 then 7, smooth every track, and the smoothed points replace the
    // detected ones in all frames.
    track = pattern_signal::movingAverage(pattern_signal::movingAverage(track, 12), 7);
    for (std::size_t k = 0; k < N; ++k) frames[k].points[static_cast<std::size_t>(i)] = track[k];
  }

  std::vector<cv::Mat> aligned;
  aligned.reserve(N);
  for (Frame& frame : frames) {
    // The meter sees the smoothed points, in frame order.
    meter.update(frame.points);
    // The similarity is estimated from the template and this frame's points and warps the frame
    // into a 224 x 224 crop.
    const cv::Matx23f M = estimateSimilarityTransform(alignedLayout(), frame.points, 10);
    cv::Mat crop;
    warpFaceCrop(frame.image, crop, M, cv::Size(kSide, kSide));
    aligned.push_back(crop);
  }
  // Movement is judged only after every frame has been measured.
  if (meter.isStrongMovement()) {
    ctx["info"] = std::string("STRONG_FACE_MOVEMENT");
    return;
  }

  const cv::Mat median = pattern_signal::medianImage(aligned);
  Context meshRequest;
  nyx::data::cvMatToBsm(meshRequest["image"], median, false);
  fitter.process(meshRequest);
  // The mask comes from the first object the fitter writes for the median crop.
  const cv::Mat mask = projectFaceMask(median, meshRequest["objects"][0]["keypoints"]["points"]);

  std::vector<double> pattern;
  for (std::size_t i = 0; i < sizeOf(patternValues); ++i)
    pattern.push_back(patternValues[static_cast<std::int64_t>(i)].retype_as<double>());
  // Without "color_value" the three channels weigh equally; any given entries replace the first
  // weights.
  double weights[3] = {0.33, 0.33, 0.33};
  const std::size_t weightCount = sizeOf(colourValues);
  NYX_ASSERT_ANON_D(weightCount <= 3, 0x4e71a0c1, "color_value holds " << weightCount << " weights, at most 3");
  for (std::size_t i = 0; i < weightCount; ++i) weights[i] = colourValues[static_cast<std::int64_t>(i)].retype_as<double>();
  std::vector<std::int64_t> pts;
  for (std::size_t i = 0; i < sizeOf(stamps); ++i) pts.push_back(stamps[static_cast<std::int64_t>(i)].retype_as<std::int64_t>());

  // Stamps that do not match the sample count leave the samples as they are.
  std::vector<double> signal =
      pattern_signal::resampleByTimestamps(pattern_signal::colourSamples(aligned, mask, weights), pts);
  // Subtracting the smoothed trend keeps only the faster colour changes.
  const std::vector<double> trend = pattern_signal::movingAverage(pattern_signal::movingAverage(signal, 12), 7);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] -= trend[i];
  const double r = pattern_signal::spectralCorrelation(signal, pattern);
  // A negative correlation counts as 0, and value needs a confidence strictly above the threshold.
  const double confidence = r >= 0 ? r : 0.0;
  ctx["pattern_result"]["confidence"] = confidence;
  ctx["pattern_result"]["value"] = confidence > confidenceThreshold;
}

}  // namespace modules
}  // namespace nyx
