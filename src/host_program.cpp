// SessionHost::start(): the program on a new pseudo-terminal.
#include <fcntl.h>
#include <signal.h>

#include <cstring>

#include "session_host.h"
#include "process_spawn.h"

namespace pevra {

void SessionHost::start() {
  const auto pair = platform::openPseudoTerminal(size.rows, size.columns);
  if (!pair) throw Failure(Failure::Variant::terminal, "No pseudo-terminal could be opened.");
  terminal.reset(pair->controlling);
  // Input is written only as far as the terminal takes it, so that a program that does not read
  // cannot stall the host; reads happen only after the wait reported the terminal readable.
  platform::setNonBlocking(terminal.get());

  Spawn spawn;
  spawn.open(0, pair->deviceName, O_RDWR)
      .duplicate(0, 1)
      .duplicate(0, 2)
      // The host ignores SIGPIPE and SIGHUP, and whatever started it may have ignored or blocked
      // more: the program starts as a terminal emulator starts a shell (the trampoline resets
      // again what a spawn cannot reach).
      .cleanSignals()
      .newSession()
      .onlyActionDescriptors();

  std::vector<std::string> command;
  if (starter) command = {*starter, "run", "--"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (command.empty()) throw Failure(Failure::Variant::program, "There is no program to start.");

  const Spawn::Result started = spawn.start(command, true);
  if (!started)
    throw Failure(Failure::Variant::program,
                  command[0] + " could not be started (" + std::strerror(started.error) + ").");
  child = started.process;
}

}  // namespace pevra
