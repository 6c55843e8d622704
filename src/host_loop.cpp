// SessionHost::run(): set-up, the note, and the loop that serves the session until it ends.
#include <signal.h>
#include <unistd.h>

#include "pevra-session/session_note.h"
#include "process_signals.h"
#include "readiness.h"
#include "session_host.h"
#include "session_io.h"

namespace pevra {

namespace {

constexpr short readable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr std::uint8_t cancel = 0x18;
constexpr std::uint8_t escape = 0x1B;

}  // namespace

std::int32_t SessionHost::run() {
  ProcessSignals::resetForHost();
  platform::returnLargeBlocks();
  // A client that vanishes must fail a write, not end the host; the host outlives the terminal
  // view that started it.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  try {
    listen();
  } catch (const Failure& failure) {
    Readiness::reportFailure(readiness, failure.message());
    throw;
  }
  try {
    openTerminal();
  } catch (const Failure& failure) {
    finish();
    Readiness::reportFailure(readiness, failure.message());
    throw;
  }
  publishNote();
  // Only now: whoever waits for this report may at once connect, or read the note.
  Readiness::reportListening(readiness);

  try {
    while (!serve()) {
    }
  } catch (const Failure&) {
    // The program, started late, could not be started.
    finish();
    throw;
  }
  const std::int32_t status = reap();
  finish();
  return status;
}

void SessionHost::publishNote() {
  const SessionNote note{program, static_cast<std::int32_t>(::getpid()), SessionWire::version};
  platform::writeFileAtomically(paths.note(), note.json());
  platform::setPermissions(paths.note(), 0600);
  madeNote = platform::identity(paths.note());
}

bool SessionHost::serve() {
  using Clock = std::chrono::steady_clock;
  if (programWait() == 0) startProgram();
  watches.clear();
  roles.clear();
  const auto watch = [this](int fd, short events, Role role) {
    watches.push_back(pollfd{fd, events, 0});
    roles.push_back(role);
  };

  // A client far behind that still takes bytes holds the program back: its output waits in its
  // terminal meanwhile. One that has stopped taking them holds nothing (client_feed.h); the
  // `stallCheck` wake-up of timeLimit() notices when that happens.
  const bool waitForClient =
      client && feed.behindBy(memory) >= mostBehind && feed.keepingUp(Clock::now());
  watch(terminal.get(),
        static_cast<short>((waitForClient ? 0 : POLLIN) | (inputPending() ? POLLOUT : 0)),
        Role::terminal);
  // A client with nothing to read and nothing owed is not even watched, or its hang-up would
  // wake every wait.
  if (client && view) {
    // Keys and output go through the handed terminal; the connection carries only sizes and the
    // end, which are read even while the keys are held, so that a size never waits for a paste.
    const short events =
        static_cast<short>((holdingClient() ? 0 : POLLIN) | (feed.waiting(memory) ? POLLOUT : 0));
    if (events != 0) watch(view.get(), events, Role::view);
    watch(client.get(), POLLIN, Role::client);
  } else if (client) {
    const short events =
        static_cast<short>((holdingClient() ? 0 : POLLIN) | (feed.waiting(memory) ? POLLOUT : 0));
    if (events != 0) watch(client.get(), events, Role::client);
  }
  for (const Waiting& connection : waiting)
    watch(connection.connection.get(), POLLIN, Role::waiting);

  if (listenerResumes && *listenerResumes <= Clock::now()) listenerResumes.reset();
  // Last, so that a connection accepted in this pass cannot take the number of one closed
  // earlier in the pass before that entry has been passed over.
  if (!listenerResumes) watch(listener.get(), POLLIN, Role::listener);

  if (SessionIO::wait(watches, timeLimit(Clock::now()))) {
    for (std::size_t i = 0; i < watches.size(); ++i) {
      const short events = watches[i].revents;
      const int fd = watches[i].fd;
      if (events == 0) continue;
      switch (roles[i]) {
        case Role::terminal:
          if ((events & readable) && relayOutput()) return true;
          if ((events & POLLOUT) && inputPending()) flushInput();
          break;
        case Role::client:
          if (fd != client.get()) break;
          // A hang-up or error with bytes owed shows in the write, which drops the client.
          if (!view && (events & (POLLOUT | POLLHUP | POLLERR)) && feed.waiting(memory))
            serveClient();
          if (client && (watches[i].events & POLLIN) && (events & readable) && clientData())
            return true;
          break;
        case Role::view:
          if (fd != view.get()) break;
          if ((events & (POLLOUT | POLLHUP | POLLERR)) && feed.waiting(memory)) serveClient();
          if (view && (watches[i].events & POLLIN) && (events & readable)) viewKeys();
          break;
        case Role::waiting:
          if (hello(fd)) return true;
          break;
        case Role::listener:
          acceptConnection();
          break;
      }
    }
  }
  timersDue(Clock::now());
  return false;
}

int SessionHost::timeLimit(std::chrono::steady_clock::time_point now) const {
  std::optional<std::chrono::steady_clock::time_point> first;
  const auto consider = [&first](std::chrono::steady_clock::time_point at) {
    if (!first || at < *first) first = at;
  };
  if (listenerResumes) consider(*listenerResumes);
  if (redrawAt) consider(*redrawAt);
  // A program that waits for its first view starts when its time is up (host_program.cpp).
  if (programDue) consider(*programDue);
  // While output waits for the client, its socket is tried every `stallCheck`: see timersDue().
  if (client && feed.waiting(memory)) consider(std::min(feed.stallDeadline(), now + stallCheck));
  if (!first) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void SessionHost::timersDue(std::chrono::steady_clock::time_point now) {
  if (redrawAt && *redrawAt <= now) {
    redrawAt.reset();
    setWindowSize(size);
  }
  // A client that has taken nothing while bytes waited for it for the whole bound is given up;
  // the session goes on. The wait reports room in a socket only once most of its buffer is free,
  // so a client that reads a trickle may take bytes without that showing: a write now and then
  // tells, and dates its progress to within `stallCheck` of when it read.
  if (client && feed.waiting(memory) &&
      feed.stallDeadline() - ClientFeed::stallBound + stallCheck <= now) {
    serveClient();
    if (client && feed.waiting(memory) && feed.stallDeadline() <= now) dropClient();
  }
}

bool SessionHost::relayOutput() {
  // The terminal is read only after the wait reported it, but a read that finds nothing must not
  // end the session: only end of file or an error does (on Linux the read fails with EIO once the
  // program's side is closed).
  const SessionIO::Read first = SessionIO::read(terminal.get(), buffer.data(), buffer.size());
  if (first.ended()) {
    deliverLastOutput();
    return true;
  }
  if (!first.hasData()) return false;
  std::size_t count = first.count;
  // A pseudo-terminal hands over a few KiB per read however much the program has written, so a
  // streaming program would cost a send to the client, and a wake-up of the client, per few KiB.
  // While reads come back large more output is waiting: gather it into one piece. A short read
  // means the host has caught up; a read that finds nothing (or the end, which the next wait
  // reports again) stops the gathering too.
  std::size_t last = count;
  while (last >= streamingRead && buffer.size() - count >= streamingRead) {
    last = SessionIO::read(terminal.get(), buffer.data() + count, buffer.size() - count).count;
    count += last;
  }
  // A client that had taken everything is sent the new output at once; one still taking earlier
  // bytes is served when its socket has room, which the wait reports. Its stall is counted from
  // the moment it had caught up, not from whenever it last took bytes.
  const bool caughtUp = client && !feed.waiting(memory);
  if (caughtUp) feed.caughtUp(std::chrono::steady_clock::now());
  memory.append(buffer.data(), count);
  if (!client) return false;
  if (feed.behind(memory)) {
    catchUpClient();
  } else if (caughtUp) {
    serveClient();
  }
  return false;
}

void SessionHost::deliverLastOutput() {
  // A program that writes a burst and ends at once (a listing and its exit, a shell's goodbye)
  // leaves output that the client has not taken yet: up to `mostBehind` and a read, more than
  // a terminal or a socket holds. The session is over, so the host now serves that one client
  // alone, for as long as it keeps taking bytes, and gives up on it as the loop would.
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> room(1);
  while (client && feed.waiting(memory)) {
    const auto now = Clock::now();
    if (feed.stallDeadline() <= now) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(feed.stallDeadline() - now, Clock::duration(stallCheck)));
    room[0] = pollfd{outputFd(), POLLOUT, 0};
    // A socket reports room only once most of its buffer is free: it is tried every
    // `stallCheck` all the same.
    SessionIO::wait(room, static_cast<int>(left.count()));
    serveClient();
  }
}

void SessionHost::serveClient() {
  // Output goes to the client raw; only the client-to-host direction is framed.
  const SessionIO::Target target = view ? SessionIO::Target::terminal : SessionIO::Target::anything;
  switch (feed.serve(outputFd(), target, memory, std::chrono::steady_clock::now())) {
    case ClientFeed::Served::ok:
      return;
    case ClientFeed::Served::behind:
      catchUpClient();
      return;
    case ClientFeed::Served::failed:
      dropClient();
      return;
  }
}

void SessionHost::catchUpClient() {
  // The client's last byte may lie inside a sequence; CAN ends any sequence a terminal is in the
  // middle of (ECMA-48; xterm and its kin abort control strings on it too) and shows nothing.
  // The replay is made for a fresh terminal: its modes and its text land as they should only on
  // one, so RIS (ESC c) resets the view first, as a new view would be.
  std::vector<std::uint8_t> replay{cancel, escape, 'c'};
  const std::vector<std::uint8_t> shown = memory.showing();
  replay.insert(replay.end(), shown.begin(), shown.end());
  feed.restart(std::move(replay), memory.unfinishedFrom());
}

void SessionHost::viewKeys() {
  const SessionIO::Read got = SessionIO::read(view.get(), buffer.data(), buffer.size());
  // A view that has gone (its side of the terminal closed) ends its client like a closed
  // connection.
  if (got.ended()) {
    dropClient();
    return;
  }
  if (got.hasData()) writeInput(buffer.data(), got.count);
}

bool SessionHost::clientData() {
  const SessionIO::Read got = SessionIO::read(client.get(), buffer.data(), buffer.size());
  if (got.ended()) {
    dropClient();
    return false;
  }
  if (!got.hasData()) return false;
  const std::size_t count = got.count;
  inbox.insert(inbox.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  const auto frames = SessionWire::messages(inbox);
  if (!frames) {
    dropClient();
    return false;
  }
  for (const SessionWire::Frame& frame : *frames) {
    if (!client) break;
    if (apply(frame)) return true;
  }
  return false;
}

void SessionHost::acceptConnection() {
  Descriptor connection(platform::acceptConnection(listener.get()));
  if (!connection) {
    listenerResumes = std::chrono::steady_clock::now() + std::chrono::milliseconds(acceptPause);
    return;
  }
  // A peer of another user is closed without a word.
  const auto peer = platform::peerUserId(connection.get());
  if (!peer || *peer != ::getuid()) return;
  platform::preventSigPipe(connection.get());
  if (waiting.size() >= mostWaiting) waiting.erase(waiting.begin());
  waiting.push_back(Waiting{std::move(connection), {}, {}});
}

}  // namespace pevra
