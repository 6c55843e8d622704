// `run -- PROGRAM [ARGS...]`: the launch trampoline; options before "--" are ignored.
#include "commands/commands.h"
#include "launch_trampoline.h"

namespace pevra {

int Commands::run(const CommandLine::Parse& parse, const char*) {
  if (parse.program.empty()) return CommandLine::misuse;
  return launchTrampoline(parse.program);
}

}  // namespace pevra
