/*
 * Decides whether the debug log is on, formats times as UTC text with microseconds, and assembles
 * a DebugBlock's text in memory. A block's head and time are written at construction, the line
 * calls append to the same stream, and write adds the tail and sends everything in one call
 * followed by a flush.
 */
#include "videoworker/debug_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// The key takes precedence, and the environment is read only when the key is false. Any value
// other than exactly "1" (for example "true" or "1 ") leaves the log off.
bool decideDebugLog(bool debug_log_enabled_key) {
  if (debug_log_enabled_key) return true;
  const char* value = std::getenv("OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string debugTimeText(std::chrono::system_clock::time_point time) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  long long seconds = since_epoch.count() / 1000000;
  long long micros = since_epoch.count() % 1000000;
  // Division truncates toward zero, so times before the epoch need a borrow. For example, -1 µs
  // gives seconds 0 and micros -1, which become -1 and 999999. That prints 23:59:59.999999 and
  // keeps the fraction within 0..999999.
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  // tm_mon % 12 keeps the month index inside kMonths.
  std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d.%06lld", utc.tm_year + 1900, kMonths[utc.tm_mon % 12],
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  return text;
}

DebugBlock::DebugBlock(const std::string& head, std::chrono::system_clock::time_point time) {
  _text << head << debugTimeText(time);
}

void DebugBlock::write(std::ostream& log) {
  // The tail is appended to the stored text, so a second write call would emit the whole block
  // again with a second tail.
  _text << "\n]]\n";
  const std::string block = _text.str();
  log.write(block.data(), static_cast<std::streamsize>(block.size()));
  log.flush();
}

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
