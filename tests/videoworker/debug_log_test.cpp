/*
 * Tests the video worker's debug-log helpers: the on/off decision made from a key flag and an
 * environment variable, the text form of a time point, and a block that collects lines and writes
 * them all at once.
 */
#include "videoworker/debug_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace zorb::lumivex::korrinvideoworker;

namespace {

// Returns the time point that many seconds plus microseconds after the epoch; at(0, 5) lies 5 µs
// past it.
std::chrono::system_clock::time_point at(long long seconds, long long micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(seconds * 1000000 + micros));
}

}  // namespace

// Only the exact value "1" turns logging on by itself; "11", "true", "0", an empty value and an
// unset variable do not, and a true key gives on even with "0" or no variable.
TEST(VideoWorkerDebugLogTest, SwitchFromKeyAndVariable) {
  struct Case {
    const char* variable;  // null: unset
    bool key, on;
  } cases[] = {{"1", false, true},    {"11", false, false}, {"true", false, false},
               {"0", false, false},   {nullptr, false, false}, {"", false, false},
               {"0", true, true},     {nullptr, true, true}};
  for (const Case& c : cases) {
    if (c.variable)
      setenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED", c.variable, 1);
    else
      unsetenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
    EXPECT_EQ(decideDebugLog(c.key), c.on) << (c.variable ? c.variable : "(unset)") << " " << c.key;
  }
  unsetenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
}

TEST(VideoWorkerDebugLogTest, TimeText) {
  struct Case {
    long long seconds, micros;
    const char* text;
  } cases[] = {
      {0, 0, "1970-Jan-01 00:00:00.000000"},
      {1797204001, 123, "2026-Dec-13 23:20:01.000123"},
      {951782400, 999999, "2000-Feb-29 00:00:00.999999"},
  };
  for (const Case& c : cases) EXPECT_EQ(debugTimeText(at(c.seconds, c.micros)), c.text);
}

// Nothing reaches the stream until write. The bool prints as 1 and 1234567.0f as 1.23457e+06, and
// the block ends with ]].
TEST(VideoWorkerDebugLogTest, BlockIsOneWriteInItsForm) {
  std::ostringstream log;
  DebugBlock block("\n VideoWorker::resetStream begin --[[\n  - - - time: ", at(0, 5));
  block.line("\n stream_id    : ", 3).line(" flag: ", true).line(" q: ", 1234567.0f).line(" t: ", std::string("x"));
  EXPECT_EQ(log.str(), "");  // nothing before the write
  block.write(log);
  EXPECT_EQ(log.str(),
            "\n VideoWorker::resetStream begin --[[\n  - - - time: 1970-Jan-01 00:00:00.000005"
            "\n\n stream_id    : 3\n flag: 1\n q: 1.23457e+06\n t: x\n]]\n");
}
