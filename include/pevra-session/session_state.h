// SessionState: what a running session shows about itself outside its screen, for an application
// that labels its tabs or windows without attaching.
//
// The host follows the window title (OSC 0 and OSC 2, through XTWINOPS 22/23 saves and restores)
// and the working directory (OSC 7) that its program announces, like the terminal modes, and
// answers a state query with them as one compact JSON object: {"title":"…","directory":"…"},
// a member left out when it is unknown. The directory is the path of the announced file: URL,
// percent-decoded. Hosts of this version answer; older ones close the connection, and the query
// gives nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pevra-session/session_paths.h"

namespace pevra {

struct SessionState {
  // The window title, as the program set it (UTF-8 as far as the program wrote UTF-8).
  std::optional<std::string> title;
  // The working directory the program last announced.
  std::optional<std::string> directory;

  bool operator==(const SessionState&) const = default;

  // The compact JSON object the host answers, members in the order title, directory.
  std::string json() const;
  // Decodes an answer: nothing unless it is one JSON object; members that are not strings, and
  // members of other names, are ignored.
  static std::optional<SessionState> fromJson(std::string_view text);
};

namespace SessionControl {

// Asks the session at `paths` for its state: connects (the folder must be private and the host
// this user's), sends one `state` frame and reads the answer, for at most one second in all.
// Nothing when no host of this user answers there, or it is too old to know the question. The
// session and its attached view notice nothing.
std::optional<SessionState> state(const SessionPaths& paths);

}  // namespace SessionControl

}  // namespace pevra
