// SessionReport: how `list` and `running` show a session, for people and as JSON.
//
// The JSON form is one compact object per line, so that any language can read the output line by
// line. Its members, in this order (docs/pevra-session.1 documents them; "format" changes only
// when a member changes meaning or goes away, never for a new one):
//   "format"   1
//   "name"     the session name
//   "state"    "running", "other-version" (a host of another protocol: it can be ended, not
//              joined) or, from `running` only, "absent"
//   "program"  the program's name from the note        (not when absent)
//   "host"     the host's process id                    (not when absent)
//   "version"  the host's protocol version              (not when absent)
//   "started"  when the host started, seconds since 1970 (UTC) (not when absent)
//   "title", "directory"  the window title and working directory the program last announced
//              (only when the host knows them: SessionControl::state)
//   "socket", "note"  the session's two paths
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pevra-session/session_list.h"
#include "pevra-session/session_state.h"

namespace pevra {

namespace SessionReport {

inline constexpr int format = 1;

// The state to show beside a session: asked of hosts of this version only, since older ones do
// not know the question.
std::optional<SessionState> stateOf(const SessionEntry& session);

// One JSON line for a session that was found, or for the absent session `name` at `paths`.
std::string json(const SessionEntry& session, const std::optional<SessionState>& state);
std::string absent(const std::string& name, const SessionPaths& paths);

// A table with a heading line, one line per session, columns aligned, and a TITLE column when a
// session has a title; empty for no sessions. `states` go with `sessions`, index by index.
std::string table(const std::vector<SessionEntry>& sessions,
                  const std::vector<std::optional<SessionState>>& states);

}  // namespace SessionReport

}  // namespace pevra
