// Readiness: how a host tells the process that started it whether it serves, the moment it knows.
//
// A host started in the background runs in a session of its own with /dev/null as its standard
// streams, so whoever started it cannot see why it failed, nor when it began to listen. The
// starter therefore hands it the write end of a pipe as descriptor `Readiness::descriptor` and
// names it with the host option "--ready 3". The host writes one report there and closes it:
// "listening\n" once its socket listens and its note is written, or "failed " + the message of
// its set-up failure + "\n" as soon as set-up has failed. Each report is one write shorter than a
// pipe's atomic size, so the reader sees it whole in one read. A host started without the option
// reports nothing, and a host of an older version ignores the option: the reader then falls back
// to trying the socket.
//
// The host owns its end and writes to it without blocking; the reader (HostStart) owns the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "descriptor.h"

namespace pevra {

namespace Readiness {

// The descriptor number on which the host finds the channel, and the option that says so.
inline constexpr int descriptor = 3;
inline constexpr std::string_view option = "--ready";

// The host's end, taken from the descriptor named by "--ready": close-on-exec at once, so that
// the program never inherits it, and non-blocking, so that the host never waits on its reader.
// Empty when `fd` is not an open pipe or socket.
Descriptor adopt(int fd);

// Writes the report and closes the channel; nothing happens when it is already closed.
void reportListening(Descriptor& channel);
void reportFailure(Descriptor& channel, std::string_view message);

// What a reader made of one read of the channel.
struct Report {
  enum class Kind { listening, failed, ended };
  Kind kind = Kind::ended;
  std::string message;  // the failure's message when `kind` is `failed`
};

// Decodes the bytes of one read: empty bytes are the end of the channel without a report.
Report decode(std::string_view bytes);

}  // namespace Readiness

}  // namespace pevra
