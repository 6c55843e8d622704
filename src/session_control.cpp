#include "pevra-session/session_control.h"

#include <unistd.h>

#include <chrono>
#include <csignal>

#include "pevra-session/session_note.h"
#include "session_io.h"
#include "session_wire.h"

namespace pevra {

namespace SessionControl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int answerPoll = 50;                       // milliseconds per wait for the host's answer
constexpr auto hostGrace = std::chrono::seconds(3);  // how long the host process may take to go
constexpr useconds_t hostPause = 20000;              // between two looks at the host process
constexpr std::int32_t smallestHost = 2;             // 0 and 1 are never a session's host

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

  if (auto connection = SessionIO::connect(paths.socket())) {
    if (SessionIO::write(connection->get(), SessionWire::message(SessionWire::Kind::end, {})))
      awaitClose(connection->get(), milliseconds);
  }

  if (!note) return;
  const pid_t host = note->host;
  if (host < smallestHost || host == ::getpid()) return;

  const auto deadline = Clock::now() + hostGrace;
  while (Clock::now() < deadline && exists(host)) ::usleep(hostPause);

  if (!SessionIO::connect(paths.socket())) return;
  // Something still answers, but it may be a newer host that took the session over while the old
  // one went, and the old id may by now belong to some unrelated process of this user. Force only
  // a process that still exists and that the note at the path still names; anything else is the
  // newer session's, and stays.
  if (!exists(host)) return;
  const auto current = SessionNote::read(paths.note());
  if (!current || current->host != host) return;
  ::kill(host, SIGKILL);
  ::unlink(paths.socket().c_str());
  ::unlink(paths.note().c_str());
}

}  // namespace SessionControl

}  // namespace pevra
