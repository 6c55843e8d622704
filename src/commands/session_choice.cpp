#include "commands/session_choice.h"

#include <filesystem>

#include "commands/arguments.h"

namespace pevra {

std::variant<SessionChoice, int> SessionChoice::of(const CommandLine::Parse& parse,
                                                   bool programNeeded) {
  // Looked up in this order, and the program judged only once all three are there: a line that
  // lacks any of them and has no --name ends with the same silent 64 as it always did.
  const auto socket = parse.option("--socket");
  const auto note = parse.option("--note");
  const auto program = parse.option("--program");
  if (socket && note && program) {
    if (parse.program.empty()) return CommandLine::misuse;
    return SessionChoice{SessionPaths::at(*socket, *note), *program};
  }
  const auto name = parse.option("--name");
  if (!name) return CommandLine::misuse;

  if (socket || note) {
    complain(parse.command, "give either --name or --socket and --note, not both");
    return CommandLine::misuse;
  }
  if (programNeeded && parse.program.empty()) {
    complain(parse.command, "no program to start: give it after \"--\" (see pevra-session --help)");
    return CommandLine::misuse;
  }
  const auto folder = parse.option("--folder");
  auto paths =
      sessionNamed(parse.command,
                   folder ? std::filesystem::path(*folder) : SessionPaths::defaultFolder(), *name);
  if (!paths) return CommandLine::misuse;
  return SessionChoice{std::move(*paths), program.value_or(programNameOf(parse.program))};
}

}  // namespace pevra
