/*
 * Reads and checks the option words of the newer commands and reports misuse on standard error.
 * Arguments::read walks Parse::options once, pairing each accepted option with the word after it
 * and taking at most one other word as the session name. where() then picks the folder, and
 * sessionNamed turns a name into SessionPaths or prints why it cannot.
 */
#include "commands/arguments.h"

#include <algorithm>
#include <cstdio>

namespace pevra {

void complain(std::string_view command, std::string_view text) {
  // The %.*s form prints each string_view by its length, so neither needs a terminating NUL.
  std::fprintf(stderr, "pevra-session %.*s: %.*s\n", static_cast<int>(command.size()),
               command.data(), static_cast<int>(text.size()), text.data());
}

std::string programNameOf(const std::vector<std::string>& program) {
  if (program.empty()) return "";
  const std::string name = std::filesystem::path(program.front()).filename().string();
  // filename() is empty for a first word ending in "/", as in "bin/", and the whole word is used
  // then.
  return name.empty() ? program.front() : name;
}

std::optional<Arguments> Arguments::read(const CommandLine::Parse& parse,
                                         std::initializer_list<std::string_view> accepted,
                                         bool nameNeeded) {
  Arguments arguments;
  const auto& words = parse.options;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool known = std::find(accepted.begin(), accepted.end(), word) != accepted.end();
    if (known && word == "--json") {
      arguments.json = true;
      continue;
    }
    if (known) {
      if (i + 1 == words.size()) {
        complain(parse.command, word + " needs a value");
        return std::nullopt;
      }
      // The value is consumed by ++i whatever it looks like, so --folder -x sets the folder to
      // "-x"; a repeated option keeps its last value.
      const std::string& value = words[++i];
      if (word == "--folder") arguments.folder = value;
      if (word == "--program") arguments.program = value;
      if (word == "--milliseconds") arguments.milliseconds = value;
      continue;
    }
    // A word that starts with "-" is taken for an option even where a name could stand: a session
    // name never needs to, and a mistyped option must not become a session.
    if (word.starts_with("-")) {
      complain(parse.command, "unknown option " + word + " (see pevra-session --help)");
      return std::nullopt;
    }
    // A second non-option word, or any non-option word for a command that takes no name, is
    // rejected.
    if (!nameNeeded || arguments.name) {
      complain(parse.command, "unexpected word \"" + word + "\" (see pevra-session --help)");
      return std::nullopt;
    }
    arguments.name = word;
  }
  if (nameNeeded && !arguments.name) {
    complain(parse.command, "which session? Give its name (see pevra-session --help)");
    return std::nullopt;
  }
  return arguments;
}

std::filesystem::path Arguments::where() const {
  return folder ? std::filesystem::path(*folder) : SessionPaths::defaultFolder();
}

std::optional<SessionPaths> sessionNamed(std::string_view command,
                                         const std::filesystem::path& folder,
                                         std::string_view name) {
  if (auto paths = SessionPaths::named(folder, name)) return paths;
  const std::string quoted = "\"" + std::string(name) + "\"";
  std::string why = "cannot name a session " + quoted;
  // When problem() reports nothing, the empty-name message is chosen; the starting text only stays
  // for a problem that no case below lists.
  switch (SessionPaths::problem(folder, name).value_or(SessionPaths::Problem::emptyName)) {
    case SessionPaths::Problem::emptyName:
      why = "a session name cannot be empty";
      break;
    case SessionPaths::Problem::reservedName:
      why = quoted + " names a folder, not a session";
      break;
    case SessionPaths::Problem::separatorInName:
      why = "a session name cannot hold \"/\": " + quoted;
      break;
    case SessionPaths::Problem::nulInName:
      why = "a session name cannot hold a NUL byte";
      break;
    case SessionPaths::Problem::emptyFolder:
      why = "the folder cannot be empty";
      break;
    case SessionPaths::Problem::tooLong:
      why = "the session name " + quoted + " is too long for a socket path";
      break;
  }
  complain(command, why);
  return std::nullopt;
}

}  // namespace pevra
