#include "host_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "descriptor.h"
#include "process_spawn.h"
#include "readiness.h"
#include "session_io.h"

namespace pevra {

namespace HostStart {

namespace {

// The fallback for a host that says nothing: about 3 seconds in all, a try every 30 ms.
constexpr int attempts = 100;
constexpr int attemptPause = 30;

bool answers(const SessionPaths& paths) {
  return SessionIO::connect(paths.socket()).has_value();
}

}  // namespace

Outcome start(const SessionPaths& paths, const std::string& program,
              const std::vector<std::string>& arguments, const std::string& executable,
              bool forClient) {
  int ends[2] = {-1, -1};
  const bool channel = ::pipe2(ends, O_CLOEXEC) == 0;
  Descriptor readEnd(channel ? ends[0] : -1);
  Descriptor writeEnd(channel ? ends[1] : -1);

  std::vector<std::string> command{executable, "host",       "--socket",  paths.socket(),
                                   "--note",   paths.note(), "--program", program};
  if (channel) {
    command.emplace_back(Readiness::option);
    command.push_back(std::to_string(Readiness::descriptor));
  }
  if (!forClient) command.emplace_back(atOnceOption);
  command.emplace_back("--");
  command.insert(command.end(), arguments.begin(), arguments.end());

  // A session of its own, so that the view's terminal is not its controlling terminal and the
  // view's hang-up does not reach it; /dev/null on 0, 1 and 2 and the channel on 3, nothing else.
  Spawn spawn;
  spawn.open(0, "/dev/null", O_RDWR).duplicate(0, 1).duplicate(0, 2);
  if (channel) spawn.duplicate(writeEnd.get(), Readiness::descriptor);
  spawn.newSession().onlyActionDescriptors(channel ? Readiness::descriptor + 1 : 3);
  const Spawn::Result started = spawn.start(command, false);
  // Only the host holds the write end now, so the channel ends when the host closes it or ends.
  writeEnd.reset();

  Outcome outcome;
  if (!started) {
    outcome.failure = executable + " could not be started (" + std::strerror(started.error) + ").";
    return outcome;
  }
  outcome.spawned = true;
  outcome.host = started.process;

  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (readEnd && !SessionIO::ready({readEnd.get()}, attemptPause).empty()) {
      const auto bytes = SessionIO::read(readEnd.get());
      const std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
      const Readiness::Report report = Readiness::decode(text);
      if (report.kind == Readiness::Report::Kind::listening) {
        outcome.listening = true;
        return outcome;
      }
      // A host that failed because another one answers, when two views opened the session at
      // once, leaves the session reachable all the same; so does an older host that closed the
      // channel without a word and listens anyway.
      outcome.listening = answers(paths);
      if (!outcome.listening)
        outcome.failure = report.kind == Readiness::Report::Kind::failed
                              ? report.message
                              : "The session\u2019s host ended before it listened.";
      return outcome;
    }
    if (!readEnd) ::usleep(attemptPause * 1000);
    if (answers(paths)) {
      outcome.listening = true;
      return outcome;
    }
  }
  outcome.failure = "The session\u2019s host did not answer within 3 seconds.";
  return outcome;
}

}  // namespace HostStart

}  // namespace pevra
