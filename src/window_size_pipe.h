// WindowSizePipe: the terminal's window-size changes, as a descriptor the relay loop can wait on.
//
// A SIGWINCH handler may run between any two instructions of the client, so it does the one thing
// that is safe there: one write of one byte into the non-blocking write end of a pipe. The relay
// loop waits on the read end and drains it with one read, so any number of changes between two
// waits is reported once, with the size current when the report is built. The handler is
// process-wide: at most one WindowSizePipe may exist at a time, created and destroyed on the
// client's one thread.
#pragma once

#include "descriptor.h"

namespace pevra {

class WindowSizePipe {
 public:
  // Makes the pipe and only then installs the handler. When the pipe cannot be made, no handler
  // is installed and readEnd() is -1: size changes then go unreported.
  WindowSizePipe();

  // Puts SIGWINCH back to its default before closing the pipe, so the handler never writes to a
  // closed or reused descriptor.
  ~WindowSizePipe();

  WindowSizePipe(const WindowSizePipe&) = delete;
  WindowSizePipe& operator=(const WindowSizePipe&) = delete;

  // The descriptor that becomes readable after a size change, or -1.
  int readEnd() const { return readEnd_.get(); }

  // Takes every pending notice (up to 65536) in one read.
  void drain() const;

 private:
  Descriptor readEnd_;
  Descriptor writeEnd_;
};

}  // namespace pevra
