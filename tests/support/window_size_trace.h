// WindowSizeTrace: every window size that a running process gives a terminal, seen through
// ptrace (Linux only).
//
// A program learns of a new size by SIGWINCH, and two size changes in a row reach it as one
// signal, so a program cannot show a test that a host gave its terminal 39 rows and then 40. The
// trace stops the process at each system call and records the size of every TIOCSWINSZ request,
// in order. The process runs only while collect() is running: frames sent to it meanwhile simply
// wait in its socket. The traced process must be a child of the test, and the trace must be used
// from the thread that made it. It is detached when the object goes away.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <vector>

#include "session_wire.h"

namespace pevra {

namespace SessionWire {
// Sizes in failure messages as rows x columns (width x height).
inline void PrintTo(const Size& size, std::ostream* out) {
  *out << size.rows << "x" << size.columns << " (" << size.width << "x" << size.height << ")";
}
}  // namespace SessionWire

class WindowSizeTrace {
 public:
  explicit WindowSizeTrace(pid_t process);
  ~WindowSizeTrace();
  WindowSizeTrace(const WindowSizeTrace&) = delete;
  WindowSizeTrace& operator=(const WindowSizeTrace&) = delete;

  bool attached() const { return attached_; }

  // Lets the process run until it has asked for `count` more window sizes, or until
  // `milliseconds` pass, and gives the sizes it asked for (rows, columns, pixel width, height).
  std::vector<SessionWire::Size> collect(std::size_t count, int milliseconds = 5000);

 private:
  // Waits for the next stop; false when none came in time or the process is gone.
  bool nextStop(int& status, int milliseconds);
  void detach();

  pid_t process_;
  bool attached_ = false;
  // True while the process sits in a stop that this trace has not resumed.
  bool stopped_ = false;
};

}  // namespace pevra
