/*
 * Keeps the short-time identification queue of one stream. stiOutdateNanoseconds converts the
 * outdate setting. outdateStiPersons walks the queue from its front and drops or refreshes
 * persons. identifyLostTracks gives each lost track the id of a matching person, or appends a new
 * person. Refreshed persons in outdateStiPersons go to the back, while identifyLostTracks
 * refreshes in place.
 */
#include "videoworker/short_time_identification.hpp"

#include <cmath>

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

std::int64_t stiOutdateNanoseconds(float outdate_seconds) {
  // Truncation keeps whole milliseconds: 1.2345 s gives 1234 ms, which becomes 1234000000 ns.
  const double ms = std::trunc(static_cast<double>(outdate_seconds) * 1000.0);
  // NaN has to be caught here, because both bound comparisons are false for NaN and it would
  // otherwise reach the integer cast.
  if (std::isnan(ms)) return 0;
  // 9e12 ms is about 285 years: far beyond any stream, inside 64 bits in ns.
  constexpr double kBound = 9e12;
  const double bounded = ms > kBound ? kBound : (ms < -kBound ? -kBound : ms);
  return static_cast<std::int64_t>(bounded) * 1000000;
}

std::vector<std::int32_t> outdateStiPersons(std::deque<StiPerson>& persons,
                                            const std::list<std::shared_ptr<TrackedFace>>& faces, std::int64_t now,
                                            std::int64_t outdate_ns, float distance_threshold, bool legacy,
                                            Recognizer::DistanceFunction dist) {
  std::vector<std::int32_t> outdated;
  // left counts down from the starting size, so persons pushed to the back during this call are
  // not examined again.
  for (std::size_t left = persons.size(); left > 0 && !persons.empty(); --left) {
    StiPerson& p = persons.front();
    // A fresh front person ends the walk, so the persons behind it are not examined in this call.
    if (outdate_ns >= now - p.last_seen) break;
    if (!legacy) {
      // With no eligible face, m stays at 1e9, so the refresh test fails for any threshold up to
      // 1e9 and the person is outdated.
      float m = 1e9f;
      for (const std::shared_ptr<TrackedFace>& face : faces) {
        if (!face->in_tracking || !face->best_quality_init || !face->best_template) continue;
        const float d = static_cast<float>(dist(p.template_.get(), face->best_template.get()));
        if (d < m) m = d;
      }
      if (distance_threshold > m) {
        // The person is moved out before pop_front, because pop_front destroys the front element.
        StiPerson seen = std::move(p);
        seen.last_seen = now;
        persons.pop_front();
        persons.push_back(std::move(seen));
        continue;
      }
    }
    outdated.push_back(p.person_id);
    persons.pop_front();
  }
  return outdated;
}

void identifyLostTracks(std::deque<StiPerson>& persons,
                        std::vector<VideoWorker::TrackingCallbackLostSampleData>& lost, std::int64_t now,
                        float distance_threshold, Recognizer::DistanceFunction dist) {
  for (VideoWorker::TrackingCallbackLostSampleData& record : lost) {
    if (!record.best_template) continue;
    StiPerson* closest = nullptr;
    float closest_distance = 0;
    for (StiPerson& p : persons) {
      const float d = static_cast<float>(dist(record.best_template.get(), p.template_.get()));
      // A NaN distance is skipped so that it can never become the first closest candidate.
      if (std::isnan(d)) continue;
      // Strict less-than keeps the first of several equal distances.
      if (!closest || d < closest_distance) {
        closest = &p;
        closest_distance = d;
      }
    }
    if (closest && distance_threshold > closest_distance) {
      closest->last_seen = now;
      // Only a strictly higher quality replaces the stored template; equal quality keeps it.
      if (closest->quality < record.best_template_quality) {
        closest->template_ = record.best_template;
        closest->quality = record.best_template_quality;
      }
      record.sti_person_id = closest->person_id;
    } else {
      StiPerson person;
      // The new person is keyed by the lost track's id, so the record gets its own track id.
      person.person_id = record.track_id;
      person.last_seen = now;
      person.quality = record.best_template_quality;
      person.template_ = record.best_template;
      persons.push_back(std::move(person));
      record.sti_person_id = record.track_id;
    }
    record.sti_person_id_set = true;
  }
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
