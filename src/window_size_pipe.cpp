#include "window_size_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/platform.h"
#include "process_signals.h"
#include "session_io.h"

namespace pevra {

namespace {

// The write end for the handler. It is set before the handler is installed and cleared only after
// the handler is gone, so the handler never sees it change.
volatile std::sig_atomic_t sizeChangedPipe = -1;

extern "C" void noteSizeChange(int) {
  // The interrupted code may be about to read errno; the write below must not disturb it.
  const int saved = errno;
  const std::uint8_t notice = 1;
  // A full pipe drops this byte, which loses nothing: the bytes already in it report the change.
  [[maybe_unused]] const ssize_t written = ::write(sizeChangedPipe, &notice, 1);
  errno = saved;
}

}  // namespace

WindowSizePipe::WindowSizePipe() {
  int ends[2];
  if (::pipe(ends) != 0) return;
  readEnd_.reset(ends[0]);
  writeEnd_.reset(ends[1]);
  platform::setCloseOnExec(readEnd_.get());
  platform::setCloseOnExec(writeEnd_.get());
  // A handler that blocked on a full pipe would hang the client inside the signal.
  platform::setNonBlocking(writeEnd_.get());

  sizeChangedPipe = writeEnd_.get();
  struct sigaction action {};
  action.sa_handler = noteSizeChange;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, nullptr);
  // The application that started the client may have blocked it.
  ProcessSignals::unblock(SIGWINCH);
}

WindowSizePipe::~WindowSizePipe() {
  if (!writeEnd_) return;
  ::signal(SIGWINCH, SIG_DFL);
  sizeChangedPipe = -1;
}

void WindowSizePipe::drain() const {
  std::uint8_t notices[SessionIO::readSize];
  SessionIO::read(readEnd_.get(), notices, sizeof notices);
}

}  // namespace pevra
