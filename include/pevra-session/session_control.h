// SessionControl: what an application that embeds the terminal view asks of a session.
//
// Each operation stands alone, blocks the calling thread, keeps no state and may be called from
// any thread. None reports an error other than by its result; none raises SIGPIPE.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pevra-session/session_paths.h"
#include "pevra-session/session_state.h"  // SessionControl::state

namespace pevra {

namespace SessionControl {

// The program name of the session at `paths`, when its note carries the current protocol version
// and its socket accepts a connection from this user; nothing otherwise.
std::optional<std::string> running(const SessionPaths& paths);

// Asks the session's host to end, waits up to `milliseconds` for it to close the connection, then
// up to 3 seconds for the host process to go. A host that still answers after that is killed and
// its files removed, but only while it is still the process the note named.
void end(const SessionPaths& paths, std::int32_t milliseconds);

// Installs the executable at `bundled` into `folder` as "pevra-session-<FNV-1a 64 hex>", reusing
// an identical copy. With `keeping` false, removes the other "pevra-session-" entries of `folder`.
// Gives the installed copy's path, or nothing when no executable copy could be made.
std::optional<std::filesystem::path> helper(const std::filesystem::path& bundled,
                                            const std::filesystem::path& folder, bool keeping);

}  // namespace SessionControl

}  // namespace pevra
