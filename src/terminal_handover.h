// TerminalHandOver: the attach client's side of handing the view's terminal to the host.
//
// When standard input and output are the same terminal, the client sends that terminal to the
// host with its hello (SessionWire::Feature::handTerminal, SCM_RIGHTS). A host that takes it reads
// the view's keys and writes the replay and the output to it itself, so every key and every byte
// of output crosses one process instead of two; it says so with SessionWire::terminalTaken. The
// client then only forwards window-size changes and waits, using no CPU, until the host closes the
// connection. A host that predates the feature refuses the hello with its usual text, and one that
// cannot use the terminal closes the connection without a word; either way the client joins it
// again with the relay (session_client.h). One thread.
#pragma once

#include <cstdint>
#include <vector>

#include "window_size_pipe.h"

namespace pevra {

namespace TerminalHandOver {

// True when descriptors 0 and 1 are one and the same terminal.
bool possible();

enum class Answer : std::uint8_t {
  // The host took the terminal.
  taken,
  // The host refused the hello with its refusal text: an older host.
  refused,
  // The host closed the connection otherwise (it could not use the terminal, or it ended).
  ended,
};

// Waits for the host's answer to a hello that handed the terminal over. Bytes that are neither
// answer (which no host sends) are written to the view.
Answer await(int session);

// Forwards every size change as a size frame until the host closes the connection.
void followSizes(int session, const WindowSizePipe& sizes,
                 std::vector<std::uint8_t> (*sizeFrame)());

}  // namespace TerminalHandOver

}  // namespace pevra
