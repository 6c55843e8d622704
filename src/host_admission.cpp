// SessionHost: admitting a waiting connection, and applying the frames of the admitted client.
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>

#include "session_host.h"
#include "session_io.h"
#include "session_state_of.h"

namespace pevra {

namespace {

// Sent, unframed, to a connection whose first frame is anything but a hello of this version.
constexpr std::string_view refusal =
    "This terminal session was started by another version of the app. Stop it from the "
    "panel\u2019s menu to start a new one.\r\n";

std::uint16_t bigEndian16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

bool SessionHost::hello(int fd) {
  const auto entry = std::find_if(waiting.begin(), waiting.end(),
                                  [fd](const Waiting& w) { return w.connection.get() == fd; });
  if (entry == waiting.end()) return false;

  const std::size_t count = SessionIO::read(fd, buffer.data(), buffer.size());
  if (count == 0) {
    waiting.erase(entry);
    return false;
  }
  entry->received.insert(entry->received.end(), buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(count));
  const auto frames = SessionWire::messages(entry->received);
  if (!frames) {
    waiting.erase(entry);
    return false;
  }
  if (frames->empty()) return false;

  Waiting decided = std::move(*entry);
  waiting.erase(entry);
  const auto& [kind, payload] = frames->front();
  if (kind == SessionWire::Kind::end) return true;
  if (kind == SessionWire::Kind::state) {
    // Answered and closed; the admitted client, if any, never notices.
    const std::string answer = stateOf(memory.now()).json();
    SessionIO::writeWithin(fd, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(),
                           sendTimeout);
    return false;
  }
  if (kind == SessionWire::Kind::hello && payload.size() == 1 && payload[0] == SessionWire::version)
    return admit(std::move(decided), *frames);

  SessionIO::writeWithin(fd, reinterpret_cast<const std::uint8_t*>(refusal.data()), refusal.size(),
                         sendTimeout);
  return false;
}

bool SessionHost::admit(Waiting&& admitted, const std::vector<SessionWire::Frame>& frames) {
  // The earlier client, if any, is closed here without a word; the session goes on.
  client = std::move(admitted.connection);
  sized = false;
  clientInputWaits = false;
  inbox = std::move(admitted.received);

  // Nothing else happens between this and the next read of the terminal, so the replay reaches
  // the client before any later output.
  if (!sendReplay()) {
    dropClient();
    return false;
  }
  for (std::size_t i = 1; i < frames.size() && client; ++i) {
    if (apply(frames[i])) return true;
  }
  // The view's size is applied now: a program that waited for it starts at that size.
  if (client) startWaitingProgram();
  return false;
}

bool SessionHost::sendReplay() {
  // The replay goes out a buffer at a time while the memory is still being filtered: a terminal
  // that attaches sees the first of a long replay at once, and no replay-sized copy is made. The
  // whole replay, not each piece, has the connection's time bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sendTimeout);
  std::size_t held = 0;
  bool failed = false;
  auto deliver = [&](const std::uint8_t* bytes, std::size_t count) {
    failed = failed || !SessionIO::writeBefore(client.get(), bytes, count, deadline);
  };
  memory.show([&](std::span<const std::uint8_t> piece) {
    if (failed) return;
    if (held + piece.size() > buffer.size()) {
      deliver(buffer.data(), held);
      held = 0;
    }
    if (piece.size() >= buffer.size()) {
      deliver(piece.data(), piece.size());
      return;
    }
    std::memcpy(buffer.data() + held, piece.data(), piece.size());
    held += piece.size();
  });
  if (held > 0) deliver(buffer.data(), held);
  return !failed;
}

bool SessionHost::apply(const SessionWire::Frame& frame) {
  switch (frame.first) {
    case SessionWire::Kind::hello:
    case SessionWire::Kind::state:
      return false;
    case SessionWire::Kind::input:
      writeInput(frame.second);
      return false;
    case SessionWire::Kind::size:
      applySize(frame.second);
      return false;
    case SessionWire::Kind::end:
      return true;
  }
  return false;
}

void SessionHost::applySize(const std::vector<std::uint8_t>& payload) {
  if (payload.size() != 8) return;
  const SessionWire::Size given{bigEndian16(payload, 0), bigEndian16(payload, 2),
                                bigEndian16(payload, 4), bigEndian16(payload, 6)};
  if (given.rows == 0 || given.columns == 0) return;
  // A full-screen program redraws only when its size changes. A client that attaches with the
  // size the program already has would leave it showing a stale or empty alternate screen, so
  // the first size of each client comes as one row fewer and then the real size.
  if (!sized && given.rows >= 2 && memory.now().onOtherScreen()) {
    size = given;
    --size.rows;
    setWindowSize(size);
  }
  sized = true;
  size = given;
  setWindowSize(size);
}

void SessionHost::setWindowSize(const SessionWire::Size& to) {
  winsize window{};
  window.ws_row = to.rows;
  window.ws_col = to.columns;
  window.ws_xpixel = to.width;
  window.ws_ypixel = to.height;
  ::ioctl(terminal.get(), TIOCSWINSZ, &window);
}

void SessionHost::writeInput(const std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return;
  if (inputPending()) {
    // Keeps the order of what the client typed: new input goes behind what is still waiting.
    unwritten.erase(unwritten.begin(),
                    unwritten.begin() + static_cast<std::ptrdiff_t>(unwrittenFrom));
    unwrittenFrom = 0;
    unwritten.insert(unwritten.end(), payload.begin(), payload.end());
    clientInputWaits = true;
    return;
  }
  const auto written = SessionIO::writeNow(terminal.get(), payload.data(), payload.size(),
                                           SessionIO::Target::terminal);
  // A terminal that fails has lost its program; the end of its output ends the session.
  if (!written || *written == payload.size()) return;
  unwritten.assign(payload.begin() + static_cast<std::ptrdiff_t>(*written), payload.end());
  unwrittenFrom = 0;
  clientInputWaits = true;
}

void SessionHost::flushInput() {
  const auto written =
      SessionIO::writeNow(terminal.get(), unwritten.data() + unwrittenFrom,
                          unwritten.size() - unwrittenFrom, SessionIO::Target::terminal);
  if (written) unwrittenFrom += *written;
  if (!written || !inputPending()) {
    unwritten.clear();
    unwrittenFrom = 0;
  }
}

}  // namespace pevra
