#include "command_line.h"

#include <algorithm>

#include "launch_trampoline.h"
#include "platform/platform.h"
#include "session_client.h"
#include "session_host.h"

namespace pevra {

namespace CommandLine {

std::optional<std::string> Parse::option(const std::string& name) const {
  const auto found = std::find(options.begin(), options.end(), name);
  if (found == options.end() || found + 1 == options.end()) return std::nullopt;
  return *(found + 1);
}

std::optional<Parse> split(int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  Parse parse;
  parse.command = argv[1];
  parse.words.assign(argv + 2, argv + argc);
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

  const SessionPaths paths(*socket, *note);
  if (parse->command == "host") {
    try {
      SessionHost host(paths, *program, parse->program, ownPath(argv[0]));
      return host.run();
    } catch (const SessionHost::Failure&) {
      return setUpFailed;
    }
  }
  SessionClient::AttachOptions options;
  options.markReplay =
      std::count(parse->options.begin(), parse->options.end(), "--mark-replay") > 0;
  options.handTerminal =
      std::count(parse->options.begin(), parse->options.end(), "--hand-terminal") > 0;
  return SessionClient::attach(paths, *program, parse->program, ownPath(argv[0]), options);
}

}  // namespace CommandLine

}  // namespace pevra
