/*
 * Relays an attach client's traffic through one poll over four fixed sources: view input, the
 * session socket, view output and the size pipe. Keys from the view become input frames in
 * forHost_, which toHost writes until the socket is full. Size frames go ahead of every frame not
 * yet begun. Host bytes are written straight to the view, and any part the view does not take
 * waits in forView_; the session is not read until that part has gone out. While refusal watching
 * is on, host bytes are held in held_ until they can no longer match the refusal text.
 */
#include "client_relay.h"

#include <poll.h>
#include <unistd.h>

#include "platform/platform.h"
#include "session_io.h"
#include "session_wire.h"

namespace pevra {

namespace {

// Hang-up and error count as ready, so the following read or write runs and meets the end or
// failure.
constexpr short readable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr short writable = POLLOUT | POLLHUP | POLLERR | POLLNVAL;

}  // namespace

ClientRelay::ClientRelay(Ends ends, const WindowSizePipe& sizes,
                         std::vector<std::uint8_t> (*sizeFrame)())
    : ends_(ends),
      sizes_(sizes),
      sizeFrame_(sizeFrame),
      output_(ends.output),
      chunk_(SessionIO::readSize) {}

ClientRelay::Ending ClientRelay::run() {
  using Clock = std::chrono::steady_clock;
  platform::setNonBlocking(ends_.session);
  watching_ = !refusal_.empty();
  // Fixed positions; a source not wanted in a pass gets -1, which the wait skips.
  enum { input, session, output, sizes };
  std::vector<pollfd> sources(4);
  Ending ending = Ending::ended;

  for (;;) {
    // The relay returns only after the view has taken whatever waits for it.
    if (hostEnded_ && viewFrom_ >= forView_.size()) return ending;
    if (inputEnded_ && forHost_.empty()) return Ending::ended;

    const bool viewWaits = viewFrom_ < forView_.size();
    // View input stops at mostQueued: a host that is not reading during a 1 MiB paste stops view
    // reads until toHost drains some of the queue.
    sources[input] = {inputEnded_ || queuedBytes_ >= mostQueued ? -1 : ends_.input, POLLIN, 0};
    // The session is not read while bytes wait for the view, so the host's output follows the
    // view's pace.
    const short sessionEvents = static_cast<short>((viewWaits || hostEnded_ ? 0 : POLLIN) |
                                                   (forHost_.empty() ? 0 : POLLOUT));
    sources[session] = {sessionEvents != 0 ? ends_.session : -1, sessionEvents, 0};
    sources[output] = {viewWaits ? output_ : -1, POLLOUT, 0};
    sources[sizes] = {sizes_.readEnd(), POLLIN, 0};

    // No timeout until the view's input ends. After that, the wait lasts what remains of
    // flushBound since the last write to the host: progress 1500 ms ago leaves 500 ms.
    int timeout = -1;
    if (inputEnded_) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(progress_ + flushBound - Clock::now());
      if (left.count() <= 0) return Ending::ended;
      timeout = static_cast<int>(left.count());
    }
    if (!SessionIO::wait(sources, timeout)) continue;

    if ((sources[session].revents & POLLOUT) ||
        ((sources[session].revents & (POLLHUP | POLLERR)) && !forHost_.empty())) {
      // Poll reported room, so toHost may try again.
      hostFull_ = false;
      if (!toHost()) return Ending::ended;
    }
    // A hang-up reported while reading was off is not treated as a read.
    if ((sources[session].events & POLLIN) && (sources[session].revents & readable) &&
        !fromHost(ending))
      return ending;
    if ((sources[output].revents & writable) && !toView()) return Ending::ended;
    if ((sources[input].revents & readable) && !fromView()) return Ending::ended;
    // The pipe is drained before one frame is built for the current size, so several changes send
    // one frame.
    if (sources[sizes].revents & readable) {
      sizes_.drain();
      std::vector<std::uint8_t> frame = sizeFrame_();
      if (!frame.empty()) queueFrame(std::move(frame), true);
      if (!toHost()) return Ending::ended;
    }
  }
}

bool ClientRelay::fromView() {
  const SessionIO::Read got = SessionIO::read(ends_.input, chunk_.data(), chunk_.size());
  if (got.ended()) {
    // What the view typed before its end still goes to the host, within the bound.
    inputEnded_ = true;
    progress_ = std::chrono::steady_clock::now();
    return true;
  }
  if (!got.hasData()) return true;
  // One read is one input frame, neither split nor joined.
  queueFrame(SessionWire::message(SessionWire::Kind::input, chunk_.data(), got.count), false);
  return toHost();
}

// With [A (partly sent), S1, B] queued, a new size S2 gives [A, S2, B]. A frame already begun
// keeps its place, because its bytes are partly on the wire.
void ClientRelay::queueFrame(std::vector<std::uint8_t> frame, bool size) {
  queuedBytes_ += frame.size();
  if (!size) {
    forHost_.push_back(Queued{std::move(frame), false});
    return;
  }
  // A size goes before every frame not yet begun, and replaces the sizes waiting there: only the
  // newest size matters, and it must not be applied before an older one.
  const auto firstFree = forHost_.begin() + (sentOfFirst_ > 0 ? 1 : 0);
  for (auto entry = firstFree; entry != forHost_.end();) {
    if (entry->size) {
      queuedBytes_ -= entry->bytes.size();
      entry = forHost_.erase(entry);
    } else {
      ++entry;
    }
  }
  forHost_.insert(forHost_.begin() + (sentOfFirst_ > 0 ? 1 : 0), Queued{std::move(frame), true});
}

// The first partial write sets hostFull_, and later writes wait for POLLOUT.
bool ClientRelay::toHost() {
  while (!forHost_.empty() && !hostFull_) {
    const std::vector<std::uint8_t>& first = forHost_.front().bytes;
    const auto written = SessionIO::writeNow(ends_.session, first.data() + sentOfFirst_,
                                             first.size() - sentOfFirst_);
    if (!written) return false;
    if (*written > 0) progress_ = std::chrono::steady_clock::now();
    sentOfFirst_ += *written;
    queuedBytes_ -= *written;
    if (sentOfFirst_ < first.size()) {
      hostFull_ = true;
      break;
    }
    forHost_.pop_front();
    sentOfFirst_ = 0;
  }
  return true;
}

// With refusal "no", bytes "n" then "o" stay held. A close then gives refused, but any byte that
// departs from the text sends everything held to the view.
bool ClientRelay::fromHost(Ending& ending) {
  const SessionIO::Read got = SessionIO::read(ends_.session, chunk_.data(), chunk_.size());
  if (got.ended()) {
    if (watching_) {
      const std::string_view held(reinterpret_cast<const char*>(held_.data()), held_.size());
      if (held == refusal_) {
        ending = Ending::refused;
        return false;
      }
      watching_ = false;
      forView_ = std::move(held_);
      viewFrom_ = 0;
    }
    hostEnded_ = true;
    return true;
  }
  if (!got.hasData()) return true;
  if (watching_) {
    held_.insert(held_.end(), chunk_.begin(),
                 chunk_.begin() + static_cast<std::ptrdiff_t>(got.count));
    const std::string_view held(reinterpret_cast<const char*>(held_.data()), held_.size());
    if (held.size() <= refusal_.size() && refusal_.substr(0, held.size()) == held) return true;
    watching_ = false;
    forView_ = std::move(held_);
    viewFrom_ = 0;
    return toView();
  }
  return deliver(chunk_.data(), got.count);
}

// Only the part the view does not take is copied. forView_ is empty here because the session is
// not read while it holds bytes.
bool ClientRelay::deliver(const std::uint8_t* bytes, std::size_t count) {
  const auto written = SessionIO::writeNow(output_, bytes, count, SessionIO::Target::terminal);
  if (!written) return false;
  if (*written < count) {
    forView_.assign(bytes + *written, bytes + count);
    viewFrom_ = 0;
  }
  return true;
}

bool ClientRelay::toView() {
  const auto written =
      SessionIO::writeNow(output_, forView_.data() + viewFrom_, forView_.size() - viewFrom_,
                          SessionIO::Target::terminal);
  if (!written) return false;
  viewFrom_ += *written;
  if (viewFrom_ >= forView_.size()) {
    forView_.clear();
    viewFrom_ = 0;
  }
  return true;
}

}  // namespace pevra
