/*
 * Implements the socket and descriptor operations shared by the host, the client and the control
 * operations. `connect` allows a connection only if the socket's folder passes `isPrivateFolder`
 * and the path fits `address`; it then connects within a time limit and keeps the socket only when
 * the peer's user id matches. `write` and `writeNow` each go through `writeOnce`, whose `Target`
 * picks a plain write(2) or the platform's write. The poll and read wrappers retry EINTR, and the
 * two descriptor-passing calls carry one descriptor as SCM_RIGHTS ancillary data.
 */
#include "session_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/platform.h"

namespace pevra {

namespace SessionIO {

// lstat does not follow a symbolic link, so a link that points to a private folder fails the
// directory test. The mask checks group and other bits: 0700 passes, 0750 and 0701 fail. An empty
// path returns false without a system call.
bool isPrivateFolder(const std::string& path) {
  struct stat status;
  if (path.empty() || ::lstat(path.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

std::optional<sockaddr_un> address(const std::string& path) {
  // Zeroing the record first leaves every byte after the copied path as zero, so the path that
  // connect() reads ends in a NUL byte.
  if (path.size() > maximumSocketPath) return std::nullopt;
  sockaddr_un result;
  std::memset(&result, 0, sizeof result);
  result.sun_family = AF_UNIX;
  std::memcpy(result.sun_path, path.data(), path.size());
  return result;
}

namespace {

// Connects without ever waiting longer than `milliseconds`. A blocking connect waits without limit
// while the host's backlog is full, which is what a stopped or wedged host leaves; so the connect
// is made non-blocking and, while the backlog stays full (Linux answers EAGAIN), tried again until
// the time runs out. A connect that a signal interrupted or that the system finishes later
// (EINTR, EINPROGRESS) goes on by itself: it is waited for, never started again. The socket is
// blocking again afterwards.
bool connectWithin(int socket, const sockaddr_un& target, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline means time spent in EAGAIN retries and in the final poll comes out of one
  // shared budget.
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  // Rounds up, so 0.3 ms remaining gives 1 rather than 0 and the last poll still waits; once the
  // deadline has passed it gives 0.
  const auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  // The original flags are saved so that the success path can restore blocking mode exactly.
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = false;
  for (;;) {
    // EISCONN means an earlier attempt in this loop already completed, so it counts as connected.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 ||
        errno == EISCONN) {
      connected = true;
      break;
    }
    // Full backlog: sleep (poll with no descriptors) for at most `backlogPause` and retry. With
    // 1000 ms of patience that is about 100 attempts.
    if (errno == EAGAIN) {
      if (left() == 0) break;
      ::poll(nullptr, 0, std::min(left(), backlogPause));
      continue;
    }
    // Any other error, such as a refused connection or a missing socket file, ends the attempt at
    // once.
    if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY) break;
    pollfd entry{socket, POLLOUT, 0};
    int ready;
    // A poll that times out returns 0, which leaves `connected` false below.
    do ready = ::poll(&entry, 1, left());
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR gives the result of the connect that finished in the background.
    connected =
        ready > 0 && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    break;
  }
  // If restoring blocking mode fails, the whole connect counts as failed.
  return connected && ::fcntl(socket, F_SETFL, flags) == 0;
}

}  // namespace

std::optional<Descriptor> connect(const std::string& path) {
  // The folder check comes before any socket is made, so a path in a non-private folder is never
  // contacted.
  if (!isPrivateFolder(platform::folderOf(path))) return std::nullopt;
  const auto target = address(path);
  if (!target) return std::nullopt;
  Descriptor socket(platform::unixStreamSocket());
  if (!socket) return std::nullopt;
  // SIGPIPE is suppressed before the descriptor can be written, including by the peer check.
  platform::preventSigPipe(socket.get());
  if (!connectWithin(socket.get(), *target, connectPatience)) return std::nullopt;
  const auto peer = platform::peerUserId(socket.get());
  // A peer whose user id cannot be read is rejected, just like one with another user id.
  if (!peer || *peer != ::getuid()) return std::nullopt;
  return socket;
}

namespace {

long writeOnce(int fd, const std::uint8_t* bytes, std::size_t count, Target target) {
  if (target == Target::terminal) return ::write(fd, bytes, count);
  return platform::writeSome(fd, bytes, count);
}

}  // namespace

// A return of 0 is treated as failure instead of being retried, which prevents an endless loop.
// EAGAIN on a non-blocking descriptor also returns false.
bool write(int fd, const std::uint8_t* bytes, std::size_t count, Target target) {
  std::size_t done = 0;
  while (done < count) {
    const long n = writeOnce(fd, bytes + done, count - done, target);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// A zero count returns 0 without making a system call.
std::optional<std::size_t> writeNow(int fd, const std::uint8_t* bytes, std::size_t count,
                                    Target target) {
  if (count == 0) return 0;
  for (;;) {
    const long n = writeOnce(fd, bytes, count, target);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // A full non-blocking descriptor returns 0, not failure, so the caller can retry after
    // polling.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return std::nullopt;
  }
}

bool wait(std::vector<pollfd>& entries, int milliseconds) {
  int count;
  do count = ::poll(entries.data(), entries.size(), milliseconds);
  while (count < 0 && errno == EINTR);
  // On time-out or failure every `revents` is cleared, so a caller that scans the entries never
  // acts on results left from an earlier wait.
  if (count <= 0) {
    for (pollfd& entry : entries) entry.revents = 0;
    return false;
  }
  return true;
}

// For example, with fds {5, 7} where only 7 has input, the result is {1}. Error, hang-up and
// invalid-descriptor bits are always reported by poll, so they count even though only POLLIN is
// requested.
std::vector<int> ready(const std::vector<int>& fds, int milliseconds) {
  std::vector<pollfd> polls(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) polls[i] = pollfd{fds[i], POLLIN, 0};
  int count;
  do count = ::poll(polls.data(), polls.size(), milliseconds);
  while (count < 0 && errno == EINTR);
  std::vector<int> positions;
  if (count <= 0) return positions;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (polls[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))
      positions.push_back(static_cast<int>(i));
  }
  return positions;
}

Read read(int fd, std::uint8_t* into, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd, into, capacity);
    if (n > 0) return Read{static_cast<std::size_t>(n), Read::Outcome::data};
    if (n == 0) return Read{0, Read::Outcome::endOfFile};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read{0, Read::Outcome::nothingNow};
    return Read{0, Read::Outcome::failed};
  }
}

// Empty input is refused, because the descriptor needs at least one data byte to travel with.
bool writeWithDescriptor(int socket, const std::vector<std::uint8_t>& bytes, int passed) {
  if (bytes.empty()) return false;
  // The buffer is aligned and zeroed so that CMSG_FIRSTHDR finds a well-formed header slot.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
  ssize_t sent;
  do sent = ::sendmsg(socket, &message, 0);
  while (sent < 0 && errno == EINTR);
  // A send that wrote nothing is reported as failure.
  if (sent <= 0) return false;
  // The descriptor went with the first byte; the rest, if any, follows plainly.
  const auto done = static_cast<std::size_t>(sent);
  // The remaining bytes go through `write` with the default `Target::anything`.
  return write(socket, bytes.data() + done, bytes.size() - done);
}

Read readWithDescriptor(int socket, std::uint8_t* into, std::size_t capacity, Descriptor& passed) {
  // Room for a few descriptors: a peer that sends more than one has them all closed here.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  iovec part{into, capacity};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  for (;;) {
    // Set again on each retry, because recvmsg overwrites `msg_controllen` with the length it
    // received.
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, 0);
    if (n < 0 && errno == EINTR) continue;
    // The n >= 0 test skips the control headers after a failed recvmsg, when their contents are
    // not meaningful.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); n >= 0 && header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // The payload length divided by the size of an int gives the descriptor count: a `cmsg_len`
      // of CMSG_LEN(8) holds two.
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        // The host starts no process between the receipt and this, so the moment without
        // close-on-exec leaks nothing.
        platform::setCloseOnExec(fd);
        // Only the first descriptor is kept when `passed` is empty. Each later one is closed, so
        // none stays open without an owner.
        if (!passed)
          passed.reset(fd);
        else
          ::close(fd);
      }
    }
    if (n > 0) return Read{static_cast<std::size_t>(n), Read::Outcome::data};
    if (n == 0) return Read{0, Read::Outcome::endOfFile};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read{0, Read::Outcome::nothingNow};
    return Read{0, Read::Outcome::failed};
  }
}

std::optional<std::vector<std::uint8_t>> read(int fd) {
  // Reads into a full-size buffer and then shrinks it to the count read. Every outcome except
  // `data` gives nothing.
  std::vector<std::uint8_t> bytes(readSize);
  const Read got = read(fd, bytes.data(), bytes.size());
  if (!got.hasData()) return std::nullopt;
  bytes.resize(got.count);
  return bytes;
}

}  // namespace SessionIO

}  // namespace pevra
