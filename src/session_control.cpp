#include "pevra-session/session_control.h"

#include <unistd.h>

#include <chrono>
#include <csignal>

#include "descriptor.h"
#include "pevra-session/session_note.h"
#include "platform/platform.h"
#include "session_io.h"
#include "session_wire.h"

namespace pevra {

namespace SessionControl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int answerPoll = 50;            // milliseconds per wait for the host's answer
constexpr int hostGrace = 3000;           // milliseconds the host process may take to go
constexpr useconds_t hostPause = 20000;   // between two looks at a host known only by its id
constexpr std::int32_t smallestHost = 2;  // 0 and 1 are never a session's host

bool exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Reads and discards until the host closes the connection or the deadline passes. The time is
// checked before each wait, so a non-positive `milliseconds` does not wait at all.
void awaitClose(int connection, std::int32_t milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < deadline) {
    if (!SessionIO::ready({connection}, answerPoll).empty() && !SessionIO::read(connection)) return;
  }
}

}  // namespace

std::optional<std::string> running(const SessionPaths& paths) {
  const auto note = SessionNote::read(paths.note());
  if (!note || note->version != SessionWire::version) return std::nullopt;
  // Connecting proves a host of this user listens; nothing is sent, so the host only sees a
  // connection that closes before its first frame.
  if (!SessionIO::connect(paths.socket())) return std::nullopt;
  return note->program;
}

void end(const SessionPaths& paths, std::int32_t milliseconds) {
  // Read before asking: a host that obeys removes its note as it ends.
  const auto note = SessionNote::read(paths.note());
  const pid_t host = note ? note->host : 0;
  const bool watched = note && host >= smallestHost && host != ::getpid();
  // Held from before the request on, so that the host's end shows as soon as it exits (a host
  // stays a zombie while the attach that started it lives, and a zombie still answers kill(pid,
  // 0)), and so that a force later reaches this very process even if its id has been reused.
  const Descriptor handle(watched ? platform::openProcess(host) : -1);
  const auto ended = [&](int waiting) {
    if (handle) return platform::processEnded(handle.get(), waiting);
    // Without a handle, only the id: it is gone when kill finds nobody.
    const auto deadline = Clock::now() + std::chrono::milliseconds(waiting);
    while (exists(host)) {
      if (Clock::now() >= deadline) return false;
      ::usleep(hostPause);
    }
    return true;
  };

  if (auto connection = SessionIO::connect(paths.socket())) {
    if (SessionIO::write(connection->get(), SessionWire::message(SessionWire::Kind::end, {})))
      awaitClose(connection->get(), milliseconds);
  }

  if (!watched) return;
  ended(hostGrace);

  if (!SessionIO::connect(paths.socket())) return;
  // Something still answers, but it may be a newer host that took the session over while the old
  // one went, and the old id may by now belong to some unrelated process of this user. Force only
  // the noted process while it lives and the note at the path still names it; anything else is
  // the newer session's, and stays.
  if (ended(0)) return;
  const auto current = SessionNote::read(paths.note());
  if (!current || current->host != host) return;
  if (handle)
    platform::signalProcess(handle.get(), host, SIGKILL);
  else
    ::kill(host, SIGKILL);
  ::unlink(paths.socket().c_str());
  ::unlink(paths.note().c_str());
}

}  // namespace SessionControl

}  // namespace pevra
