// `new NAME [--folder F] [--program P] -- PROGRAM [ARGUMENTS...]`: starts the
// session in the background and returns once its host listens, printing
// nothing. Status 1, with the reason, when the session is already running or
// its host could not start.
#include "commands/arguments.h"
#include "commands/commands.h"
#include "host_start.h"
#include "pevra-session/session_list.h"

namespace pevra {

int Commands::start(const CommandLine::Parse& parse, const char* argv0) {
  const auto arguments = Arguments::read(parse, {"--folder", "--program"}, true);
  if (!arguments) return CommandLine::misuse;
  if (parse.program.empty()) {
    complain(parse.command, "no program to start: give it after \"--\" (see pevra-session --help)");
    return CommandLine::misuse;
  }
  const auto paths = sessionNamed(parse.command, arguments->where(), *arguments->name);
  if (!paths) return CommandLine::misuse;

  const std::string quoted = "\"" + *arguments->name + "\"";
  if (SessionControl::find(*paths)) {
    complain(parse.command, "the session " + quoted + " is already running");
    return CommandLine::failure;
  }
  const auto outcome =
      HostStart::start(*paths, arguments->program.value_or(programNameOf(parse.program)),
                       parse.program, CommandLine::ownPath(argv0), false);
  if (outcome.listening) return CommandLine::success;
  complain(parse.command, "the session " + quoted + " did not start" +
                              (outcome.failure.empty() ? "" : ": " + outcome.failure));
  return CommandLine::failure;
}

}  // namespace pevra
