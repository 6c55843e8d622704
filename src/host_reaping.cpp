// SessionHost::reap() and finish(): the end of a session.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "session_host.h"
#include "session_io.h"

namespace pevra {

namespace {

constexpr auto passInterval = std::chrono::milliseconds(10);

}  // namespace

void SessionHost::drainTerminal() {
  // A program blocked on writing its output could not go on to end; what it writes now goes
  // nowhere.
  while (terminal && !SessionIO::ready({terminal.get()}, 0).empty() &&
         SessionIO::read(terminal.get(), buffer.data(), buffer.size()).hasData()) {
  }
}

std::int32_t SessionHost::reap() {
  if (listener) {
    listener.reset();
    if (made) platform::removeIfSame(paths.socket(), *made);
    made.reset();
    if (madeNote) platform::removeIfSame(paths.note(), *madeNote);
    madeNote.reset();
  }
  if (child < 1) return 0;

  int status = 0;
  bool reaped = platform::waitForChild(child, status, false) != 0;

  // The program leads its own group; a job it put in the foreground may lead another.
  std::array<pid_t, 2> groups{child, 0};
  std::size_t groupCount = 1;
  if (terminal) {
    const pid_t foreground = ::tcgetpgrp(terminal.get());
    if (foreground >= 2 && foreground != child) groups[groupCount++] = foreground;
  }
  const auto anyAlive = [&] {
    for (std::size_t i = 0; i < groupCount; ++i) {
      // A zombie member counts as gone: an orphan of the program waits for init to collect it.
      if (platform::groupAlive(groups[i])) return true;
    }
    return false;
  };
  const auto collect = [&] {
    if (!reaped && platform::waitForChild(child, status, false) != 0) reaped = true;
  };
  // One phase of up to `passes` checks, 10 ms apart, until every group is gone.
  const auto settle = [&](int passes) {
    for (int pass = 0; pass < passes; ++pass) {
      drainTerminal();
      collect();
      if (reaped && !anyAlive()) return;
      std::this_thread::sleep_for(passInterval);
    }
  };

  for (std::size_t i = 0; i < groupCount; ++i) ::kill(-groups[i], SIGHUP);
  settle(30);

  for (std::size_t i = 0; i < groupCount; ++i) {
    if (platform::groupAlive(groups[i])) ::kill(-groups[i], SIGKILL);
  }
  if (!reaped) ::kill(child, SIGKILL);
  settle(50);

  terminal.reset();
  for (int pass = 1; pass <= 50; ++pass) {
    if (!reaped) {
      if (platform::waitForChild(child, status, false) == 0) {
        std::this_thread::sleep_for(passInterval);
        if (pass == 50) {
          platform::waitForChild(child, status, true);
          break;
        }
        continue;
      }
      reaped = true;
    }
    if (!anyAlive()) break;
    std::this_thread::sleep_for(passInterval);
  }

  child = 0;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void SessionHost::finish() {
  reap();
  dropClient();
  waiting.clear();
  unwritten.clear();
  unwrittenFrom = 0;
  terminal.reset();
  terminalSide.reset();
  programDue.reset();
  listener.reset();
  if (made) platform::removeIfSame(paths.socket(), *made);
  if (madeNote) platform::removeIfSame(paths.note(), *madeNote);
  made.reset();
  madeNote.reset();
}

}  // namespace pevra
