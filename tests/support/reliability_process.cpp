/*
 * Reads a process's resident memory, open descriptors, CPU time, children and liveness from /proc,
 * and runs an attach client on a pseudo-terminal. The ProcessView functions read their /proc entry
 * again on every call. TerminalView's constructor opens the terminal pair, makes the client's side
 * the client's standard streams in a new session, and starts the client. read(), type(), resize()
 * and hangUp() act on the view's side. waitForExit() reaps the client and remembers its status,
 * and the destructor kills and reaps the client only when that has not yet happened.
 */
#include "support/reliability_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process_spawn.h"
#include "support/deadline.h"

namespace pevra {

namespace ProcessView {

namespace {

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream file(procPath(pid, "stat"));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last ')' closes the command name even when the name itself holds ')' or spaces; close + 2
  // skips the ") " after it.
  const std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  // A process whose stat cannot be read gives no fields, and gone() counts that as gone.
  if (close == std::string::npos || close + 2 > text.size()) return fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

std::optional<std::size_t> residentKib(pid_t pid) {
  std::ifstream file(procPath(pid, "status"));
  for (std::string line; std::getline(file, line);) {
    // The line reads "VmRSS:" then blanks, a number and " kB"; stoul skips the blanks and stops at
    // the space before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return std::nullopt;
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  // A directory that cannot be read, as for a process that is gone, stops the count, which then
  // stays at 0.
  for (std::filesystem::directory_iterator it(procPath(pid, "fd"), error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

long cpuTicks(pid_t pid) {
  const auto fields = statFields(pid);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

std::vector<pid_t> children(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> found;
  for (pid_t child; file >> child;) found.push_back(child);
  return found;
}

bool gone(pid_t pid) {
  const auto fields = statFields(pid);
  // The process state is the first field after the name: Z is a zombie and X is a dead process.
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

}  // namespace ProcessView

TerminalView::TerminalView(const SessionPaths& paths, const std::vector<std::string>& words,
                           std::uint16_t rows, std::uint16_t columns,
                           const std::vector<std::string>& options) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  int view = -1;
  int kept = -1;
  char name[1024] = {};
  // When openpty fails, pid_ stays 0, so started() is false and the destructor does nothing.
  if (::openpty(&view, &kept, name, nullptr, &size) != 0) return;
  view_.reset(view);
  kept_.reset(kept);
  ::fcntl(view, F_SETFD, FD_CLOEXEC);
  ::fcntl(kept, F_SETFD, FD_CLOEXEC);
  ::fcntl(view, F_SETFL, ::fcntl(view, F_GETFL) | O_NONBLOCK);

  std::vector<std::string> command{PEVRA_EXECUTABLE, "attach",     "--socket",  paths.socket(),
                                   "--note",         paths.note(), "--program", "soak"};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back("--");
  command.insert(command.end(), words.begin(), words.end());
  // A new session first, then the terminal opened in it: it becomes the controlling terminal.
  Spawn spawn;
  spawn.open(0, name, O_RDWR)
      .duplicate(0, 1)
      .duplicate(0, 2)
      .cleanSignals()
      .newSession()
      .onlyActionDescriptors();
  pid_ = spawn.start(command, false).process;
}

TerminalView::~TerminalView() {
  // Only a client that was started and not yet reaped is killed, then reaped here so that it
  // leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    waitForExit(5000);
  }
}

std::size_t TerminalView::read(std::vector<std::uint8_t>& into, int milliseconds) {
  if (!view_) return 0;
  pollfd entry{view_.get(), POLLIN, 0};
  // A timeout and a poll error both count as nothing read.
  if (::poll(&entry, 1, milliseconds) <= 0) return 0;
  std::uint8_t chunk[65536];
  ssize_t count;
  do count = ::read(view_.get(), chunk, sizeof chunk);
  while (count < 0 && errno == EINTR);
  // End of data and errors other than EINTR both give 0, the same as a timeout.
  if (count <= 0) return 0;
  into.insert(into.end(), chunk, chunk + count);
  return static_cast<std::size_t>(count);
}

bool TerminalView::type(const std::vector<std::uint8_t>& bytes, int milliseconds) {
  const Deadline deadline(milliseconds);
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd entry{view_.get(), POLLOUT, 0};
    // Each wait uses only what is left of the one deadline, so a slow terminal cannot stretch the
    // total time.
    if (::poll(&entry, 1, deadline.left()) <= 0) return false;
    const ssize_t count = ::write(view_.get(), bytes.data() + done, bytes.size() - done);
    if (count > 0)
      done += static_cast<std::size_t>(count);
    else if (count < 0 && errno != EAGAIN && errno != EINTR)
      return false;
  }
  return true;
}

void TerminalView::resize(std::uint16_t rows, std::uint16_t columns) {
  // The pixel sizes are left at zero; the ioctl result is not checked.
  winsize size{rows, columns, 0, 0};
  ::ioctl(view_.get(), TIOCSWINSZ, &size);
}

void TerminalView::hangUp() {
  // After this view_ is empty, so read() returns 0 at once.
  view_.reset();
  kept_.reset();
}

std::optional<int> TerminalView::waitForExit(int milliseconds) {
  // A status already collected is returned again without waiting; a client that never started
  // gives nothing.
  if (status_ || pid_ <= 0) return status_;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Example: a client ended by SIGKILL (9) gives 137.
        status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        return true;
      },
      milliseconds);
  return status_;
}

}  // namespace pevra
