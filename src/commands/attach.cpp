// `attach`: joins a session, starting its host when none answers (unless --existing), and shows it
// in this terminal until either side ends.
#include <variant>

#include "commands/commands.h"
#include "commands/session_choice.h"
#include "session_client.h"

namespace pevra {

int Commands::attach(const CommandLine::Parse& parse, const char* argv0) {
  SessionClient::AttachOptions options;
  options.verbose = parse.flag("--verbose");
  options.markReplay = parse.flag("--mark-replay");
  // The terminal is handed to the host unless --relay asks otherwise; --hand-terminal, which once
  // asked for it, is still accepted.
  options.relay = parse.flag("--relay");
  options.existing = parse.flag("--existing");
  const auto choice = SessionChoice::of(parse, !options.existing);
  if (const int* status = std::get_if<int>(&choice)) return *status;
  const auto& session = std::get<SessionChoice>(choice);
  return SessionClient::attach(session.paths, session.program, parse.program,
                               CommandLine::ownPath(argv0), options);
}

}  // namespace pevra
