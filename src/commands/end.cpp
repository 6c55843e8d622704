// `end NAME [--folder F] [--milliseconds M]`: asks the session to end and waits for it, forcing a
// host that does not go. Status 0 once it is gone, 1 when there was no session to end or it is
// still there.
#include <charconv>
#include <cstdint>

#include "commands/arguments.h"
#include "commands/commands.h"
#include "pevra-session/session_control.h"
#include "pevra-session/session_list.h"
#include "session_io.h"

namespace pevra {

namespace {

// How long a host may take to close the connection before the process check and the force.
constexpr std::int32_t defaultWait = 1000;

std::optional<std::int32_t> milliseconds(const std::string& text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int Commands::end(const CommandLine::Parse& parse, const char*) {
  const auto arguments = Arguments::read(parse, {"--folder", "--milliseconds"}, true);
  if (!arguments) return CommandLine::misuse;
  std::int32_t wait = defaultWait;
  if (arguments->milliseconds) {
    const auto given = milliseconds(*arguments->milliseconds);
    if (!given) {
      complain(parse.command, "--milliseconds takes a whole number from 0 to 2147483647, not \"" +
                                  *arguments->milliseconds + "\"");
      return CommandLine::misuse;
    }
    wait = *given;
  }
  const auto paths = sessionNamed(parse.command, arguments->where(), *arguments->name);
  if (!paths) return CommandLine::misuse;

  const std::string quoted = "\"" + *arguments->name + "\"";
  // A host that answers without a readable note is still a session to end; a note that nothing
  // answers is what a killed host left, and no session.
  if (!SessionControl::find(*paths) && !SessionIO::connect(paths->socket())) {
    complain(parse.command, "no session " + quoted + " is running");
    return CommandLine::failure;
  }
  SessionControl::end(*paths, wait);
  if (SessionIO::connect(paths->socket())) {
    complain(parse.command, "the session " + quoted + " is still running");
    return CommandLine::failure;
  }
  return CommandLine::success;
}

}  // namespace pevra
