// The platform operations that POSIX gives alike on Linux and macOS.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/platform.h"

namespace pevra {

namespace platform {

namespace {

int retryOpen(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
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

bool writeNew(const std::string& path, const std::vector<std::uint8_t>& bytes, int extraFlags) {
  const int fd = retryOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | extraFlags, 0644);
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes);
  return (::close(fd) == 0) && written;
}

}  // namespace

std::string folderOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return "";
  std::size_t folderEnd = slash;
  while (folderEnd > 0 && path[folderEnd - 1] == '/') --folderEnd;
  if (folderEnd == 0) return "/";
  return path.substr(0, folderEnd);
}

std::string appendComponent(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) {
  const int fd = retryOpen(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return bytes;
    }
  }
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return writeNew(path, bytes, 0);
}

bool writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  // O_EXCL with O_NOFOLLOW: a file or link planted at the temporary name is never written through.
  ::unlink(temporary.c_str());
  if (!writeNew(temporary, bytes, O_EXCL | O_NOFOLLOW)) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  const std::string parent = folderOf(path);
  if (!parent.empty() && parent != path && !createDirectories(parent, mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) return ::chmod(path.c_str(), mode) == 0;
  return errno == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool setPermissions(const std::string& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0;
}

int claimFolder(const std::string& path) {
  // Every test and change goes through the one open directory, so a symbolic link swapped in at
  // `path` meanwhile cannot redirect the change to another directory.
  const int fd = retryOpen(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat status;
  // A sticky folder is shared by design: making it private would close it to everyone else (a
  // host run as root with its socket in /tmp would close /tmp).
  if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & S_ISVTX) != 0 || ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    return -1;
  }
  int locked;
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  // A failed lock (no lock records left, a file system without locks) costs only the protection
  // against two hosts started at once, which the folder's owner can live without.
  return fd;
}

std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  return names;
}

bool removeRegularFile(const std::string& path) {
  struct stat status;
  // Should the entry be swapped between the look and the unlink, unlink still removes no
  // directory, and a link only as a link.
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::unlink(path.c_str()) == 0;
}

std::optional<std::string> writeTemporaryFile(const std::string& folder, const std::string& stem,
                                              const std::vector<std::uint8_t>& bytes, mode_t mode) {
  // Unique within this process by the counter and among processes by the id; the clock keeps a
  // later process of a recycled id off names a crashed one left. O_EXCL settles the rest.
  static std::atomic<std::uint64_t> calls{0};
  const std::uint64_t call = calls.fetch_add(1);
  const auto clock = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = appendComponent(folder, stem) + std::to_string(::getpid()) + "-" +
                             std::to_string(call) + "-" + std::to_string(clock) + "-" +
                             std::to_string(attempt);
    // O_EXCL refuses whatever is already there, a planted link included; O_NOFOLLOW says so.
    const int fd = retryOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // fchmod rather than the open's mode, so that the caller's umask does not decide it.
    const bool written = writeAll(fd, bytes) && ::fchmod(fd, mode) == 0;
    if (::close(fd) == 0 && written) return path;
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

bool isExecutableFile(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<FileIdentity> identity(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::int32_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino)};
}

bool removeIfSame(const std::string& path, const FileIdentity& made) {
  const auto now = identity(path);
  return now && *now == made && ::unlink(path.c_str()) == 0;
}

bool processEnded(int handle, int milliseconds) {
  // Both the pidfd and the kqueue turn readable when the process ends.
  pollfd entry{handle, POLLIN, 0};
  int ready;
  do ready = ::poll(&entry, 1, milliseconds);
  while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

pid_t waitForChild(pid_t child, int& status, bool block) {
  pid_t result;
  do result = ::waitpid(child, &status, block ? 0 : WNOHANG);
  while (result < 0 && errno == EINTR);
  return result;
}

bool setCloseOnExec(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace platform

}  // namespace pevra
