// POSIX only: a time bound on work that cannot be abandoned on the calling thread (the system
// resolver), without a second thread. Should the deadline pass first, SIGALRM's handler writes the
// prepared line and ends the process; it calls write() and _exit() only, which are safe in a
// handler whatever the interrupted work holds (locks, half-made allocations).
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace qrc::platform {

// Runs `work` on the calling thread. If `deadline` (steady clock) passes before it returns,
// `line` and one line feed go to standard output (as WriteOutputLine writes them) and the process
// ends with status 0; `work` never returns then. SIGALRM is unblocked on this thread while `work`
// runs; afterwards the timer is off and SIGALRM's handler and this thread's signal mask are what
// they were.
void RunWithExitAtDeadline(std::chrono::steady_clock::time_point deadline, std::string_view line,
                           const std::function<void()>& work);

}  // namespace qrc::platform
