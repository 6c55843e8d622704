// `help`, `--help`, `-h` and `COMMAND --help`: the usage, on standard output. `--version`: the
// version of this executable and the protocol version its sessions speak.
#include <cstdio>
#include <string_view>

#include "commands/commands.h"
#include "pevra-session/version.h"

namespace pevra {

namespace {

// A raw string, so the text is written byte for byte; $XDG_RUNTIME_DIR and UID are literal words
// here, not expanded.
constexpr std::string_view usage =
    R"(Usage: pevra-session COMMAND [OPTIONS] [-- PROGRAM [ARGUMENTS...]]

Keeps a program running on a terminal of its own, so that it outlives the view that shows it.

Sessions by name, in the per-user folder ($XDG_RUNTIME_DIR/pevra-session or
/tmp/pevra-session-UID) or the one --folder gives:
  attach --name NAME [--folder F] [--program P] [--existing] [--verbose] [--mark-replay]
         [--relay] [-- PROGRAM ...]
          join the session NAME, starting it with PROGRAM when it is not running;
          with --existing only join, and fail when it is not running
  new NAME [--folder F] [--program P] -- PROGRAM [ARGUMENTS...]
          start the session NAME in the background
  list [--folder F] [--json]
          show the sessions that are running
  running NAME [--folder F] [--json]
          show the program the session NAME runs
  end NAME [--folder F] [--milliseconds M]
          end the session NAME and its program

Sessions by paths, as an application that embeds a terminal view runs them:
  attach --socket S --note N --program P [--existing] [--verbose] [--mark-replay]
         [--relay] -- PROGRAM [ARGUMENTS...]
  host   --socket S --note N --program P -- PROGRAM [ARGUMENTS...]
  run    -- PROGRAM [ARGUMENTS...]

  help, --help, -h    show this text
  --version           show the version and the session protocol version

--program names the session's program in listings; by default the file name of PROGRAM.
Exit status: 0 done, 1 no such session (or none could be started), 64 misuse,
70 the host could not set up, 127 the program could not be executed.
See pevra-session(1) for the details and the JSON fields.
)";

void print(std::string_view text) {
  // fwrite rather than printf, so no character in the text is read as a format; its count is not
  // checked, and the caller judges success by fflush alone.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int Commands::help(const CommandLine::Parse&, const char*) {
  print(usage);
  // Both commands ignore the parse and argv0; the status is 1 when fflush reports an error writing
  // standard output.
  return std::fflush(stdout) == 0 ? CommandLine::success : CommandLine::failure;
}

int Commands::version(const CommandLine::Parse&, const char*) {
  // The two values come from version.h; %s and %d need the first to be a C string and the second
  // an int.
  std::printf("pevra-session %s (protocol %d)\n", PEVRA_SESSION_VERSION, PEVRA_SESSION_PROTOCOL);
  return std::fflush(stdout) == 0 ? CommandLine::success : CommandLine::failure;
}

}  // namespace pevra
