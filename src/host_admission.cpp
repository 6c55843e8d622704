// SessionHost: admitting a waiting connection, and applying the frames of the admitted client.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::uint16_t bigEndian16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

bool SessionHost::hello(int fd) {
  const auto entry = std::find_if(waiting.begin(), waiting.end(),
                                  [fd](const Waiting& w) { return w.connection.get() == fd; });
  if (entry == waiting.end()) return false;

  const SessionIO::Read got =
      SessionIO::readWithDescriptor(fd, buffer.data(), buffer.size(), entry->handed);
  if (got.ended()) {
    waiting.erase(entry);
    return false;
  }
  if (!got.hasData()) return false;
  entry->received.insert(entry->received.end(), buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(got.count));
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
    SessionIO::writeNow(fd, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    return false;
  }
  // The version, optionally followed by one byte of feature bits (session_wire.h).
  if (kind == SessionWire::Kind::hello && (payload.size() == 1 || payload.size() == 2) &&
      payload[0] == SessionWire::version) {
    const std::uint8_t features = payload.size() == 2 ? payload[1] : 0;
    // A client that asked to hand over its terminal and sent none that the host can use is
    // closed without a word; the client admitted before it stays.
    if (!SessionWire::asks(features, SessionWire::Feature::handTerminal))
      return admit(std::move(decided), features, Descriptor(), *frames);
    Descriptor taken = takeTerminal(decided.handed);
    if (!taken) return false;
    return admit(std::move(decided), features, std::move(taken), *frames);
  }

  // A fresh connection has an empty socket buffer, so the short text goes out in one write; the
  // host does not wait for a peer that does not read it.
  const std::string_view refusal = SessionWire::refusal;
  SessionIO::writeNow(fd, reinterpret_cast<const std::uint8_t*>(refusal.data()), refusal.size());
  return false;
}

Descriptor SessionHost::takeTerminal(const Descriptor& handed) {
  if (!handed || !::isatty(handed.get())) return Descriptor();
  // The handed descriptor shares its description, and with it the blocking mode, with the view's
  // shell; the host reads and writes through a description of its own (platform.h). It must be
  // the very device that was handed over.
  Descriptor own(platform::reopenTerminal(handed.get()));
  struct stat given, opened;
  if (!own || ::fstat(handed.get(), &given) != 0 || ::fstat(own.get(), &opened) != 0 ||
      given.st_rdev != opened.st_rdev || !S_ISCHR(opened.st_mode))
    return Descriptor();
  return own;
}

bool SessionHost::admit(Waiting&& admitted, std::uint8_t features, Descriptor terminalTaken,
                        const std::vector<SessionWire::Frame>& frames) {
  // The earlier client, if any, is closed here without a word, and a terminal it handed over is
  // released; the session goes on.
  view = std::move(terminalTaken);
  client = std::move(admitted.connection);
  if (view) {
    // The one byte on the connection that tells the client its terminal is taken; a fresh
    // connection has room for it.
    const std::uint8_t taken = SessionWire::terminalTaken;
    SessionIO::writeNow(client.get(), &taken, 1);
  }
  sized = false;
  clientInputWaits = false;
  inbox = std::move(admitted.received);

  // The replay covers the output up to the admission point, and the live output is served from
  // there. The replay leaves out a sequence still unfinished at the end of the memory, so the
  // admission point is the start of that sequence: the client receives it whole, live, once the
  // program finishes it, and never a torn tail of it.
  if (!sendReplay(SessionWire::asks(features, SessionWire::Feature::markReplay))) {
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

bool SessionHost::sendReplay(bool marked) {
  // The replay goes out a buffer at a time while the memory is still being filtered, so that a
  // terminal that attaches sees the first of a long replay at once; only what the client does
  // not take now is kept, in its feed, to be served as it drains.
  const int fd = outputFd();
  const SessionIO::Target target = view ? SessionIO::Target::terminal : SessionIO::Target::anything;
  std::vector<std::uint8_t> rest;
  std::size_t held = 0;
  bool failed = false;
  const auto deliver = [&](const std::uint8_t* bytes, std::size_t count) {
    if (failed || count == 0) return;
    if (!rest.empty()) {
      rest.insert(rest.end(), bytes, bytes + count);
      return;
    }
    const auto written = SessionIO::writeNow(fd, bytes, count, target);
    if (!written) {
      failed = true;
      return;
    }
    if (*written < count) rest.assign(bytes + *written, bytes + count);
  };
  const auto take = [&](std::span<const std::uint8_t> piece) {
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
  };
  memory.show(take);
  if (marked) {
    const std::string_view marker = SessionWire::replayEnd;
    take(std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()));
  }
  deliver(buffer.data(), held);
  if (failed) return false;
  feed.begin(std::move(rest), memory.unfinishedFrom(), std::chrono::steady_clock::now());
  return true;
}

bool SessionHost::apply(const SessionWire::Frame& frame) {
  switch (frame.first) {
    case SessionWire::Kind::hello:
    case SessionWire::Kind::state:
      return false;
    case SessionWire::Kind::input:
      // A client that handed its terminal over types into that terminal; input on its connection
      // would mix with those keys in no defined order, and escape the bound on held keys.
      if (!view) writeInput(frame.second.data(), frame.second.size());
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
  // the first size of each client comes as one row fewer and, `redrawPause` later, the real size:
  // two changes back to back both land before the program's SIGWINCH handler reads the size, and
  // a program that redraws only on a real change would see none.
  if (!sized && given.rows >= 2 && memory.now().onOtherScreen()) {
    SessionWire::Size smaller = given;
    --smaller.rows;
    setWindowSize(smaller);
    sized = true;
    size = given;
    redrawAt = std::chrono::steady_clock::now() + redrawPause;
    return;
  }
  // A later size replaces the real size still waiting, and is itself a change the program sees.
  redrawAt.reset();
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

void SessionHost::writeInput(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  if (inputPending()) {
    // Keeps the order of what the client typed: new input goes behind what is still waiting.
    // The written head is dropped only once it is most of the queue, so a long paste costs no
    // copy of the whole queue per frame.
    if (unwrittenFrom >= unwritten.size() / 2) {
      unwritten.erase(unwritten.begin(),
                      unwritten.begin() + static_cast<std::ptrdiff_t>(unwrittenFrom));
      unwrittenFrom = 0;
    }
    unwritten.insert(unwritten.end(), bytes, bytes + count);
    clientInputWaits = true;
    return;
  }
  const auto written =
      SessionIO::writeNow(terminal.get(), bytes, count, SessionIO::Target::terminal);
  // A terminal that fails has lost its program; the end of its output ends the session.
  if (!written || *written == count) return;
  unwritten.assign(bytes + *written, bytes + count);
  unwrittenFrom = 0;
  clientInputWaits = true;
}

void SessionHost::flushInput() {
  const auto written =
      SessionIO::writeNow(terminal.get(), unwritten.data() + unwrittenFrom,
                          unwritten.size() - unwrittenFrom, SessionIO::Target::terminal);
  if (written) unwrittenFrom += *written;
  if (!written || !inputPending()) {
    // A queue that held a paste gives its memory back.
    std::vector<std::uint8_t>().swap(unwritten);
    unwrittenFrom = 0;
    clientInputWaits = false;
  }
}

}  // namespace pevra
