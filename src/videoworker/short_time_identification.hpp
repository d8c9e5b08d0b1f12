#pragma once
// Short-time identification of one stream: the queue of persons seen
// recently (oldest refresh first), outdated from its front, and lost tracks
// given the id of the closest person or made into new persons.
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "recognition/recognizer.hpp"
#include "videoworker/tracked_face.hpp"
#include "videoworker/video_worker.hpp"

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// The outdate time counted in whole milliseconds, in nanoseconds. A value
// that is not a number counts as 0; the count of milliseconds is bounded so
// that the nanoseconds fit 64 bits.
std::int64_t stiOutdateNanoseconds(float outdate_seconds);

// Outdates persons from the front of the queue and returns their ids in the
// order found. A person whose last refresh is no older than the outdate time
// stops the walk. Without legacy, a person whose template is closer than the
// threshold to the best template of a face in tracking with a best sample is
// refreshed and moved to the back instead. Each person is examined at most
// once per call. The caller holds the stream's tracked_faces_mutex.
std::vector<std::int32_t> outdateStiPersons(std::deque<StiPerson>& persons,
                                            const std::list<std::shared_ptr<TrackedFace>>& faces, std::int64_t now,
                                            std::int64_t outdate_ns, float distance_threshold, bool legacy,
                                            Recognizer::DistanceFunction dist);

// For each lost track with a best template, in order: the closest person of
// the queue (first of equal distances) when closer than the threshold is
// refreshed in place and, when the track's template is of higher quality,
// takes it; otherwise a new person with the track's id joins the back. The
// record gets the person's id. Records without a best template are left.
void identifyLostTracks(std::deque<StiPerson>& persons,
                        std::vector<VideoWorker::TrackingCallbackLostSampleData>& lost, std::int64_t now,
                        float distance_threshold, Recognizer::DistanceFunction dist);

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
