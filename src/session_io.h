// SessionIO: the descriptor and socket operations that the host, the client and the control
// operations share.
//
// A session's security rests on two checks made here: a socket is trusted only when its folder is
// a directory owned by the current real user with no access for group or others, and a connected
// socket is kept only when the process at the other end runs under the current real user id.
// Each operation reports failure by its result and prints nothing. The three that wait repeat a
// call that a signal interrupted, so callers never see EINTR.
#pragma once

#include <poll.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"

namespace pevra {

namespace SessionIO {

// The longest socket path in UTF-8 bytes, whatever the size of the platform's address record.
inline constexpr std::size_t maximumSocketPath = 103;

// The most bytes one read returns.
inline constexpr std::size_t readSize = 65536;

// True when `path` (not followed if it is a symbolic link) is a directory owned by the real user
// id with none of the permission bits 0077 set.
bool isPrivateFolder(const std::string& path);

// The Unix-domain address for `path`, or nothing when the path is longer than 103 bytes.
std::optional<sockaddr_un> address(const std::string& path);

// How long connect() waits at most for room in the host's backlog. A connection completes at once
// while the backlog has room, whether or not the host is accepting just then; only a backlog that
// is full makes it wait, and a host that is stopped or wedged never makes room again. Such a host
// must not hold up `running`, `end` or `attach` for ever.
inline constexpr int connectPatience = 1000;
// While the host's backlog is full, connect() tries again this often (milliseconds).
inline constexpr int backlogPause = 10;

// A blocking, close-on-exec connection to the socket at `path`, made only when the path's folder
// is private, a host takes the connection within `connectPatience` and the peer runs under the
// real user id; nothing otherwise.
std::optional<Descriptor> connect(const std::string& path);

// What a write goes to. Any descriptor may be written as `anything`: a write to a socket whose
// peer has gone then fails instead of raising SIGPIPE, wherever the library runs. `terminal` is a
// plain write(2) for a terminal or pipe, used on the relay paths of the host and the client, which
// ignore SIGPIPE themselves: there it spares every chunk and keystroke the extra system call that
// tells a socket from anything else on some platforms.
enum class Target : std::uint8_t { anything, terminal };

// Writes every byte, retrying partial writes; false when the descriptor fails or reports 0.
bool write(int fd, const std::uint8_t* bytes, std::size_t count, Target target = Target::anything);
inline bool write(int fd, const std::vector<std::uint8_t>& bytes) {
  return write(fd, bytes.data(), bytes.size());
}

// Waits until any of `fds` is readable, hung up, in error or invalid, and gives their positions
// in `fds`, ascending. A negative time-out waits without limit. An empty result means time-out or
// failure.
std::vector<int> ready(const std::vector<int>& fds, int milliseconds);

// One write of what a non-blocking descriptor takes at once: the count written, 0 when it has no
// room now, nothing when it has failed.
std::optional<std::size_t> writeNow(int fd, const std::uint8_t* bytes, std::size_t count,
                                    Target target = Target::anything);

// Waits until an entry of `entries` can do what its `events` ask, or has hung up or failed, and
// fills in every entry's `revents`; entries with a negative descriptor are skipped. A negative
// time-out waits without limit. False when the time-out passed or the wait failed. The caller
// keeps the list, so a loop that waits again and again allocates nothing here.
bool wait(std::vector<pollfd>& entries, int milliseconds);

// One read of at most 65536 bytes; nothing at end of file or on any error (including EAGAIN).
// For the control operations, which only ever read after a readiness report.
std::optional<std::vector<std::uint8_t>> read(int fd);

// What one read into a caller's buffer found. Only `data` carries bytes (`count` > 0). The host
// and the client read non-blocking descriptors, where "nothing now" is not the end of anything;
// end of file and an error are told apart for the callers that care, and both end the stream.
struct Read {
  enum class Outcome : std::uint8_t { data, endOfFile, nothingNow, failed };
  std::size_t count = 0;
  Outcome outcome = Outcome::endOfFile;

  bool hasData() const { return outcome == Outcome::data; }
  // End of file or an error: nothing more will come. On Linux a pseudo-terminal whose program
  // side has gone reports EIO instead of end of file.
  bool ended() const { return outcome == Outcome::endOfFile || outcome == Outcome::failed; }
};

// The same read into a buffer the caller keeps, for the paths that must not allocate per chunk.
Read read(int fd, std::uint8_t* into, std::size_t capacity);

// Writes every byte of `bytes` to the socket `socket` with a duplicate of `passed` attached to
// the first of them (SCM_RIGHTS), so that the peer receives the descriptor with the bytes; false
// when the socket fails.
bool writeWithDescriptor(int socket, const std::vector<std::uint8_t>& bytes, int passed);

// A read of the socket `socket` like the one above that also takes a descriptor sent with the
// bytes: it lands in `passed`, close-on-exec, when `passed` holds none yet, and is closed
// otherwise (as is every further one), so that no received descriptor is ever left open unowned.
Read readWithDescriptor(int socket, std::uint8_t* into, std::size_t capacity, Descriptor& passed);

}  // namespace SessionIO

}  // namespace pevra
