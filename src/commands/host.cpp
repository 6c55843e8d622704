// `host`: runs a session host until its program ends or a client asks the session to end. The
// attach that starts it passes the paths spelled out, its readiness channel (readiness.h) and
// whether the program waits for the first view (host_start.h); a person may name the session.
#include <charconv>
#include <variant>

#include "commands/commands.h"
#include "commands/session_choice.h"
#include "host_start.h"
#include "readiness.h"
#include "session_host.h"

namespace pevra {

int Commands::host(const CommandLine::Parse& parse, const char* argv0) {
  const auto choice = SessionChoice::of(parse, true);
  if (const int* status = std::get_if<int>(&choice)) return *status;
  const auto& session = std::get<SessionChoice>(choice);

  SessionHost::Start start;
  if (const auto ready = parse.option(std::string(Readiness::option))) {
    int fd = -1;
    const auto [end, error] = std::from_chars(ready->data(), ready->data() + ready->size(), fd);
    if (error == std::errc() && end == ready->data() + ready->size()) start.readiness = fd;
  }
  start.awaitView = !parse.flag(std::string(HostStart::atOnceOption));
  try {
    SessionHost host(session.paths, session.program, parse.program, CommandLine::ownPath(argv0),
                     start);
    return host.run();
  } catch (const SessionHost::Failure&) {
    // The message is for logs and tests; a host has no one to tell.
    return CommandLine::setUpFailed;
  }
}

}  // namespace pevra
