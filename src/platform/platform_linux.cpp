// Linux forms of the operations that differ between operating systems.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/platform.h"

namespace pevra {

namespace platform {

void preventSigPipe(int) {
  // Linux has no per-socket switch; writeSome asks for MSG_NOSIGNAL on every socket write.
}

long writeSome(int fd, const void* bytes, std::size_t count) {
  // send() with MSG_NOSIGNAL turns a write to a vanished peer into EPIPE instead of SIGPIPE, which
  // matters inside an application that does not ignore SIGPIPE. Descriptors that are not sockets
  // (terminals, pipes) take the plain write.
  const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
  if (sent >= 0 || errno != ENOTSOCK) return sent;
  return ::write(fd, bytes, count);
}

std::optional<uid_t> peerUserId(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

bool closeOnExecPipe(int ends[2]) {
  return ::pipe2(ends, O_CLOEXEC) == 0;
}

int unixStreamSocket() {
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int acceptConnection(int listener) {
  int fd;
  do fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<PseudoTerminal> openPseudoTerminal(std::uint16_t rows, std::uint16_t columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  int controlling = -1;
  int terminal = -1;
  char name[1024] = {};
  if (::openpty(&controlling, &terminal, name, nullptr, &size) != 0) return std::nullopt;
  setCloseOnExec(controlling);
  ::close(terminal);
  return PseudoTerminal{controlling, name};
}

std::optional<std::string> executablePath() {
  char buffer[PATH_MAX + 1];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (length <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

bool closeOtherDescriptors(posix_spawn_file_actions_t& actions, short&, int limit) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, limit) == 0;
}

short newSessionFlag() {
  return POSIX_SPAWN_SETSID;
}

std::optional<pid_t> peerProcessId(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return std::nullopt;
  return credentials.pid;
}

std::optional<pid_t> parentProcess(pid_t process) {
  // /proc/PID/stat: "pid (name) state ppid ..."; the name may hold spaces and parentheses, so
  // the fields are counted from the last ')'.
  const auto stat = readFile("/proc/" + std::to_string(process) + "/stat");
  if (!stat) return std::nullopt;
  const std::string text(stat->begin(), stat->end());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return static_cast<pid_t>(parent);
}

}  // namespace platform

}  // namespace pevra
