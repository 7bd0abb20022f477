// posix_spawn with explicit file actions and environment, and a poll loop that drains both pipes
// while the child runs. Descriptors are close-on-exec so that only descriptors 0 to 2 reach the
// child. QRC_TOOL_COMMAND and QRC_TOOL_PASS_ENV (see tool_process.h) are read here.
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace qrc::e2e {
namespace {

// Variables passed through from the test run: the search path, and the sanitizer settings of a
// sanitizer build (they change how a fault is reported, not what the tool does).
constexpr const char* kPassedThrough[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// Further variables named by the test run, comma-separated, for a launcher that needs them.
constexpr const char* kPassListVariable = "QRC_TOOL_PASS_ENV";
constexpr const char* kCommandVariable = "QRC_TOOL_COMMAND";

// The pieces of `text` between any of the `separators`, empty pieces dropped.
std::vector<std::string> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find_first_of(separators, at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool SetsVariable(const ToolOptions& options, const std::string& name) {
  for (const std::string& entry : options.env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

std::vector<std::string> ChildEnvironment(const ToolOptions& options) {
  std::vector<std::string> names(std::begin(kPassedThrough), std::end(kPassedThrough));
  if (const char* list = std::getenv(kPassListVariable)) {
    for (std::string& name : Split(list, ", \t")) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::vector<std::string> env;
  for (const std::string& name : names) {
    if (SetsVariable(options, name)) continue;
    if (const char* value = std::getenv(name.c_str())) env.push_back(name + "=" + value);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ToolProcess::~ToolProcess() { Kill(); }

bool ToolProcess::Start(const std::string& path, const ToolOptions& options, std::string& error) {
  return Start(std::vector<std::string>{path}, options, error);
}

bool ToolProcess::Start(const std::vector<std::string>& command, const ToolOptions& options,
                        std::string& error) {
  if (command.empty() || command.front().empty()) {
    error = "no command to start";
    return false;
  }
  const std::string& path = command.front();
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + std::strerror(errno);
    for (int& fd : out) CloseFd(fd);
    return false;
  }
  if (options.stdout_mode == StdoutMode::kClosedReader) CloseFd(out[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_closed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_mode == StdoutMode::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_strings = command;
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = ChildEnvironment(options);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  outcome_ = ToolOutcome{};
  // posix_spawnp behaves as posix_spawn for a path with a "/", and searches PATH otherwise.
  int rc = posix_spawnp(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    pid_ = -1;
    CloseFd(out[0]);
    CloseFd(err[0]);
    error = "posix_spawn " + path + ": " + std::strerror(rc);
    return false;
  }
  out_fd_ = options.stdout_mode == StdoutMode::kPipe ? out[0] : -1;
  if (out_fd_ < 0) CloseFd(out[0]);
  err_fd_ = err[0];
  return true;
}

void ToolProcess::Drain(int timeout_ms) {
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) {
    poll(nullptr, 0, timeout_ms);
    return;
  }
  if (poll(p, 2, timeout_ms) <= 0) return;
  int* fds[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&outcome_.out, &outcome_.err};
  for (int i = 0; i < 2; ++i) {
    if (p[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(*fds[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseFd(*fds[i]);
    }
  }
}

bool ToolProcess::Reap(bool block) {
  if (pid_ < 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r == pid_) {
    outcome_.exited = WIFEXITED(status);
    outcome_.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  pid_ = -1;
  return true;
}

bool ToolProcess::Wait(Clock::time_point deadline) {
  bool reaped = pid_ < 0;
  while (true) {
    if (!reaped) reaped = Reap(/*block=*/false);
    if (reaped && out_fd_ < 0 && err_fd_ < 0) {
      outcome_.ended = true;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    Drain(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 20)));
  }
}

void ToolProcess::Kill() {
  if (pid_ >= 0) {
    kill(pid_, SIGKILL);
    Reap(/*block=*/true);
  }
  // What the child wrote before it died is still in the pipes. Their write ends are gone unless a
  // process of the child's own still holds them; that one is not waited for.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) Drain(100);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

ToolOutcome RunTool(const std::string& path, const ToolOptions& options,
                    std::chrono::milliseconds limit, std::string& error) {
  return RunTool(std::vector<std::string>{path}, options, limit, error);
}

ToolOutcome RunTool(const std::vector<std::string>& command, const ToolOptions& options,
                    std::chrono::milliseconds limit, std::string& error) {
  ToolProcess tool;
  if (!tool.Start(command, options, error)) return {};
  if (!tool.Wait(Clock::now() + limit)) tool.Kill();
  return tool.outcome();
}

std::vector<std::string> ToolCommand(const std::string& built_path) {
  if (const char* command = std::getenv(kCommandVariable)) {
    std::vector<std::string> words = Split(command, " \t");
    if (!words.empty()) return words;
  }
  return {built_path};
}

}  // namespace qrc::e2e
