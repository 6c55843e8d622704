// macOS forms of the operations that differ between operating systems.
#include <errno.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/un.h>
#include <unistd.h>
#include <util.h>

#include <vector>

#include "platform/platform.h"

namespace pevra {

namespace platform {

void preventSigPipe(int socket) {
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

long writeSome(int fd, const void* bytes, std::size_t count) {
  return ::write(fd, bytes, count);
}

std::optional<uid_t> peerUserId(int socket) {
  uid_t user = 0;
  gid_t group = 0;
  if (::getpeereid(socket, &user, &group) != 0) return std::nullopt;
  return user;
}

bool closeOnExecPipe(int ends[2]) {
  // macOS has no pipe2; the flags follow at once.
  if (::pipe(ends) != 0) return false;
  setCloseOnExec(ends[0]);
  setCloseOnExec(ends[1]);
  return true;
}

int unixStreamSocket() {
  // macOS has no SOCK_CLOEXEC; the flag follows at once, and nothing spawns in between.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) setCloseOnExec(fd);
  return fd;
}

int acceptConnection(int listener) {
  int fd;
  do fd = ::accept(listener, nullptr, nullptr);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  setCloseOnExec(fd);
  setNonBlocking(fd);
  preventSigPipe(fd);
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
  // The system allocator gives large blocks back on its own.
}

int reopenTerminal(int fd) {
  // A non-blocking open of a terminal does not wait, so no signal interrupts it.
  const char* name = ::ttyname(fd);
  return name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

std::optional<std::string> executablePath() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  return std::string(buffer.data());
}

bool closeOtherDescriptors(posix_spawn_file_actions_t&, short& flags, int) {
  // Every descriptor a file action names stays open; the limit holds by itself.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return true;
}

short newSessionFlag() {
  return POSIX_SPAWN_SETSID;
}

int openProcess(pid_t process) {
  const int queue = ::kqueue();
  if (queue < 0) return -1;
  setCloseOnExec(queue);
  struct kevent watch;
  EV_SET(&watch, process, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &watch, 1, nullptr, 0, nullptr) != 0) {
    ::close(queue);
    return -1;
  }
  return queue;
}

bool signalProcess(int handle, pid_t process, int signal) {
  // A kqueue cannot carry a signal; an ended process at least is not signalled by its old id.
  return !processEnded(handle, 0) && ::kill(process, signal) == 0;
}

bool groupAlive(pid_t group) {
  // launchd collects orphans at once, so a zombie member does not linger here.
  return ::kill(-group, 0) == 0 || errno == EPERM;
}

void defaultEverySignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);
  }
}

void fillEverySignal(sigset_t& set) {
  sigfillset(&set);
}

std::optional<pid_t> peerProcessId(int socket) {
  pid_t peer = 0;
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_LOCAL, LOCAL_PEERPID, &peer, &length) != 0) return std::nullopt;
  return peer;
}

std::optional<pid_t> parentProcess(pid_t process) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, process};
  kinfo_proc information{};
  std::size_t length = sizeof information;
  if (::sysctl(name, 4, &information, &length, nullptr, 0) != 0 || length == 0) return std::nullopt;
  return information.kp_eproc.e_ppid;
}

}  // namespace platform

}  // namespace pevra
