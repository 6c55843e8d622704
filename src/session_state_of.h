// The session state (pevra-session/session_state.h) that a host answers, read from the modes it
// tracks: the title as the program set it, and the directory as a path decoded from the file:
// URL of OSC 7.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "pevra-session/session_state.h"
#include "terminal_modes.h"

namespace pevra {

SessionState stateOf(const TerminalModes& modes);

// The path an OSC 7 announcement names: file://HOST/PATH with PATH percent-decoded, kitty's
// kitty-shell-cwd://HOST/PATH as written, or a bare absolute path; nothing for anything else.
std::optional<std::string> directoryOf(std::span<const std::uint8_t> announced);

}  // namespace pevra
