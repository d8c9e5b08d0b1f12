#pragma once
// Runs a built program, as a test of a command-line tool does.
#include <string>
#include <vector>

namespace lumivex_test {

struct ProgramRun {
  int status = -1;  // exit status; 128 + the signal when a signal ended it; -1 when it did not start
  std::string out;  // standard output
  std::string err;  // standard error
  long max_rss_kb = 0;  // the program's peak resident memory, in KiB
  long pid = -1;        // the program's process id, once started
};

// The words of a '|'-separated command prefix (the build's cross-compiling
// emulator and its arguments, as the test's CMake passes it); none for "".
std::vector<std::string> commandWords(const std::string& joined);

// Runs command[0] with the rest of `command` as arguments and waits for it.
// The environment is the test's own less the variables named in `unset`, plus
// `extra` ("NAME=value" items).
ProgramRun runProgram(const std::vector<std::string>& command, const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& unset = {});

}  // namespace lumivex_test
