#include "command_line.h"

#include <algorithm>
#include <string_view>

#include "commands/commands.h"
#include "platform/platform.h"

namespace pevra {

namespace CommandLine {

std::optional<std::string> Parse::option(const std::string& name) const {
  const auto found = std::find(options.begin(), options.end(), name);
  if (found == options.end() || found + 1 == options.end()) return std::nullopt;
  return *(found + 1);
}

bool Parse::flag(const std::string& name) const {
  return std::find(options.begin(), options.end(), name) != options.end();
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

namespace {

struct Entry {
  std::string_view word;
  Commands::Command command;
};

// Compared exactly and case-sensitively, the three session roles first.
constexpr Entry commands[] = {
    {"run", Commands::run},   {"host", Commands::host},         {"attach", Commands::attach},
    {"new", Commands::start}, {"list", Commands::list},         {"running", Commands::running},
    {"end", Commands::end},   {"help", Commands::help},         {"--help", Commands::help},
    {"-h", Commands::help},   {"--version", Commands::version},
};

}  // namespace

int main(int argc, const char* const* argv) {
  const std::optional<Parse> parse = split(argc, argv);
  if (!parse) return misuse;
  for (const Entry& entry : commands) {
    if (entry.word != parse->command) continue;
    // `COMMAND --help` alone: no command took that line before, so it can only be a question.
    if (parse->words == std::vector<std::string>{"--help"}) return Commands::help(*parse, argv[0]);
    return entry.command(*parse, argv[0]);
  }
  return misuse;
}

}  // namespace CommandLine

}  // namespace pevra
