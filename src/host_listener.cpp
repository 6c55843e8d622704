// SessionHost::listen(): the session's private listening socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session_host.h"
#include "session_io.h"

namespace pevra {

namespace {

SessionHost::Failure socketFailure(const char* message) {
  return SessionHost::Failure(SessionHost::Failure::Variant::socket, message);
}

}  // namespace

void SessionHost::listen() {
  const std::string folder = platform::folderOf(paths.socket());
  ::mkdir(folder.c_str(), 0700);
  // The folder is checked before it is changed: only the user's own, unshared folder is made
  // private; a link someone planted under /tmp, another user's folder and a shared one such as
  // /tmp itself are refused as they are, even for a host run as root.
  //
  // Two views opening the same new session at once each start a host. Without the claim's lock
  // the later host could find nobody answering yet, then remove the socket the earlier one has
  // just made, leaving that one running where no client reaches it. Held until the socket listens.
  const Descriptor lock(platform::claimFolder(folder));
  if (!lock || !SessionIO::isPrivateFolder(folder))
    throw socketFailure("The session\u2019s folder is not this person\u2019s own.");

  if (SessionIO::connect(paths.socket())) throw socketFailure("A session is already running here.");

  // Whatever is left at the path belongs to a host that no longer answers.
  ::unlink(paths.socket().c_str());
  const auto address = SessionIO::address(paths.socket());
  if (!address) throw socketFailure("The session\u2019s path is too long.");

  listener.reset(platform::unixStreamSocket());
  if (!listener) throw socketFailure("No socket could be made.");
  // accept() must never wait for a connection that went away after the wait reported it.
  platform::setNonBlocking(listener.get());

  // The mask makes the socket file 0600 from the moment it exists.
  const mode_t previous = ::umask(0177);
  const int bound =
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(previous);
  if (bound != 0 || ::listen(listener.get(), 4) != 0)
    throw socketFailure("The session\u2019s socket could not be opened.");

  made = platform::identity(paths.socket());
}

}  // namespace pevra
