// SessionHost: the pseudo-terminal and the program on it.
//
// The terminal is opened during set-up, but the program starts on it only when the first client
// has been admitted and its first frames (its size) applied, or after `viewWait` without one: a
// shell then draws its first prompt at the view's width, and a program that asks the terminal a
// question as it starts (device attributes, colours, keyboard flags) asks a view that answers.
// A host told not to wait starts the program during set-up.
#include <fcntl.h>
#include <signal.h>

#include <cstring>

#include "process_spawn.h"
#include "session_host.h"

namespace pevra {

void SessionHost::openTerminal() {
  const auto pair = platform::openPseudoTerminal(size.rows, size.columns);
  if (!pair) throw Failure(Failure::Variant::terminal, "No pseudo-terminal could be opened.");
  terminal.reset(pair->controlling);
  // Input is written only as far as the terminal takes it, so that a program that does not read
  // cannot stall the host; reads happen only after the wait reported the terminal readable.
  platform::setNonBlocking(terminal.get());
  terminalName = pair->deviceName;
  // Until the program has opened its side, nothing holds it: the controlling side would report a
  // hang-up to every wait, and input written early would be refused. O_NOCTTY keeps it from
  // becoming the host's controlling terminal.
  terminalSide.reset(::open(terminalName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));

  if (!starter && arguments.empty())
    throw Failure(Failure::Variant::program, "There is no program to start.");
  if (awaitView)
    programDue = std::chrono::steady_clock::now() + viewWait;
  else
    startProgram();
}

void SessionHost::startProgram() {
  programDue.reset();
  Spawn spawn;
  spawn.open(0, terminalName, O_RDWR)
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

  const Spawn::Result started = spawn.start(command, true);
  // The program holds its side now (or never will): from here on the terminal's end of file is
  // the program's end.
  terminalSide.reset();
  if (!started)
    throw Failure(Failure::Variant::program,
                  command[0] + " could not be started (" + std::strerror(started.error) + ").");
  child = started.process;
}

void SessionHost::startWaitingProgram() {
  if (programDue) startProgram();
}

int SessionHost::programWait() const {
  if (!programDue) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*programDue - std::chrono::steady_clock::now())
          .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace pevra
