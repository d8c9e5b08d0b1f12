#pragma once
// Head-rotation history of the tracked-face liveness estimator: up to 30
// frames of one face (yaw, pitch and every landmark), kept so that they cover
// the widest rotation seen. Once that rotation is wide enough, three affine
// shape fits (free depth, quadratic surface, flat) decide whether the
// landmarks move clearly like a three-dimensional shape.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace zorb {
namespace lumivex {

struct HistoryEntry {
  float yaw = 0;
  float pitch = 0;
  std::vector<cv::Point2d> points;
};

class LivenessHistory {
 public:
  static constexpr std::size_t kCapacity = 30;

  struct Verdict {
    enum Type : std::int32_t { NOT_ENOUGH_DATA = 0, FLAT = 1, VOLUMETRIC = 2 };
    std::int32_t frames = 0;
    float error1 = 0;
    float error2 = 0;
    float error3 = 0;
    std::int32_t type = NOT_ENOUGH_DATA;
  };

  LivenessHistory() = default;

  // Appends, replaces an entry or drops the frame. Fails with 0x25154806
  // (history unchanged) when no entry can be replaced.
  void addFrame(const std::vector<cv::Point2d>& points, float yaw, float pitch);

  // Runs the fits when the rotation is wide enough; otherwise the stored
  // verdict (all zero), or 0xeb20e162 once a verdict has been computed.
  Verdict estimateVerdict();

  const std::vector<HistoryEntry>& entries() const { return _entries; }
  const Verdict& lastVerdict() const { return _last_verdict; }

 private:
  struct AngleRange {
    float min_yaw = 1e9f;
    float max_yaw = -1e9f;
    float min_pitch = 1e9f;
    float max_pitch = -1e9f;
  };
  AngleRange angleRange() const;
  // The entry to replace by a frame at (yaw, pitch), or -1. With
  // `shared_extremes` an entry holding an extreme that another entry holds
  // too may be replaced.
  int replaceCandidate(const AngleRange& range, float yaw, float pitch, bool shared_extremes,
                       float& best_score) const;

  std::vector<HistoryEntry> _entries;

 protected:
  Verdict _last_verdict;
};

}  // namespace lumivex
}  // namespace zorb
