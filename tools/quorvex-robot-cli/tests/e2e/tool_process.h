// Runs the tool under test as a child process: explicit arguments and environment, standard
// output and standard error captured apart, every wait bounded by a deadline. The child is killed
// and reaped by its pid when the test is done with it; nothing here interprets what it printed.
//
// Two variables of the test process's own environment change how the tool is started, so that the
// same suite can run it under a launcher (an emulator, a memory checker):
//   QRC_TOOL_COMMAND   when set and not blank, the command that starts the tool, in place of the
//                      built binary: words separated by blanks or tabs, no quoting, e.g.
//                      "valgrind --log-file=/tmp/qrc.%p --error-exitcode=99 /path/QuorvexRobotCli".
//                      The first word is looked up in PATH when it holds no "/". The tool's
//                      arguments follow the last word.
//   QRC_TOOL_PASS_ENV  names of variables, separated by commas, that are passed from the test
//                      process to every child beside PATH (and the sanitizer settings), e.g.
//                      "WINEPREFIX,WINEDEBUG,HOME". Unset names are skipped; a name that the case
//                      sets itself (ToolOptions::env) keeps the case's value.
// Unset, the tool is the built binary and its environment is PATH and what the case gives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "loopback.h"

namespace qrc::e2e {

enum class StdoutMode {
  kPipe,          // captured
  kClosedReader,  // a pipe whose read end is already closed: every write fails
  kClosed,        // descriptor 1 not open at all
};

struct ToolOptions {
  std::vector<std::string> args{};  // after the program's name
  // Added to the child's environment, "NAME=value" each. The environment is otherwise PATH
  // alone (plus the sanitizer settings of the test run and QRC_TOOL_PASS_ENV), so proxy settings
  // from outside never reach the tool.
  std::vector<std::string> env{};
  StdoutMode stdout_mode = StdoutMode::kPipe;
  bool stdin_closed = false;  // descriptor 0 not open at all, else /dev/null
};

struct ToolOutcome {
  bool ended = false;    // ended by itself before the deadline
  bool exited = false;   // ended by exit, not by a signal
  int exit_status = -1;  // when `exited`
  int signal = 0;        // when it died of a signal (SIGKILL when we killed it)
  std::string out;       // standard output, when captured
  std::string err;       // standard error
};

class ToolProcess {
 public:
  ToolProcess() = default;
  ~ToolProcess();  // kills and reaps the child if it still runs
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Starts `path` with `options`. Signal dispositions and mask are reset to the defaults in the
  // child, so that a SIGPIPE ignored by the test process does not hide one the tool would die of.
  bool Start(const std::string& path, const ToolOptions& options, std::string& error);
  // As above for a command: its first word is the program (looked up in PATH when it holds no
  // "/"), the other words come before `options.args`.
  bool Start(const std::vector<std::string>& command, const ToolOptions& options,
             std::string& error);

  // Collects output until the child has ended and both pipes are at their end, or `deadline`.
  // True when it ended by itself.
  bool Wait(Clock::time_point deadline);

  // SIGKILL by pid, then reaps. Does nothing once the child has been reaped.
  void Kill();

  const ToolOutcome& outcome() const { return outcome_; }

 private:
  void Drain(int timeout_ms);
  bool Reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ToolOutcome outcome_;
};

// Starts the tool, waits at most `limit`, kills it when it is still running then. The outcome
// tells by `ended` whether it finished in time.
ToolOutcome RunTool(const std::string& path, const ToolOptions& options,
                    std::chrono::milliseconds limit, std::string& error);
ToolOutcome RunTool(const std::vector<std::string>& command, const ToolOptions& options,
                    std::chrono::milliseconds limit, std::string& error);

// The command that starts the tool under test: the words of QRC_TOOL_COMMAND when it is set and not
// blank, else `built_path` alone.
std::vector<std::string> ToolCommand(const std::string& built_path);

}  // namespace qrc::e2e
