#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace lumivex_test {
namespace {

TEST(KorrinVideoWorkerMembers, PerStreamTablesStartAsDocumented) {
  auto engine = makeMembersOnlyEngine(engineTestSettings(3, "facetracker"));
  EXPECT_EQ(engine->conveyor_size, 4);
  EXPECT_EQ(engine->getStreamsCount(), 3);
  EXPECT_EQ(engine->min_frame_ids.size(), 3);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(engine->min_frame_ids[s], -1);
    EXPECT_EQ(engine->_tracking_block.max_track_ids[s], -1);
    EXPECT_EQ(engine->_tracking_block.next_frame_ids[s], 0);
    EXPECT_EQ(engine->_tracking_block.processing_enabled[s].load(), 1);
    EXPECT_EQ(engine->_tracking_block.tracker_reset_requests[s].load(), 0);
    EXPECT_EQ(engine->_age_gender_block.stream_enabled[s].load(), 1);
  }
  EXPECT_EQ(makeMembersOnlyEngine(engineTestSettings(1, "fdatracker"))->conveyor_size, 3);
}

TEST(KorrinVideoWorkerMembers, MatchingThreadStartsAndStopsAgain) {
  auto engine = makeMembersOnlyEngine(engineTestSettings());
  engine->startMatchingThread();
  engine->stopMatchingThread();
  engine->startMatchingThread();
  engine.reset();
}

}  // namespace
}  // namespace lumivex_test
