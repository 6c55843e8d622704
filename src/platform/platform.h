// platform: the file, path, process and socket operations whose form differs between operating
// systems, gathered in one place so that nothing above this layer mentions an OS.
//
// platform_posix.cpp holds what POSIX and <filesystem> give everywhere; platform_linux.cpp and
// platform_macos.cpp hold the rest. Every operation reports failure by its result, prints
// nothing, and repeats calls that a signal interrupted.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pevra {

namespace platform {

// --- Paths and files -----------------------------------------------------------------------------

// The path without its last component: trailing slashes ignored, "/" for a path directly under
// the root, "" for a path without a slash.
std::string folderOf(const std::string& path);

// `folder`, one slash, then `name`.
std::string appendComponent(const std::string& folder, const std::string& name);

std::optional<std::vector<std::uint8_t>> readFile(const std::string& path);

// Creates or truncates `path` and writes `bytes`.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Writes a temporary file in the same folder and renames it over `path`, so that a reader sees
// either the old file or the complete new one.
bool writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Creates `path` and any missing parents, each new one with `mode`; an existing directory is fine.
bool createDirectories(const std::string& path, mode_t mode);

bool setPermissions(const std::string& path, mode_t mode);

// Claims the directory at `path` for a session's socket: opens it (not through a symbolic link),
// checks it before changing anything, makes it private (0700) and locks it exclusively until the
// returned descriptor is closed. A directory of another user, or a shared one (sticky bit set, as
// /tmp), is refused as it is. -1 when the directory is refused or cannot be opened or made private.
// Where the file system keeps no locks, the claim holds without one.
int claimFolder(const std::string& path);

std::optional<std::vector<std::string>> listDirectory(const std::string& path);

// Unlinks `path` when it is a regular file (a symbolic link is not followed); a directory, a link
// or anything else stays.
bool removeRegularFile(const std::string& path);

// Writes `bytes` to a new file in `folder` whose name is `stem` followed by characters that no
// other call gets, created exclusively and never through a symbolic link, then gives it `mode`.
// Gives its path, or nothing when it could not be made or written (nothing is left behind then).
std::optional<std::string> writeTemporaryFile(const std::string& folder, const std::string& stem,
                                              const std::vector<std::uint8_t>& bytes, mode_t mode);

// True when `path` names an existing regular file that the calling user may execute.
bool isExecutableFile(const std::string& path);

// Device and serial number of `path` itself (a symbolic link is not followed).
struct FileIdentity {
  std::int32_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identity(const std::string& path);

// Unlinks `path` only while it is still the very file recorded in `made`.
bool removeIfSame(const std::string& path, const FileIdentity& made);

// --- Descriptors and sockets ---------------------------------------------------------------------

bool setCloseOnExec(int fd);
bool setNonBlocking(int fd);

// Keeps a write to a socket whose peer is gone from raising SIGPIPE, where the OS offers a
// per-socket switch (macOS). Elsewhere every socket write already asks for it (writeSome).
void preventSigPipe(int socket);

// One write of up to `count` bytes that never raises SIGPIPE on a socket. Returns what write(2)
// returns, with errno set on failure; EINTR is left to the caller's retry loop.
long writeSome(int fd, const void* bytes, std::size_t count);

// The effective user id of the process at the other end of a connected Unix-domain socket.
std::optional<uid_t> peerUserId(int socket);

// A new pipe, both ends close-on-exec (from the start where the OS allows it, so that a spawn on
// another thread cannot inherit them); false on failure.
bool closeOnExecPipe(int ends[2]);

// A new Unix-domain stream socket, close-on-exec; -1 on failure.
int unixStreamSocket();

// Accepts one connection on `listener` (a signal is retried). The new descriptor is close-on-exec
// and non-blocking; -1 when nothing could be accepted.
int acceptConnection(int listener);

// A new pseudo-terminal pair with the given window size. `controlling` is close-on-exec; the
// terminal side's device name is returned, its descriptor already closed.
struct PseudoTerminal {
  int controlling = -1;
  std::string deviceName;
};
std::optional<PseudoTerminal> openPseudoTerminal(std::uint16_t rows, std::uint16_t columns);

// A description of the terminal `fd` of this process's own, opened read-write, non-blocking,
// close-on-exec and without making it the controlling terminal: a terminal handed over by another
// process shares its description, and with it the blocking mode, with that process. -1 when it
// cannot be opened again (check that the result is the same device).
int reopenTerminal(int fd);

// --- Processes -----------------------------------------------------------------------------------

// Makes memory blocks of a replay's size go back to the system when they are freed, for a
// long-lived process that allocates one now and then (the host, once per attaching view).
void returnLargeBlocks();

// The path of the running executable, or nothing when the OS cannot tell.
std::optional<std::string> executablePath();

// Makes a spawned child inherit only the descriptors the file actions set up (0, 1 and 2, or all
// below `limit`): adds to `flags` and/or `actions` whatever this OS needs for that. Returns false
// on failure.
bool closeOtherDescriptors(posix_spawn_file_actions_t& actions, short& flags, int limit = 3);

// The process id of the process at the other end of a connected Unix-domain socket (as it was
// when the connection was made), or nothing when the OS cannot tell.
std::optional<pid_t> peerProcessId(int socket);

// The parent of `process`, or nothing when it is gone or the OS cannot tell.
std::optional<pid_t> parentProcess(pid_t process);

// The spawn flag that starts the child in a new session of its own.
short newSessionFlag();

// Sets every signal to its default disposition, those the C library keeps for its own use
// included: glibc refuses to change its two internal real-time signals, and its posix_spawn leaves
// them ignored in every child, so only the system call itself reaches them. For a process about to
// exec; SIGKILL and SIGSTOP cannot be changed and need not be.
void defaultEverySignal();

// Fills `set` with every signal, the C library's own included (sigfillset leaves those out), for
// a spawn that resets every signal in the child.
void fillEverySignal(sigset_t& set);

// A handle on another process that stays true to it after its id is free again: it tells when
// the process has ended (a zombie that nobody has collected yet counts as ended) and signals it
// without the risk of reaching a newer process that got the same id. On Linux a pidfd, on macOS a
// kqueue that watches the process's exit. -1 when the process does not exist or the OS offers
// no such handle; callers then fall back to the process id.
int openProcess(pid_t process);

// Waits up to `milliseconds` (0: not at all) for the process of `handle` to end; true once it has.
bool processEnded(int handle, int milliseconds);

// Sends `signal` to the process of `handle` (`process` is its id, for an OS whose handle cannot
// carry a signal). False when it has gone or the signal could not be sent.
bool signalProcess(int handle, pid_t process, int signal);

// True while process group `group` has a member that has not ended. A zombie has ended: it only
// waits for its parent to collect it, and an orphan's zombie waits for init, which in a container
// may collect it late or never; to signal 0 it still counts as alive.
bool groupAlive(pid_t group);

// waitpid() for `child`, repeated when a signal interrupts it: without `block` it gives 0 while
// the child runs. Gives the child's id with `status` filled in, or -1 on failure.
pid_t waitForChild(pid_t child, int& status, bool block);

}  // namespace platform

}  // namespace pevra
