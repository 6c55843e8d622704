// SessionClient: the `attach` command, run by an application's terminal view.
//
// It joins the session's host (starting one when none answers, see host_start.h) and puts the
// view's terminal into raw mode. When its standard input and output are one terminal it hands that
// terminal to the host, which then reads the keys and writes the output itself
// (terminal_handover.h), and only forwards window-size changes as size frames. Otherwise, and
// with a host that does not take the terminal, it relays (client_relay.h): keyboard bytes to the
// host as input frames, the host's bytes to the view unchanged, and size changes as size frames.
// One thread; the SIGWINCH handler only writes a byte into a self-pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pevra-session/session_paths.h"

namespace pevra {

namespace SessionClient {

// What an attach may ask for beyond the relay.
struct AttachOptions {
  // When the session cannot be reached, say why on standard error (the host's own failure text,
  // for one); the view's bytes stay the same.
  bool verbose = false;
  // Have the host mark the end of the replay with SessionWire::replayEnd.
  bool markReplay = false;
  bool existing = false;  // only join: when no host answers, say so and give 1 without starting one
  // Relay keys and output through this process even when the view's terminal could be handed to
  // the host (terminal_handover.h), as a client whose input and output are not one terminal does.
  bool relay = false;
};

// Attaches standard input and output to the session and gives the process's exit status: 0 when
// the connection ends, 1 when no host could be reached or the session is the one this client runs
// in. `program` and `arguments` are used only when a host has to be started; `executable` is this
// program's own path.
std::int32_t attach(const SessionPaths& paths, const std::string& program,
                    const std::vector<std::string>& arguments, const std::string& executable,
                    const AttachOptions& options = {});

}  // namespace SessionClient

}  // namespace pevra
