/*
 * Records, through ptrace, each window size that a child process sets on a terminal. The
 * constructor seizes the process and interrupts it, so it waits stopped until collect() runs.
 * collect() resumes the process one system call at a time and, at the entry of each TIOCSWINSZ
 * ioctl, copies the winsize out of its memory. detach() stops the process again if it is running
 * and then releases it. stopped_ records whether the process sits in a stop this trace has not
 * resumed, and both collect() and detach() depend on it.
 */
#include "support/window_size_trace.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <thread>

#include "support/deadline.h"

namespace pevra {

WindowSizeTrace::WindowSizeTrace(pid_t process) : process_(process) {
  // TRACESYSGOOD marks system-call stops as SIGTRAP | 0x80, which keeps them apart from real
  // SIGTRAPs.
  if (::ptrace(PTRACE_SEIZE, process_, nullptr,
               reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACESYSGOOD))) != 0)
    return;
  // attached_ is set only after the seize succeeded; without it collect() returns nothing and
  // detach() does nothing.
  attached_ = true;
  // Stopped now, so that nothing the test sends is served before collect() watches.
  int status = 0;
  ::ptrace(PTRACE_INTERRUPT, process_, nullptr, nullptr);
  stopped_ = nextStop(status, 5000);
}

WindowSizeTrace::~WindowSizeTrace() {
  detach();
}

bool WindowSizeTrace::nextStop(int& status, int milliseconds) {
  const bool stopped = eventually(
      [&] {
        const pid_t result = ::waitpid(process_, &status, WNOHANG | __WALL);
        // A waitpid error also ends the wait, so a process that is gone does not hold the loop
        // until the deadline.
        return result == process_ || result < 0;
      },
      milliseconds);
  return stopped && WIFSTOPPED(status);
}

std::vector<SessionWire::Size> WindowSizeTrace::collect(std::size_t count, int milliseconds) {
  std::vector<SessionWire::Size> sizes;
  if (!attached_) return sizes;
  const Deadline deadline(milliseconds);
  int signal = 0;
  while (sizes.size() < count && !deadline.passed()) {
    if (stopped_) {
      ::ptrace(PTRACE_SYSCALL, process_, nullptr,
               reinterpret_cast<void*>(static_cast<long>(signal)));
      stopped_ = false;
      signal = 0;
    }
    int status = 0;
    if (!nextStop(status, deadline.left())) break;
    stopped_ = true;
    const int stop = WSTOPSIG(status);
    if (stop != (SIGTRAP | 0x80)) {
      // A signal on its way to the process is passed on; the stops of the trace itself are not.
      if ((status >> 16) == 0 && stop != SIGTRAP) signal = stop;
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, process_, reinterpret_cast<void*>(sizeof info), &info) <=
        0)
      continue;
    // Only entry stops are used, so each ioctl is counted once and not again at its exit.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_ioctl ||
        info.entry.args[1] != TIOCSWINSZ)
      continue;
    winsize window{};
    iovec local{&window, sizeof window};
    iovec remote{reinterpret_cast<void*>(info.entry.args[2]), sizeof window};
    // A short or failed copy of the winsize records nothing.
    if (::process_vm_readv(process_, &local, 1, &remote, 1, 0) == sizeof window)
      sizes.push_back({window.ws_row, window.ws_col, window.ws_xpixel, window.ws_ypixel});
  }
  return sizes;
}

void WindowSizeTrace::detach() {
  if (!attached_) return;
  int status = 0;
  // When collect() ran out of time the process may be running; it must be stopped before
  // PTRACE_DETACH.
  if (!stopped_) {
    ::ptrace(PTRACE_INTERRUPT, process_, nullptr, nullptr);
    stopped_ = nextStop(status, 5000);
  }
  ::ptrace(PTRACE_DETACH, process_, nullptr, nullptr);
  attached_ = false;
}

}  // namespace pevra
