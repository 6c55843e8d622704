// `host`: runs a session host until its program ends or a client asks the session to end. The
// attach that starts it passes the paths spelled out; a person may name the session instead.
#include <variant>

#include "commands/commands.h"
#include "commands/session_choice.h"
#include "session_host.h"

namespace pevra {

int Commands::host(const CommandLine::Parse& parse, const char* argv0) {
  const auto choice = SessionChoice::of(parse, true);
  if (const int* status = std::get_if<int>(&choice)) return *status;
  const auto& session = std::get<SessionChoice>(choice);
  try {
    SessionHost host(session.paths, session.program, parse.program, CommandLine::ownPath(argv0));
    return host.run();
  } catch (const SessionHost::Failure&) {
    // The message is for logs and tests; a host has no one to tell.
    return CommandLine::setUpFailed;
  }
}

}  // namespace pevra
