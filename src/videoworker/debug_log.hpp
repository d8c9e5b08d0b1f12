#pragma once
// The video worker engine's debug log: the switch, decided once at
// construction, and the blocks its operations write while it is on. A block
// is a head (ending " --[[\n  - - - time: "), the UTC time, one line per
// value and the tail "\n]]\n", assembled in memory and written to the log
// stream in one piece, then flushed.
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

namespace zorb {
namespace lumivex {
namespace korrinvideoworker {

// On when the key is set, else when OSPRANE_VIDEOWORKER_DEBUG_LOG_ENABLED
// holds exactly "1".
bool decideDebugLog(bool debug_log_enabled_key);

// "2026-Dec-13 23:40:01.000123": UTC, microseconds.
std::string debugTimeText(std::chrono::system_clock::time_point time);

class DebugBlock {
 public:
  explicit DebugBlock(const std::string& head,
                      std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

  // One line: a line break, the label (with its own blanks and colon), the
  // value; flags as 1 or 0, numbers in the default stream form.
  template <class V>
  DebugBlock& line(const std::string& label, const V& value) {
    _text << '\n' << label << value;
    return *this;
  }
  DebugBlock& line(const std::string& label, bool value) {
    _text << '\n' << label << (value ? 1 : 0);
    return *this;
  }

  // The tail, then one write and a flush.
  void write(std::ostream& log = std::clog);

 private:
  std::ostringstream _text;
};

}  // namespace korrinvideoworker
}  // namespace lumivex
}  // namespace zorb
