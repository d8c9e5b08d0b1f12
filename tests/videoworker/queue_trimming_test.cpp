/*
 * Tests the two trimming helpers: trimmedQueueSize gives how many items an overfull queue keeps,
 * and markKeptItems marks which items stay when each stream's newest frames are taken in turn.
 */
#include "videoworker/queue_trimming.hpp"

#include <gtest/gtest.h>

namespace {

using zorb::lumivex::korrinvideoworker::markKeptItems;
using zorb::lumivex::korrinvideoworker::trimmedQueueSize;

TEST(QueueTrimming, KeptCount) {
  EXPECT_EQ(trimmedQueueSize(1), 1u);
  EXPECT_EQ(trimmedQueueSize(4), 3u);
  EXPECT_EQ(trimmedQueueSize(10), 9u);
  EXPECT_EQ(trimmedQueueSize(100), 90u);
}

TEST(QueueTrimming, NewestOfEveryStreamInTurn) {
  // Stream 0: frames 0..7 at positions 0..7; stream 1: frames 0..3 after them.
  std::vector<std::int32_t> streams, frames;
  for (int f = 0; f < 8; ++f) streams.push_back(0), frames.push_back(f);
  for (int f = 0; f < 4; ++f) streams.push_back(1), frames.push_back(f);
  // Keeping 9 of 12 alternates stream 0 frames 7, 6, 5, 4, 3 with stream 1 frames 3 to 0, so only
  // stream 0's frames 0 to 2 go.
  const std::vector<bool> kept = markKeptItems(streams, frames, 2, 9);
  const std::vector<bool> want = {false, false, false, true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(kept, want);
}

TEST(QueueTrimming, EqualFramesKeepTheLaterPositionAndForeignStreamsGo) {
  const std::vector<bool> kept = markKeptItems({0, 0, 5, -1, 0}, {3, 3, 9, 9, 1}, 2, 2);
  EXPECT_EQ(kept, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(markKeptItems({0, 0}, {3, 3}, 2, 1), (std::vector<bool>{false, true}));
}

}  // namespace
