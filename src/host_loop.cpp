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

}  // namespace

std::int32_t SessionHost::run() {
  ProcessSignals::resetForHost();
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
  if (programWait() == 0) startProgram();
  watches.clear();
  roles.clear();
  const auto watch = [this](int fd, short events, Role role) {
    watches.push_back(pollfd{fd, events, 0});
    roles.push_back(role);
  };

  watch(terminal.get(), static_cast<short>(POLLIN | (inputPending() ? POLLOUT : 0)),
        Role::terminal);
  // A held client is not even watched, or its hang-up would wake every wait.
  if (client && !holdingClient()) watch(client.get(), POLLIN, Role::client);
  for (const Waiting& connection : waiting)
    watch(connection.connection.get(), POLLIN, Role::waiting);

  int timeout = -1;
  if (listenerResumes) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*listenerResumes -
                                                                   std::chrono::steady_clock::now())
                          .count();
    if (left > 0)
      timeout = static_cast<int>(left);
    else
      listenerResumes.reset();
  }
  // Last, so that a connection accepted in this pass cannot take the number of one closed
  // earlier in the pass before that entry has been passed over.
  if (!listenerResumes) watch(listener.get(), POLLIN, Role::listener);
  // A program that waits for its first view starts when its time is up.
  if (const int due = programWait(); due >= 0 && (timeout < 0 || due < timeout)) timeout = due;

  if (!SessionIO::wait(watches, timeout)) return false;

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
        if (fd == client.get() && clientData()) return true;
        break;
      case Role::waiting:
        if (hello(fd)) return true;
        break;
      case Role::listener:
        acceptConnection();
        break;
    }
  }
  return false;
}

bool SessionHost::relayOutput() {
  // On Linux the read fails with EIO once the program's side is closed; like end of file, that
  // is the end of the session.
  std::size_t count = SessionIO::read(terminal.get(), buffer.data(), buffer.size());
  if (count == 0) return true;
  // A pseudo-terminal hands over a few KiB per read however much the program has written, so a
  // streaming program would cost a send to the client, and a wake-up of the client, per few KiB.
  // While reads come back large more output is waiting: gather it into one piece. A short read
  // means the host has caught up; a read that finds nothing (or the end, which the next wait
  // reports again) stops the gathering too.
  std::size_t last = count;
  while (last >= streamingRead && buffer.size() - count >= streamingRead) {
    last = SessionIO::read(terminal.get(), buffer.data() + count, buffer.size() - count);
    count += last;
  }
  memory.append(buffer.data(), count);
  // Output goes to the client raw; only the client-to-host direction is framed.
  if (client && !SessionIO::writeWithin(client.get(), buffer.data(), count, sendTimeout))
    dropClient();
  return false;
}

bool SessionHost::clientData() {
  const std::size_t count = SessionIO::read(client.get(), buffer.data(), buffer.size());
  if (count == 0) {
    dropClient();
    return false;
  }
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
  waiting.push_back(Waiting{std::move(connection), {}});
}

}  // namespace pevra
