/*
 * Reads and writes the ESR model file as a flat run of raw 4-byte ints and floats in host byte
 * order: the six counts and the reference size, the mean shape, the landmark zones and zone
 * weights, then for each stage its pool, fern zones, fern tests and fern outputs, and finally the
 * pose points and trailing values. Load uses Reader to check each count's sign, each index's range
 * and whether the bytes left can hold what the counts imply before anything is sized. It builds
 * into a local EsrData and moves it into *this only on full success, so a failed Load leaves the
 * object unchanged. Save checks every table's size against the counts before writing in the same
 * order; the pose model's fourth column is not written, and Load restores it as 1. Both functions
 * catch every std::exception, print it and return 1.
 */
#include "fitters/esr_data.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace nyx {
namespace fitter {

namespace {

// Largest crop side (1.6 * S) a model may ask for.
constexpr int kMaxCropSide = 4096;

// Saturates at INT64_MAX on overflow, so the byte check that follows fails instead of wrapping;
// __builtin_mul_overflow is a GCC and Clang builtin.
std::int64_t mulSat(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// Like mulSat: the sum saturates at INT64_MAX, so a byte total that would overflow still exceeds
// what is left in the file.
std::int64_t addSat(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

// The thrown runtime_error is caught by Load's handler, which prints it and returns 1.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("invalid model: " + what); }

// Reads 4-byte values and keeps count of the bytes the file still holds.
class Reader {
 public:
  // Measures the file size by seeking to the end and back, so _left starts as the whole file
  // length; Load enables stream exceptions first, so a failed seek throws.
  explicit Reader(std::ifstream& in) : _in(in) {
    _in.seekg(0, std::ios::end);
    _left = static_cast<std::int64_t>(_in.tellg());
    _in.seekg(0, std::ios::beg);
  }
  // A read past the end sets failbit, which throws because Load enabled exceptions on the stream.
  std::int32_t i32() {
    std::int32_t v = 0;
    read(&v);
    return v;
  }
  float f32() {
    float v = 0.f;
    read(&v);
    return v;
  }
  // A count that decides an allocation: non-negative, and its records of
  // `bytes_each` bytes must fit in what is left.
  std::int32_t count(const char* name, std::int64_t bytes_each) {
    // With bytes_each 0 only the sign is checked, because mulSat(n, 0) is 0. For example, a pool
    // size of 100 at 16 bytes each needs 1600 bytes left.
    const std::int32_t n = i32();
    if (n < 0) refuse(std::string(name) + " is negative");
    need(mulSat(n, bytes_each), name);
    return n;
  }
  // _left shrinks with every read, so the check is against what follows the current position, not
  // the whole file.
  void need(std::int64_t bytes, const char* what) {
    if (bytes > _left) refuse(std::string(what) + " needs more bytes than the file holds");
  }
  // Accepts 0 to limit - 1; with limit 0 every value is refused, for example any landmark zone
  // when zone_count is 0 and N > 0.
  std::int32_t index(const char* name, std::int32_t limit) {
    const std::int32_t v = i32();
    if (v < 0 || v >= limit) refuse(std::string(name) + " " + std::to_string(v) + " outside 0.." + std::to_string(limit - 1));
    return v;
  }

 private:
  // Copies raw host-order bytes and counts them off _left even if the read fails; a failed read
  // throws anyway.
  template <class T>
  void read(T* v) {
    _in.read(reinterpret_cast<char*>(v), sizeof(T));
    _left -= static_cast<std::int64_t>(sizeof(T));
  }
  std::ifstream& _in;
  std::int64_t _left = 0;
};

template <class T>
void put(std::ofstream& out, T v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Continuity is required because Save walks ptr<float>() over all rows values as one block.
bool floatColumn(const cv::Mat& m, std::int64_t rows) {
  return m.type() == CV_32FC1 && m.cols == 1 && m.rows == rows && m.isContinuous();
}

}  // namespace

int EsrData::Load(const std::string& esr_database) {
  try {
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(esr_database, std::ios::binary);
    Reader r(in);
    EsrData m;
    // These counts are checked only for sign here; the bytes they imply are checked together at
    // the length check below.
    m.stage_count = r.count("stage count", 0);
    m.group_count = r.count("group count", 0);
    m.ferns_per_group = r.count("ferns per group", 0);
    m.fern_depth = r.count("fern depth", 0);
    m.landmark_count = r.count("landmark count", 0);
    m.zone_count = r.count("zone count", 0);
    m.reference_size = r.f32();
    const std::int64_t T = m.stage_count, N = m.landmark_count, C = m.zone_count;
    // Keeps 1 << F inside a positive int32, which also bounds the bit the fitter sets for each
    // test.
    if (m.fern_depth >= 31) refuse("fern depth must be below 31");
    // 3N sizes int-indexed Mats, so it must fit in int32.
    if (N > std::numeric_limits<std::int32_t>::max() / 3) refuse("landmark count too large");
    // The negated test also refuses NaN; S = 100, for example, gives a side of 160, which is
    // accepted.
    const float side = 1.6f * m.reference_size;
    if (!(std::isfinite(m.reference_size) && side >= 1.f && side < static_cast<float>(kMaxCropSide + 1)))
      refuse("reference size must give a crop side of 1 to " + std::to_string(kMaxCropSide));
    const std::int64_t KL = mulSat(m.group_count, m.ferns_per_group);
    const std::int64_t bins = std::int64_t{1} << m.fern_depth;
    // Everything but the pools and the pose points, before anything is
    // sized; every fern output matrix counts as at least one byte.
    const std::int64_t per_fern = addSat(4 + 12 * static_cast<std::int64_t>(m.fern_depth),
                                         mulSat(bins, std::max<std::int64_t>(12 * N, 1)));
    // The extra 4 bytes per stage hold that stage's pool size count.
    const std::int64_t per_stage = addSat(4, mulSat(KL, per_fern));
    // 16N covers the 3N mean floats and the N landmark zones, 4C the zone weights, and 8 the pose
    // point and trailing counts. A short file that claims large counts is refused here, before any
    // memory is reserved.
    r.need(addSat(addSat(16 * N + 4 * C, mulSat(T, per_stage)), 8), "the model");

    m.mean_shape = cv::Mat::zeros(static_cast<int>(3 * N), 1, CV_32F);
    m.landmark_zones.resize(static_cast<std::size_t>(N));
    m.zone_weights.resize(static_cast<std::size_t>(C));
    m.pool_sizes.resize(static_cast<std::size_t>(T));
    m.pools.resize(static_cast<std::size_t>(T));
    // Sized stage by stage: with no stage the fern counts size nothing (the
    // length check above only bounds them through the stages).
    m.fern_tests.resize(static_cast<std::size_t>(T));
    for (auto& stage : m.fern_tests) {
      stage.resize(static_cast<std::size_t>(KL));
      for (auto& fern : stage) fern.resize(static_cast<std::size_t>(m.fern_depth));
    }
    m.fern_zones.resize(static_cast<std::size_t>(T));
    for (auto& stage : m.fern_zones) stage.resize(static_cast<std::size_t>(KL));
    m.fern_outputs.resize(static_cast<std::size_t>(T));
    for (auto& stage : m.fern_outputs) {
      stage.resize(static_cast<std::size_t>(KL));
      for (auto& fern : stage) {
        fern.resize(static_cast<std::size_t>(bins));
        // Every bin's output matrix is allocated now and filled in file order below.
        for (cv::Mat& out : fern) out.create(static_cast<int>(3 * N), 1, CV_32F);
      }
    }

    float* mean = m.mean_shape.ptr<float>();
    for (std::int64_t i = 0; i < 3 * N; ++i) mean[i] = r.f32();
    // A zone must index zone_weights, which the fitter reads through it.
    for (std::int32_t& zone : m.landmark_zones) zone = r.index("landmark zone", m.zone_count);
    for (float& w : m.zone_weights) w = r.f32();
    for (std::int64_t t = 0; t < T; ++t) {
      const std::size_t st = static_cast<std::size_t>(t);
      // Each pool point is 16 bytes: two landmark indexes and two floats.
      const std::int32_t P = r.count("pool size", 16);
      m.pool_sizes[st] = P;
      m.pools[st].resize(static_cast<std::size_t>(P));
      for (EsrPoolPoint& p : m.pools[st]) {
        p.landmark_a = r.index("pool landmark", m.landmark_count);
        p.landmark_b = r.index("pool landmark", m.landmark_count);
        p.alpha = r.f32();
        p.beta = r.f32();
      }
      for (std::int32_t& zone : m.fern_zones[st]) zone = r.index("fern zone", m.zone_count);
      for (std::int64_t f = 0; f < KL; ++f) {
        const std::size_t sf = static_cast<std::size_t>(f);
        for (EsrFernTest& test : m.fern_tests[st][sf]) {
          // Test indexes are bounded by this stage's own pool size P, since each stage reads its
          // own pool.
          test.pool_index1 = r.index("test pool index", P);
          test.pool_index2 = r.index("test pool index", P);
          // Thresholds are read without any range check.
          test.threshold = r.i32();
        }
        for (cv::Mat& out : m.fern_outputs[st][sf]) {
          float* v = out.ptr<float>();
          for (std::int64_t i = 0; i < 3 * N; ++i) v[i] = r.f32();
        }
      }
    }
    // Each pose point is 16 bytes: its landmark index and three coordinates.
    m.pose_point_count = r.count("pose point count", 16);
    m.pose_landmarks.resize(static_cast<std::size_t>(m.pose_point_count));
    for (std::int32_t& landmark : m.pose_landmarks) landmark = r.index("pose landmark", m.landmark_count);
    // With M = 0 this gives an empty 0 x 4 matrix, and the fitter then skips pose estimation.
    m.pose_model.create(m.pose_point_count, 4, CV_32F);
    for (int i = 0; i < m.pose_point_count; ++i) {
      float* row = m.pose_model.ptr<float>(i);
      row[0] = r.f32();
      row[1] = r.f32();
      row[2] = r.f32();
      // The homogeneous 1 is not stored in the file; it is added here.
      row[3] = 1.0f;
    }
    const std::int32_t trailing_count = r.count("trailing count", 4);
    m.trailing.resize(static_cast<std::size_t>(trailing_count));
    for (std::int32_t& v : m.trailing) v = r.i32();
    in.close();
    *this = std::move(m);
    return 0;
  } catch (const std::exception& e) {
    std::cout << "IO Exception: " << e.what() << std::endl;
    return 1;
  }
}

int EsrData::Save(const std::string& esr_database) const {
  try {
    const std::int64_t N = landmark_count;
    const std::size_t T = static_cast<std::size_t>(stage_count);
    const std::size_t KL = static_cast<std::size_t>(group_count) * static_cast<std::size_t>(ferns_per_group);
    // A depth outside 0 to 30 yields 0 bins, which makes the consistency check fail.
    const std::size_t bins = fern_depth >= 0 && fern_depth < 31 ? std::size_t{1} << fern_depth : 0;
    // The pose model's column count is checked only when it has rows, because an empty Mat may
    // have any width.
    bool consistent = stage_count >= 0 && group_count >= 0 && ferns_per_group >= 0 && landmark_count >= 0 &&
                      zone_count >= 0 && bins > 0 && floatColumn(mean_shape, 3 * N) &&
                      landmark_zones.size() == static_cast<std::size_t>(N) &&
                      zone_weights.size() == static_cast<std::size_t>(zone_count) && pools.size() == T &&
                      fern_tests.size() == T && fern_zones.size() == T && fern_outputs.size() == T &&
                      pose_point_count >= 0 && pose_landmarks.size() == static_cast<std::size_t>(pose_point_count) &&
                      pose_model.type() == CV_32FC1 && pose_model.rows == pose_point_count &&
                      (pose_point_count == 0 || pose_model.cols == 4);
    // Stops at the first stage or fern whose table sizes disagree with the counts.
    for (std::size_t t = 0; consistent && t < T; ++t) {
      consistent = fern_tests[t].size() == KL && fern_zones[t].size() == KL && fern_outputs[t].size() == KL;
      for (std::size_t f = 0; consistent && f < KL; ++f) {
        consistent = fern_tests[t][f].size() == static_cast<std::size_t>(fern_depth) && fern_outputs[t][f].size() == bins;
        for (const cv::Mat& out : fern_outputs[t][f]) consistent = consistent && floatColumn(out, 3 * N);
      }
    }
    // No stream has been opened yet, so a refused model leaves any existing file untouched.
    if (!consistent) throw std::runtime_error("the model's tables do not match its counts");

    std::ofstream out;
    out.exceptions(std::ios::failbit | std::ios::badbit);
    // trunc replaces the old contents; a failure partway through leaves a partial file.
    out.open(esr_database, std::ios::binary | std::ios::trunc);
    for (std::int32_t v : {stage_count, group_count, ferns_per_group, fern_depth, landmark_count, zone_count})
      put(out, v);
    put(out, reference_size);
    const float* mean = mean_shape.ptr<float>();
    for (std::int64_t i = 0; i < 3 * N; ++i) put(out, mean[i]);
    for (std::int32_t zone : landmark_zones) put(out, zone);
    for (float w : zone_weights) put(out, w);
    for (std::size_t t = 0; t < T; ++t) {
      // The pool size is written from the pool vector itself, not from pool_sizes.
      put(out, static_cast<std::int32_t>(pools[t].size()));
      for (const EsrPoolPoint& p : pools[t]) {
        put(out, p.landmark_a);
        put(out, p.landmark_b);
        put(out, p.alpha);
        put(out, p.beta);
      }
      for (std::int32_t zone : fern_zones[t]) put(out, zone);
      for (std::size_t f = 0; f < KL; ++f) {
        for (const EsrFernTest& test : fern_tests[t][f]) {
          put(out, test.pool_index1);
          put(out, test.pool_index2);
          put(out, test.threshold);
        }
        for (const cv::Mat& o : fern_outputs[t][f]) {
          const float* v = o.ptr<float>();
          for (std::int64_t i = 0; i < 3 * N; ++i) put(out, v[i]);
        }
      }
    }
    // The count is written before the landmarks and the X, Y and Z rows, matching the order Load
    // reads them in.
    put(out, pose_point_count);
    for (std::int32_t landmark : pose_landmarks) put(out, landmark);
    for (int i = 0; i < pose_point_count; ++i) {
      const float* row = pose_model.ptr<float>(i);
      put(out, row[0]);
      put(out, row[1]);
      put(out, row[2]);
    }
    // The trailing values are written last, after their count, as Load expects.
    put(out, static_cast<std::int32_t>(trailing.size()));
    for (std::int32_t v : trailing) put(out, v);
    out.close();
    return 0;
  } catch (const std::exception& e) {
    std::cout << "IO Exception: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace fitter
}  // namespace nyx
