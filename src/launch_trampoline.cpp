#include "launch_trampoline.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command_line.h"
#include "process_signals.h"
#include "session_io.h"

namespace pevra {

int launchTrampoline(const std::vector<std::string>& program) {
  // The host opened the terminal side on descriptor 0 of a new session; claiming it as the
  // controlling terminal gives the program job control and hang-up on the session's end.
  ::ioctl(0, TIOCSCTTY, 0);
  // Every signal at its default and nothing blocked, whatever the host and the application that
  // started it ignored or blocked: Ctrl-C must interrupt the shell in the view.
  ProcessSignals::resetForProgram();

  std::vector<char*> argv;
  argv.reserve(program.size() + 1);
  for (const std::string& word : program) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());

  const std::string message =
      program[0] + " could not be started (" + std::strerror(errno) + ").\r\n";
  SessionIO::write(2, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  return CommandLine::notExecuted;
}

}  // namespace pevra
