/*
 * Acts as a session-protocol client on a Unix socket for tests, and bounds every wait with a
 * deadline. The constructor connects a non-blocking stream socket and keeps it only when the
 * connect succeeded. send() frames a message with SessionWire::message, and sendBytes() writes it,
 * polling whenever the socket is full. Every receive method works through receiveOnce(), which
 * appends to received_ and sets closed_ at end of stream or on a hard error. From then on no
 * further reads are tried.
 */
#include "support/wire_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/deadline.h"

namespace pevra {

WireClient::WireClient(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zero-initialised address already
  // holds; a longer path leaves the client with no socket.
  if (socketPath.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  Descriptor made(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!made) return;
  // Non-blocking, so that every wait below has a deadline; a Unix-domain connect completes or
  // fails at once.
  if (::connect(made.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return;
  // socket_ is set only after a successful connect, so a failed connect leaves an empty socket_,
  // and receiveOnce() then returns false at once.
  socket_ = std::move(made);
}

bool WireClient::sendBytes(const std::vector<std::uint8_t>& bytes, int milliseconds) {
  const Deadline deadline(milliseconds);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that would
    // end the test.
    const ssize_t sent =
        ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // Only EAGAIN and EWOULDBLOCK go on to wait in poll; any other error ends the send.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (deadline.passed()) return false;
    pollfd entry{socket_.get(), POLLOUT, 0};
    ::poll(&entry, 1, deadline.left());
  }
  return true;
}

bool WireClient::send(SessionWire::Kind kind, const std::vector<std::uint8_t>& payload) {
  return sendBytes(SessionWire::message(kind, payload));
}

bool WireClient::sendInput(const std::string& text) {
  return send(SessionWire::Kind::input, std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool WireClient::sendSize(std::uint16_t rows, std::uint16_t columns, std::uint16_t width,
                          std::uint16_t height) {
  return send(SessionWire::Kind::size, SessionWire::Size{rows, columns, width, height}.bytes());
}

bool WireClient::receiveOnce(int milliseconds, std::size_t most) {
  if (closed_ || !socket_) return false;
  pollfd entry{socket_.get(), POLLIN, 0};
  if (::poll(&entry, 1, milliseconds) <= 0) return false;
  std::uint8_t bytes[65536];
  // most caps how much one call can take, which lets tests read in small pieces.
  const ssize_t count = ::recv(socket_.get(), bytes, std::min(most, sizeof bytes), 0);
  if (count > 0) {
    received_.insert(received_.end(), bytes, bytes + count);
    return true;
  }
  // A count of 0 means the peer closed its end; EAGAIN and EINTR are not a close, so they give
  // true without any bytes.
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  closed_ = true;
  return false;
}

bool WireClient::receiveUntil(const std::string& needle, int milliseconds) {
  const Deadline deadline(milliseconds);
  for (;;) {
    // The needle is searched for before each read, so bytes that arrived in earlier calls count as
    // well.
    if (text().find(needle) != std::string::npos) return true;
    if (closed_ || deadline.passed()) return false;
    receiveOnce(deadline.left());
  }
}

bool WireClient::waitClosed(int milliseconds) {
  const Deadline deadline(milliseconds);
  while (!closed_ && !deadline.passed()) receiveOnce(deadline.left());
  return closed_;
}

bool WireClient::receiveFor(int milliseconds) {
  if (receiveOnce(milliseconds)) {
    // After the first wait, zero-timeout reads drain everything that is already there.
    while (receiveOnce(0)) {
    }
  }
  return !closed_;
}

bool WireClient::receiveSome(std::size_t most, int milliseconds) {
  receiveOnce(milliseconds, most);
  return !closed_;
}

}  // namespace pevra
