// HostProcess: a real `pevra-session host` started by a test, the way the attach client starts
// one: in a session of its own, with /dev/null as its standard streams and no other descriptor
// of the test. It is killed and collected when the object goes away, if it has not ended.
//
// probeCommand() builds the words after "--" for a session whose program is the probe
// (tests/probe/probe.c), the program that reports what it was given.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pevra-session/session_paths.h"

namespace pevra {

// PEVRA_PROBE followed by `options`.
std::vector<std::string> probeCommand(std::initializer_list<std::string> options);

class HostProcess {
 public:
  // Starts `pevra-session host --socket … --note … --program <programName> -- <words>`, with
  // the test's environment or, when given, exactly `environment`.
  HostProcess(const SessionPaths& paths, std::vector<std::string> words,
              std::optional<std::vector<std::string>> environment = std::nullopt,
              std::string programName = "probe");
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the note file names this host and its program has started. The host writes its
  // note once it listens; it starts its program when its first client has been admitted, or
  // after a second without one.
  bool waitUntilServing(int milliseconds = 5000) const;

  // The host's exit status once it has ended (128 + the signal's number when a signal ended it),
  // or nothing when it is still running after `milliseconds`.
  std::optional<int> waitForExit(int milliseconds = 5000);

  bool running();

 private:
  SessionPaths paths_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

}  // namespace pevra
