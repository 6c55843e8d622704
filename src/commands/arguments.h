// Arguments: how the newer commands (new, list, running, end) read their words, and how they name
// a session. Unlike the session roles' lookup, the reading is strict: every word must be an option
// the command knows, with its value, or the one session name, and anything else is misuse that is
// explained on standard error.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "pevra-session/session_paths.h"

namespace pevra {

struct Arguments {
  std::optional<std::string> name;  // the session name, the one word that is no option
  std::optional<std::string> folder;
  std::optional<std::string> program;
  std::optional<std::string> milliseconds;
  bool json = false;

  // Reads `parse.options`. `accepted` lists the options the command takes ("--folder", "--json",
  // ...); `nameNeeded` whether it takes a session name, which is then required. Nothing, after
  // printing why, for a word the command does not take, an option without its value, a missing or
  // second name.
  static std::optional<Arguments> read(const CommandLine::Parse& parse,
                                       std::initializer_list<std::string_view> accepted,
                                       bool nameNeeded);

  // --folder, or the per-user default folder.
  std::filesystem::path where() const;
};

// The paths of the session `name` in `folder`; nothing, after printing why, when the name names
// no session. `command` starts the message.
std::optional<SessionPaths> sessionNamed(std::string_view command,
                                         const std::filesystem::path& folder,
                                         std::string_view name);

// The name a session's program is listed under when --program is not given: the file name of the
// program's first word, "zsh" for "/bin/zsh -l"; "" for no program.
std::string programNameOf(const std::vector<std::string>& program);

// Writes "pevra-session COMMAND: TEXT\n" to standard error.
void complain(std::string_view command, std::string_view text);

}  // namespace pevra
