/*
 * Finds running sessions in a folder. Each file named with ".json" is a session's note; its socket
 * has the same name ending in ".sock" in the same folder. `find` reads the note and then connects,
 * so a session is listed only if a host run by this user is listening. `list` applies `find` to
 * every note in a private folder, then sorts the results by name.
 */
#include "pevra-session/session_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "platform/platform.h"
#include "session_io.h"
#include "session_wire.h"

namespace pevra {

// The session is current only when its note's version equals the protocol version this build
// speaks.
bool SessionEntry::current() const {
  return note.version == SessionWire::version;
}

namespace SessionControl {

namespace {

constexpr std::string_view noteSuffix = ".json";
constexpr std::string_view socketSuffix = ".sock";

// Removes the folder part and any leading slashes, then the note suffix: a note path ending in
// "/work.json" gives "work".
std::string nameOf(const std::string& notePath) {
  std::string name = notePath.substr(platform::folderOf(notePath).size());
  name.erase(0, name.find_first_not_of('/'));
  if (name.ends_with(noteSuffix)) name.resize(name.size() - noteSuffix.size());
  return name;
}

// The note's modification time: the host writes its note once, when its program has started.
std::int64_t writtenAt(const std::string& path) {
  struct stat status;
  // A note that cannot be read with lstat is reported as written at time 0.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::int64_t>(status.st_mtime);
}

}  // namespace

std::optional<SessionEntry> find(const SessionPaths& paths) {
  const auto note = SessionNote::read(paths.note());
  if (!note) return std::nullopt;
  // Connecting proves that a host of this user listens; it sees a connection that closes before
  // its first frame, which it drops.
  if (!SessionIO::connect(paths.socket())) return std::nullopt;
  return SessionEntry{nameOf(paths.note()), paths, *note, writtenAt(paths.note())};
}

std::vector<SessionEntry> list(const std::filesystem::path& folder) {
  std::vector<SessionEntry> sessions;
  const std::string where = folder.string();
  // A folder that is not private yields no sessions, and it is not listed at all.
  if (!SessionIO::isPrivateFolder(where)) return sessions;
  const auto names = platform::listDirectory(where);
  if (!names) return sessions;
  for (const std::string& file : *names) {
    // A bare ".json" is skipped by the size test because it would give an empty name.
    if (file.size() <= noteSuffix.size() || !file.ends_with(noteSuffix)) continue;
    const std::string name = file.substr(0, file.size() - noteSuffix.size());
    const SessionPaths paths =
        SessionPaths::at(platform::appendComponent(where, name + std::string(socketSuffix)),
                         platform::appendComponent(where, file));
    if (auto entry = find(paths)) sessions.push_back(std::move(*entry));
  }
  // Sorting makes the order independent of the order the directory listing returns.
  std::sort(sessions.begin(), sessions.end(),
            [](const SessionEntry& a, const SessionEntry& b) { return a.name < b.name; });
  return sessions;
}

}  // namespace SessionControl

}  // namespace pevra
