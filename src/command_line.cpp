/*
 * Splits the process arguments into a Parse and runs the session role its first word names: `run`
 * goes to the launch trampoline, `host` to a SessionHost, `attach` to SessionClient. Any other
 * word, or a role line lacking --socket, --note, --program or a program after "--", returns 64
 * without printing.
 */
#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "host_start.h"
#include "launch_trampoline.h"
#include "platform/platform.h"
#include "readiness.h"
#include "session_client.h"
#include "session_host.h"

namespace pevra {

namespace CommandLine {

std::optional<std::string> Parse::option(const std::string& name) const {
  const auto found = std::find(options.begin(), options.end(), name);
  // A name that is the last option word has no value, so options {"--socket", "s", "--note"} give
  // "s" for --socket and nothing for --note.
  if (found == options.end() || found + 1 == options.end()) return std::nullopt;
  return *(found + 1);
}

std::optional<Parse> split(int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  Parse parse;
  parse.command = argv[1];
  parse.words.assign(argv + 2, argv + argc);
  // Only the first "--" splits: in `host --socket s -- sh -- x`, options are {"--socket", "s"} and
  // program is {"sh", "--", "x"}; without "--", split equals words.size() and program stays empty.
  const auto dashes = std::find(parse.words.begin(), parse.words.end(), "--");
  parse.split = static_cast<std::size_t>(dashes - parse.words.begin());
  parse.options.assign(parse.words.begin(), dashes);
  if (dashes != parse.words.end()) parse.program.assign(dashes + 1, parse.words.end());
  return parse;
}

std::string ownPath(const char* argv0) {
  if (auto path = platform::executablePath()) return *path;
  return argv0 ? argv0 : "";
}

int main(int argc, const char* const* argv) {
  const std::optional<Parse> parse = split(argc, argv);
  if (!parse) return misuse;

  if (parse->command == "run") {
    if (parse->program.empty()) return misuse;
    return launchTrampoline(parse->program);
  }
  if (parse->command != "host" && parse->command != "attach") return misuse;

  const auto socket = parse->option("--socket");
  const auto note = parse->option("--note");
  const auto program = parse->option("--program");
  if (!socket || !note || !program || parse->program.empty()) return misuse;

  const SessionPaths paths = SessionPaths::at(*socket, *note);
  // Counts any option word, including one that another option took as its value.
  const auto given = [&](std::string_view name) {
    return std::find(parse->options.begin(), parse->options.end(), name) != parse->options.end();
  };
  if (parse->command == "host") {
    // The readiness channel that whoever started the host handed it (readiness.h).
    SessionHost::Start start;
    if (const auto ready = parse->option(std::string(Readiness::option))) {
      int fd = -1;
      // The readiness descriptor is kept only when the whole value parses as a decimal int; "5x"
      // or an empty value leaves start.readiness as constructed.
      const auto [end, error] = std::from_chars(ready->data(), ready->data() + ready->size(), fd);
      if (error == std::errc() && end == ready->data() + ready->size()) start.readiness = fd;
    }
    start.awaitView = !given(HostStart::atOnceOption);
    try {
      SessionHost host(paths, *program, parse->program, ownPath(argv[0]), start);
      return host.run();
    } catch (const SessionHost::Failure&) {
      return setUpFailed;
    }
  }
  SessionClient::AttachOptions options;
  options.verbose = given("--verbose");
  options.markReplay = given("--mark-replay");
  options.handTerminal = given("--hand-terminal");
  return SessionClient::attach(paths, *program, parse->program, ownPath(argv[0]), options);
}

}  // namespace CommandLine

}  // namespace pevra
