// `list [--folder F] [--json]`: the sessions running in the folder. Status 0 also when there are
// none, as with ls; a folder that is not private to this user cannot hold sessions and is misuse.
#include <sys/stat.h>

#include "commands/arguments.h"
#include "commands/commands.h"
#include "commands/output.h"
#include "commands/session_report.h"
#include "pevra-session/session_list.h"
#include "session_io.h"

namespace pevra {

int Commands::list(const CommandLine::Parse& parse, const char*) {
  const auto arguments = Arguments::read(parse, {"--folder", "--json"}, false);
  if (!arguments) return CommandLine::misuse;
  const std::filesystem::path folder = arguments->where();

  struct stat status;
  if (::lstat(folder.c_str(), &status) == 0 && !SessionIO::isPrivateFolder(folder.string())) {
    complain(parse.command, folder.string() + " is not a folder private to this user");
    return CommandLine::failure;
  }
  std::string text;
  const auto sessions = SessionControl::list(folder);
  std::vector<std::optional<SessionState>> states;
  for (const SessionEntry& session : sessions) states.push_back(SessionReport::stateOf(session));
  if (arguments->json) {
    for (std::size_t i = 0; i < sessions.size(); ++i)
      text += SessionReport::json(sessions[i], states[i]);
  } else {
    text = SessionReport::table(sessions, states);
  }
  return answer(text);
}

}  // namespace pevra
