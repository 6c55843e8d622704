// `running NAME [--folder F] [--json]`: the program the session runs, on one line, and status 0;
// status 1 when no session of this version runs there.
#include "commands/arguments.h"
#include "commands/commands.h"
#include "commands/output.h"
#include "commands/session_report.h"
#include "pevra-session/session_list.h"

namespace pevra {

// Reads exactly one name plus optional --folder and --json; a word it does not take, or a name
// that cannot be a session, is 64 after a message.
int Commands::running(const CommandLine::Parse& parse, const char*) {
  const auto arguments = Arguments::read(parse, {"--folder", "--json"}, true);
  if (!arguments) return CommandLine::misuse;
  const auto paths = sessionNamed(parse.command, arguments->where(), *arguments->name);
  if (!paths) return CommandLine::misuse;

  const auto session = SessionControl::find(*paths);
  if (arguments->json) {
    // With --json the line is written even for an absent or other-version session, yet the status
    // is 1 unless the session is current; a failed write also gives 1.
    const int status =
        answer(session ? SessionReport::json(*session, SessionReport::stateOf(*session))
                       : SessionReport::absent(*arguments->name, *paths));
    return session && session->current() ? status : CommandLine::failure;
  }
  const std::string quoted = "\"" + *arguments->name + "\"";
  if (!session) {
    complain(parse.command, "no session " + quoted + " is running");
    return CommandLine::failure;
  }
  // A host of another protocol is found but not reported as running; the version from its note
  // goes in the message.
  if (!session->current()) {
    complain(parse.command, "the session " + quoted + " was started by another version (protocol " +
                                std::to_string(session->note.version) + "); end it to start anew");
    return CommandLine::failure;
  }
  return answer(session->note.program + "\n");
}

}  // namespace pevra
