// SessionChoice: which session a `host` or `attach` command line names, and its program's name.
//
// Either the paths spelled out, as an embedding application passes them (--socket, --note and
// --program, all three), or a session name (--name, optionally --folder and --program) from which
// the paths follow by the same rule as SessionPaths' named form. A line with all three path options
// is read as it always was, whatever else it holds.
#pragma once

#include <string>
#include <variant>

#include "command_line.h"
#include "pevra-session/session_paths.h"

namespace pevra {

struct SessionChoice {
  SessionPaths paths;
  std::string program;  // the name recorded in the note

  // The choice, or the exit status to end with (what is wrong has then been printed, except for
  // the path form's misuse, which stays silent). `programNeeded` is false for a line that will
  // never start a host (attach --existing), which then may name a session without a program; the
  // path form needs its program whatever the line holds, as it always did.
  static std::variant<SessionChoice, int> of(const CommandLine::Parse& parse, bool programNeeded);
};

}  // namespace pevra
