// What reliability tests observe of a process from outside, and a real attach client on a
// terminal of the test's own.
//
// The observations read /proc (Linux), so that a test can show a host's memory, descriptors and
// CPU time staying bounded without any help from the host. TerminalView runs `pevra-session attach`
// the way a terminal application does: on a new pseudo-terminal that becomes its controlling
// terminal, so that closing the view's side hangs the client up as closing a window would.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "pevra-session/session_paths.h"

namespace pevra {

namespace ProcessView {

// Resident memory in KiB, or nothing when the process is gone.
std::optional<std::size_t> residentKib(pid_t pid);

// Open descriptors of the process.
std::size_t openDescriptors(pid_t pid);

// User plus system time used so far, in clock ticks (sysconf(_SC_CLK_TCK) a second); -1 when gone.
long cpuTicks(pid_t pid);

// The process's direct children.
std::vector<pid_t> children(pid_t pid);

// True when no process `pid` runs any more: it does not exist or is a zombie.
bool gone(pid_t pid);

}  // namespace ProcessView

class TerminalView {
 public:
  // Starts `pevra-session attach` for `paths`, with `options` before and `words` after "--", on a
  // new pseudo-terminal of `rows` by `columns`. started() tells whether the process started.
  TerminalView(const SessionPaths& paths, const std::vector<std::string>& words,
               std::uint16_t rows = 24, std::uint16_t columns = 80,
               const std::vector<std::string>& options = {});
  ~TerminalView();
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // One read of what the client has written to its terminal, waiting at most `milliseconds` for
  // it; appends the bytes to `into` and gives how many there were.
  std::size_t read(std::vector<std::uint8_t>& into, int milliseconds);

  // Types `bytes` into the view as a paste does, as fast as the terminal takes them; false when
  // they were not all taken within `milliseconds`. May run on one thread while another reads.
  bool type(const std::vector<std::uint8_t>& bytes, int milliseconds);

  // Gives the terminal a new window size, as a view does when it is resized.
  void resize(std::uint16_t rows, std::uint16_t columns);

  // Closes the view's side of the terminal: the client's terminal hangs up.
  void hangUp();

  // The client's exit status (128 + signal when a signal ended it), once it has ended within
  // `milliseconds`.
  std::optional<int> waitForExit(int milliseconds);

 private:
  Descriptor view_;
  // The test keeps the client's side open too, so that what the client wrote stays readable
  // after it has gone.
  Descriptor kept_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

}  // namespace pevra
