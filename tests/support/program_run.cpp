/*
 * Runs a program as a child process through posix_spawn and waits for it. Its standard output and
 * error are sent to files in a fresh temporary folder and read back once it ends. Its exit status,
 * peak memory and pid are collected into a ProgramRun. commandWords splits a '|'-joined prefix
 * into the words that are put in front of the command.
 */
#include "support/program_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/test_paths.hpp"

namespace lumivex_test {

namespace {

// A file that cannot be opened yields an empty string, because the stream then gives no
// characters.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// For example, "emu|-L|/sys" gives {"emu", "-L", "/sys"} and "a||b" gives {"a", "", "b"}. A
// trailing '|' adds no empty word, because the loop stops once start reaches the size.
std::vector<std::string> commandWords(const std::string& joined) {
  std::vector<std::string> words;
  for (std::size_t start = 0; start < joined.size();) {
    std::size_t end = joined.find('|', start);
    if (end == std::string::npos) end = joined.size();
    words.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

ProgramRun runProgram(const std::vector<std::string>& command, const std::vector<std::string>& extra,
                      const std::vector<std::string>& unset) {
  ProgramRun run;
  // With no command, the run keeps status -1 and pid -1.
  if (command.empty()) return run;
  // Standard output and error go to files, so neither can fill a pipe
  // nobody reads while the other is being read.
  const std::string dir = makeTempDir();
  const std::string out_path = dir + "/out", err_path = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // The words are copied so that argv can hold the non-const char* that posix_spawn takes.
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_words;
  for (char** e = environ; *e; ++e) {
    const std::string item = *e;
    bool dropped = false;
    // The prefix match includes '=', so unsetting "PATH" drops "PATH=..." but keeps "PATHX=...".
    for (const std::string& name : unset) dropped = dropped || item.rfind(name + "=", 0) == 0;
    if (!dropped) env_words.push_back(item);
  }
  // The extra items are appended rather than merged, so a name that is already set appears twice.
  env_words.insert(env_words.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so command[0] must be a path to the program.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // If the spawn fails, the status stays -1 and the output fields stay empty.
  if (spawned != 0) return run;
  run.pid = pid;
  int status = 0;
  struct rusage usage {};
  // If the wait fails, pid is set but the status stays -1.
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.max_rss_kb = usage.ru_maxrss;
  // A program ended by SIGKILL (signal 9) reports 137. An ending that is neither an exit nor a
  // signal gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  run.out = readText(out_path);
  run.err = readText(err_path);
  return run;
}

}  // namespace lumivex_test
