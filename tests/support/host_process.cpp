/*
 * Starts and watches a `pevra-session host` for tests. The constructor spawns it through Spawn and
 * keeps only its pid. waitUntilServing polls the note file and the /proc children list.
 * waitForExit reaps with WNOHANG and caches the end status in status_, which running() and the
 * destructor reuse, so the pid is reaped only once.
 */
#include "support/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "pevra-session/session_note.h"
#include "process_spawn.h"
#include "support/deadline.h"

namespace pevra {

std::vector<std::string> probeCommand(std::initializer_list<std::string> options) {
  std::vector<std::string> words{PEVRA_PROBE};
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

HostProcess::HostProcess(const SessionPaths& paths, std::vector<std::string> words,
                         std::optional<std::vector<std::string>> environment,
                         std::string programName)
    : paths_(paths) {
  // The host's own options come before "--"; everything after it is the program's command line.
  std::vector<std::string> command{PEVRA_EXECUTABLE, "host",      "--socket",
                                   paths.socket(),   "--note",    paths.note(),
                                   "--program",      programName, "--"};
  command.insert(command.end(), words.begin(), words.end());
  Spawn spawn;
  // Descriptor 0 is opened read-write so that duplicating it onto 1 and 2 also gives writable
  // output streams.
  spawn.open(0, "/dev/null", O_RDWR)
      .duplicate(0, 1)
      .duplicate(0, 2)
      .newSession()
      .onlyActionDescriptors();
  if (environment) spawn.environment(*environment);
  pid_ = spawn.start(command, false).process;
}

HostProcess::~HostProcess() {
  // running() checks status_ first, so an already reaped pid is never signalled; SIGKILL cannot be
  // caught, so the wait normally collects it.
  if (running()) {
    ::kill(pid_, SIGKILL);
    waitForExit(5000);
  }
}

bool HostProcess::waitUntilServing(int milliseconds) const {
  // The program is the host's one child; where /proc cannot list children, the note must do.
  const std::string children =
      "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
  return eventually(
      [&] {
        const auto note = SessionNote::read(paths_.note());
        // A note that is missing or written by another host does not count.
        if (!note || note->host != pid_) return false;
        std::ifstream listed(children);
        // If the children file cannot be opened, the matching note alone counts as serving.
        if (!listed) return true;
        pid_t child = 0;
        // An empty list means the program has not been started yet.
        return static_cast<bool>(listed >> child);
      },
      milliseconds);
}

std::optional<int> HostProcess::waitForExit(int milliseconds) {
  // A known status is returned without calling waitpid again; a pid of 0 or less means no process
  // was started.
  if (status_ || pid_ <= 0) return status_;
  eventually(
      [&] {
        int status = 0;
        // WNOHANG returns 0 while the host still runs, so each try checks without blocking.
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A traced host also reports its stops here; only its end counts.
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) return false;
        status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        return true;
      },
      milliseconds);
  return status_;
}

bool HostProcess::running() {
  // waitForExit(0) still checks once, because eventually() asks its condition before it looks at
  // the deadline.
  return pid_ > 0 && !waitForExit(0);
}

}  // namespace pevra
