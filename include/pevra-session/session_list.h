// SessionList: the sessions that are running in a folder, for an application or a shell that
// shows them, and the one at a session's paths with what its host published about itself.
//
// A session is found through its note file ("NAME.json") and counted only while its socket
// ("NAME.sock", beside the note) accepts a connection from this user, so a note left behind by a
// host that was killed is not a session. Sessions of another protocol version are found too:
// they can be listed and ended, though not attached to. Like SessionControl's other operations,
// these block the calling thread for one file read and one connection per session, keep no state
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pevra-session/session_note.h"
#include "pevra-session/session_paths.h"

namespace pevra {

struct SessionEntry {
  std::string name;          // the note's file name without ".json"
  SessionPaths paths;        // the socket and the note
  SessionNote note;          // the program's name, the host's process id, the protocol version
  std::int64_t started = 0;  // when the host published its note, in seconds since 1970 (UTC)

  // Whether the session speaks this library's protocol, so that attach and running work with it.
  bool current() const;

  bool operator==(const SessionEntry&) const = default;
};

namespace SessionControl {

// The sessions whose notes lie in `folder`, ordered by name. Empty when the folder is missing,
// is not a directory private to this user, or holds no running session.
std::vector<SessionEntry> list(const std::filesystem::path& folder);

// The session at `paths` as list() shows it, of any protocol version; nothing when its note cannot
// be read from a private folder or its socket does not answer.
std::optional<SessionEntry> find(const SessionPaths& paths);

}  // namespace SessionControl

}  // namespace pevra
