// Linux forms of the operations that differ between operating systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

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

namespace {

// The credentials the kernel recorded for the socket's peer when it connected.
std::optional<ucred> peerCredentials(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return std::nullopt;
  return credentials;
}

}  // namespace

std::optional<uid_t> peerUserId(int socket) {
  const auto credentials = peerCredentials(socket);
  if (!credentials) return std::nullopt;
  return credentials->uid;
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

void returnLargeBlocks() {
  // glibc raises its mapping threshold to the size of any mapped block that is freed, so from the
  // first replay on, replay-sized blocks come from the heap and their pages stay with the process
  // after they are freed. A threshold that is set stays put.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

int reopenTerminal(int fd) {
  // The descriptor's own entry in /proc opens the very device, whatever name it has in this
  // process's view of /dev; the name is the fallback where /proc is not mounted. A non-blocking
  // open of a terminal does not wait, so no signal interrupts it.
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  constexpr int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  const int reopened = ::open(own.c_str(), flags);
  if (reopened >= 0) return reopened;
  const char* name = ::ttyname(fd);
  return name == nullptr ? -1 : ::open(name, flags);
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

int openProcess(pid_t process) {
  // pidfd_open (Linux 5.3), through syscall(2): glibc has a wrapper only from 2.36 on. The handle
  // is close-on-exec from the start. An older kernel answers ENOSYS, and the caller falls back.
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, process, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)process;
  return -1;
#endif
}

bool signalProcess(int handle, pid_t, int signal) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
#else
  (void)handle;
  (void)signal;
  return false;
#endif
}

namespace {

// The fields of /proc/<pid>/stat that this file needs, read with plain system calls: reaping
// walks every process through it.
struct ProcessStat {
  char state = 0;
  long parent = 0;
  long group = 0;
};

std::optional<ProcessStat> statOf(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[512];
  const ssize_t count = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (count <= 0) return std::nullopt;
  text[count] = '\0';
  // "pid (name) S ppid pgrp ...": the name may hold anything, so read from its last ')'.
  const char* after = std::strrchr(text, ')');
  ProcessStat stat;
  if (after == nullptr ||
      std::sscanf(after + 1, " %c %ld %ld", &stat.state, &stat.parent, &stat.group) != 3)
    return std::nullopt;
  return stat;
}

bool liveMemberOf(const char* pid, pid_t group) {
  const auto stat = statOf(pid);
  return stat && stat->group == group && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace

bool groupAlive(pid_t group) {
  if (::kill(-group, 0) != 0 && errno != EPERM) return false;
  // Some member exists; whether any has not ended only /proc tells.
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return true;
  bool alive = false;
  while (const dirent* entry = ::readdir(processes)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (liveMemberOf(entry->d_name, group)) {
      alive = true;
      break;
    }
  }
  ::closedir(processes);
  return alive;
}

void defaultEverySignal() {
  // The kernel's record of an action: with every byte zero it is SIG_DFL with no flags and an
  // empty mask, whatever the architecture's field order. 64 bytes hold it everywhere.
  struct {
    unsigned char bytes[64];
  } action{};
  constexpr unsigned long kernelSetSize = NSIG / 8;  // 64 or 128 signals, never the extra one
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal, &action, nullptr, kernelSetSize);
  }
}

void fillEverySignal(sigset_t& set) {
  // glibc's posix_spawn tests the default set bit by bit without the check that hides its own
  // signals, so a set with every bit on resets those too.
  std::memset(&set, 0xff, sizeof set);
}

std::optional<pid_t> peerProcessId(int socket) {
  const auto credentials = peerCredentials(socket);
  if (!credentials) return std::nullopt;
  return credentials->pid;
}

std::optional<pid_t> parentProcess(pid_t process) {
  const auto stat = statOf(std::to_string(process).c_str());
  if (!stat) return std::nullopt;
  return static_cast<pid_t>(stat->parent);
}

}  // namespace platform

}  // namespace pevra
