// SessionControl::running and SessionControl::end against sessions in private temporary folders:
// sockets this test listens on, stand-in hosts in child processes (each with a process id of its
// own to put in the note, and free to misbehave), and a real `pevra-session host`.
#include "pevra-session/session_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "descriptor.h"
#include "gtest/gtest.h"
#include "pevra-session/session_note.h"
#include "platform/platform.h"
#include "support/deadline.h"
#include "support/host_process.h"
#include "support/scoped_environment.h"
#include "support/temporary_folder.h"

namespace pevra {

namespace {

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

void writeNote(const SessionPaths& paths, pid_t host, std::uint8_t version = 1,
               const std::string& program = "vim") {
  ASSERT_TRUE(platform::writeFile(paths.note(), SessionNote{program, host, version}.json()));
}

Descriptor listenAt(const std::string& path) {
  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0)
    listener.reset();
  return listener;
}

// A child process that a thread of this test reaps at once, so that `kill(pid, 0)` stops
// succeeding as soon as it is gone, as it does for a real host, which is nobody's child.
class Child {
 public:
  explicit Child(pid_t pid)
      : pid_(pid), reaper_([this] {
          int status = 0;
          while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
          }
          status_ = status;
          gone_ = true;
        }) {}
  ~Child() {
    if (!gone_) ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  bool gone() const { return gone_; }
  bool awaitGone() const {
    return eventually([this] { return gone_.load(); }, 10000);
  }
  // Valid once gone.
  int status() const { return status_; }

 private:
  pid_t pid_;
  std::atomic<int> status_{0};
  std::atomic<bool> gone_{false};
  std::thread reaper_;
};

// How a stand-in host treats a connection whose first frame is `end`.
enum class Answer {
  obey,    // exits at once with status 0, leaving its files where they are
  ignore,  // reads on and closes nothing
  renote,  // a newer host has taken over: the note now names another process; reads on
};

// Serves `listener` in the child until killed. Never returns.
[[noreturn]] void serve(int listener, Answer answer, const SessionPaths& paths) {
  std::vector<pollfd> polls{{listener, POLLIN, 0}};
  std::vector<std::vector<std::uint8_t>> received(1);
  for (;;) {
    if (::poll(polls.data(), polls.size(), -1) < 0) continue;
    if (polls[0].revents & POLLIN) {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection >= 0) {
        polls.push_back({connection, POLLIN, 0});
        received.emplace_back();
      }
    }
    for (std::size_t i = 1; i < polls.size(); ++i) {
      if (polls[i].fd < 0 || !(polls[i].revents & (POLLIN | POLLHUP))) continue;
      std::uint8_t bytes[256];
      const ssize_t count = ::read(polls[i].fd, bytes, sizeof bytes);
      if (count <= 0) {
        polls[i].fd = -1;  // the peer closed; keep our end, as a host that ignores it would
        continue;
      }
      const bool wasShort = received[i].size() < 5;
      received[i].insert(received[i].end(), bytes, bytes + count);
      const std::vector<std::uint8_t> endFrame{4, 0, 0, 0, 0};
      if (!wasShort || received[i].size() < 5 ||
          !std::equal(endFrame.begin(), endFrame.end(), received[i].begin()))
        continue;
      if (answer == Answer::obey) ::_exit(0);
      if (answer == Answer::renote)
        platform::writeFileAtomically(paths.note(), SessionNote{"newer", ::getppid(), 1}.json());
    }
  }
}

// A stand-in host listening on the session's socket in a child process of its own.
std::unique_ptr<Child> startHost(const SessionPaths& paths, Answer answer) {
  Descriptor listener = listenAt(paths.socket());
  if (!listener) return nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) serve(listener.get(), answer, paths);
  // Only the child may hold the socket: the session must stop answering when the child goes.
  listener.reset();
  return pid > 0 ? std::make_unique<Child>(pid) : nullptr;
}

// ---- running ------------------------------------------------------------------------------------

TEST(SessionControlRunning, NamesTheProgramOnlyForAnAnsweringSessionOfTheCurrentVersion) {
  enum class Setup { live, noNote, versionTwo, deadSocket, openFolder, noSocket };
  const struct {
    const char* name;
    Setup setup;
    bool answers;
  } cases[] = {
      {"live session", Setup::live, true},
      {"no note", Setup::noNote, false},
      {"note of version 2", Setup::versionTwo, false},
      {"socket file nobody listens on", Setup::deadSocket, false},
      {"folder open to the group", Setup::openFolder, false},
      {"no socket", Setup::noSocket, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const SessionPaths paths = folder.session();
    Descriptor listener;
    if (c.setup != Setup::noSocket) {
      listener = listenAt(paths.socket());
      ASSERT_TRUE(listener);
    }
    if (c.setup == Setup::deadSocket) listener.reset();  // the socket file stays behind
    if (c.setup != Setup::noNote) {
      writeNote(paths, ::getpid(), c.setup == Setup::versionTwo ? 2 : 1, "htop ✓");
    }
    if (c.setup == Setup::openFolder) {
      ASSERT_EQ(::chmod(folder.path().c_str(), 0750), 0);
    }

    const auto program = SessionControl::running(paths);
    if (c.answers) {
      EXPECT_EQ(program, "htop ✓");
    } else {
      EXPECT_EQ(program, std::nullopt);
    }
  }
}

// ---- a real host
// ----------------------------------------------------------------------------------

TEST(SessionControlWithHost, RunningNamesTheProgramAndEndStopsTheHostWithoutASignal) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, {"sleep", "1000"}, std::nullopt, "sleepy");
  ASSERT_TRUE(host.waitUntilServing());
  EXPECT_EQ(SessionControl::running(paths), "sleepy");

  std::optional<int> status;
  {
    // Collected as soon as it ends, as a host that is nobody's child would be, so that end sees
    // it gone rather than waiting out its 3 seconds on a zombie.
    std::jthread reaper([&] { status = host.waitForExit(15000); });
    SessionControl::end(paths, 2000);
  }
  // The host hung up its program and exited with the program's status, 128 + SIGHUP; a host that
  // end had to kill would give 128 + SIGKILL.
  EXPECT_EQ(status, 128 + SIGHUP);
  EXPECT_FALSE(exists(paths.socket()));
  EXPECT_FALSE(exists(paths.note()));
  EXPECT_EQ(SessionControl::running(paths), std::nullopt);
}

TEST(SessionControlWithHost, EndReturnsOnceTheHostHasGoneThoughNobodyHasCollectedIt) {
  // The host is this test's child and nobody waits for it, as a host is the attach client's child
  // until that client ends: once the host exits it stays a zombie. The shell forks its sleep
  // instead of replacing itself, so the program's group has two members to hang up.
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, {"sh", "-c", "sleep 100; exit 0"}, std::nullopt, "sh");
  ASSERT_TRUE(host.waitUntilServing());
  for (const std::int32_t milliseconds : {0, 300}) {
    SCOPED_TRACE(milliseconds);
    if (milliseconds == 300) {
      // The second round is a session that ends, through a host that already went, to check that
      // end does not wait on a stale note's process that has gone.
      platform::writeFile(paths.note(), SessionNote{"sh", host.pid(), 1}.json());
    }
    const auto started = std::chrono::steady_clock::now();
    SessionControl::end(paths, milliseconds);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(milliseconds + 500))
        << "end waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms for a host that had gone";
  }
  EXPECT_EQ(host.waitForExit(0), 128 + SIGHUP);
  EXPECT_FALSE(exists(paths.socket()));
}

TEST(SessionControlWithHost, SessionsOfTheSameNameInTwoLongFoldersStayApart) {
  // Both folders are too long for a socket, so both sessions live in the fallback folder, which
  // here is a private runtime folder of this test.
  TemporaryFolder runtime;
  const ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path());
  const auto first = SessionPaths::named("/" + std::string(100, 'a'), "main");
  const auto second = SessionPaths::named("/" + std::string(100, 'b'), "main");
  ASSERT_TRUE(first && second);
  HostProcess firstHost(*first, {"sleep", "1000"}, std::nullopt, "first");
  ASSERT_TRUE(firstHost.waitUntilServing());
  HostProcess secondHost(*second, {"sleep", "1000"}, std::nullopt, "second");
  ASSERT_TRUE(secondHost.waitUntilServing());

  EXPECT_EQ(SessionControl::running(*first), "first");
  EXPECT_EQ(SessionControl::running(*second), "second");
  SessionControl::end(*second, 2000);
  EXPECT_EQ(secondHost.waitForExit(5000), 128 + SIGHUP);
  EXPECT_EQ(SessionControl::running(*first), "first");
  EXPECT_TRUE(firstHost.running());
}

// The control operations promise that any thread may call them at any time: here four threads
// ask, derive paths and install the helper against one live session while a fifth ends it. Run
// under ThreadSanitizer too (scripts/test.sh), where any shared state would show.
TEST(SessionControlWithHost, ThreadsAskAndInstallWhileAnotherEnds) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, {"sleep", "1000"}, std::nullopt, "shared");
  ASSERT_TRUE(host.waitUntilServing());
  const std::string bundled = folder.file("bundled");
  ASSERT_TRUE(platform::writeFile(bundled, {'#', '!'}));

  std::atomic<bool> ended{false};
  std::atomic<int> wrongAnswers{0}, failedInstalls{0}, answeredAfterEnd{0};
  const auto ask = [&](int thread) {
    for (int round = 0; round < 50; ++round) {
      const bool wasEnded = ended;
      const auto program = SessionControl::running(paths);
      if (program && *program != "shared") ++wrongAnswers;
      if (program && wasEnded) ++answeredAfterEnd;
      if (!SessionPaths::named(folder.path(), "t" + std::to_string(thread))) ++wrongAnswers;
      if (!SessionControl::helper(bundled, folder.file("copies"), round % 2 == 0)) ++failedInstalls;
    }
  };
  {
    std::vector<std::jthread> askers;
    for (int thread = 0; thread < 4; ++thread) askers.emplace_back(ask, thread);
    std::jthread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Collected as soon as it ends, as a host that is nobody's child would be.
      std::jthread reaper([&] { host.waitForExit(15000); });
      SessionControl::end(paths, 2000);
      ended = true;
    });
  }
  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_EQ(failedInstalls.load(), 0);
  EXPECT_EQ(answeredAfterEnd.load(), 0);
  EXPECT_EQ(host.waitForExit(0), 128 + SIGHUP);
  EXPECT_EQ(SessionControl::running(paths), std::nullopt);
}

// ---- end against stand-in hosts -----------------------------------------------------------------

TEST(SessionControlEnd, WithoutNoteOrSocketReturnsAndTouchesNothing) {
  TemporaryFolder folder;
  const std::string other = folder.file("unrelated");
  ASSERT_TRUE(platform::writeFile(other, {1}));
  SessionControl::end(folder.session(), 1000);
  EXPECT_TRUE(exists(other));
}

TEST(SessionControlEnd, AHostThatObeysIsNotSignalledAndItsFilesAreLeftToIt) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const auto host = startHost(paths, Answer::obey);
  ASSERT_TRUE(host);
  writeNote(paths, host->pid());

  SessionControl::end(paths, 2000);

  ASSERT_TRUE(host->awaitGone());
  EXPECT_TRUE(WIFEXITED(host->status()) && WEXITSTATUS(host->status()) == 0)
      << "the host was not ended by the end frame alone; status " << host->status();
  // This stand-in leaves its files; removing them is the host's business, never end's.
  EXPECT_TRUE(exists(paths.socket()));
  EXPECT_TRUE(exists(paths.note()));
}

TEST(SessionControlEnd, AHostThatIgnoresTheEndFrameIsKilledAndItsFilesRemoved) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const auto host = startHost(paths, Answer::ignore);
  ASSERT_TRUE(host);
  writeNote(paths, host->pid());

  SessionControl::end(paths, 100);

  ASSERT_TRUE(host->awaitGone());
  EXPECT_TRUE(WIFSIGNALED(host->status()) && WTERMSIG(host->status()) == SIGKILL)
      << "status " << host->status();
  EXPECT_FALSE(exists(paths.socket()));
  EXPECT_FALSE(exists(paths.note()));
}

TEST(SessionControlEnd, ANewerSessionNamedByTheNoteIsLeftAlone) {
  // The old host named in the note is still alive and something still answers, but by the time
  // end decides, the note names another process: the session has been taken over.
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const auto host = startHost(paths, Answer::renote);
  ASSERT_TRUE(host);
  writeNote(paths, host->pid());

  SessionControl::end(paths, 100);

  EXPECT_FALSE(host->gone()) << "status " << host->status();
  EXPECT_TRUE(exists(paths.socket()));
  const auto note = SessionNote::read(paths.note());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->program, "newer");
}

TEST(SessionControlEnd, ANewerHostIsLeftAloneWhenTheNotedHostIsGone) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const pid_t departed = ::fork();
  if (departed == 0) ::_exit(0);
  ASSERT_GT(departed, 0);
  {
    Child old(departed);
    ASSERT_TRUE(old.awaitGone());
  }
  // The newer host answers on the socket, but the note still names the old one, which is gone.
  const auto newer = startHost(paths, Answer::ignore);
  ASSERT_TRUE(newer);
  writeNote(paths, departed);

  SessionControl::end(paths, 100);

  EXPECT_FALSE(newer->gone()) << "status " << newer->status();
  EXPECT_TRUE(exists(paths.socket()));
  EXPECT_TRUE(exists(paths.note()));
}

TEST(SessionControlEnd, NeverSignalsProcessZeroOneOrTheCaller) {
  // end runs in a child in a process group of its own, so that a signal to "process 0" (the
  // caller's group) or to the caller would show up as that child's death rather than this test's.
  constexpr pid_t self = -1;
  for (const pid_t noted : {pid_t{0}, pid_t{1}, self}) {
    SCOPED_TRACE(noted == self ? std::string("the caller") : std::to_string(noted));
    TemporaryFolder folder;
    const SessionPaths paths = folder.session();
    const auto host = startHost(paths, Answer::ignore);
    ASSERT_TRUE(host);

    const pid_t caller = ::fork();
    if (caller == 0) {
      ::setpgid(0, 0);
      platform::writeFile(paths.note(),
                          SessionNote{"vim", noted == self ? ::getpid() : noted, 1}.json());
      SessionControl::end(paths, 50);
      ::_exit(0);
    }
    ASSERT_GT(caller, 0);
    Child ending(caller);
    ASSERT_TRUE(ending.awaitGone());

    EXPECT_TRUE(WIFEXITED(ending.status()) && WEXITSTATUS(ending.status()) == 0)
        << "status " << ending.status();
    EXPECT_FALSE(host->gone());
    EXPECT_TRUE(exists(paths.socket()));
    EXPECT_TRUE(exists(paths.note()));
  }
}

TEST(SessionControlEnd, ZeroMillisecondsSendsTheEndFrameWithoutWaitingForTheAnswer) {
  // The stand-in never answers and never closes: a wait for its answer could only end at a
  // deadline, and with 0 milliseconds there is none to wait for. No note, so end stops after
  // closing its connection, which the stand-in then sees as the peer's close.
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  Descriptor listener = listenAt(paths.socket());
  ASSERT_TRUE(listener);

  std::jthread ending([&] { SessionControl::end(paths, 0); });
  // Accept here, in this process: read the frame, then wait for the peer's close.
  pollfd incoming{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&incoming, 1, 10000), 1) << "end did not connect";
  Descriptor accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  std::vector<std::uint8_t> bytes;
  const bool closed = eventually([&] {
    pollfd poll{accepted.get(), POLLIN, 0};
    if (::poll(&poll, 1, 0) <= 0) return false;
    std::uint8_t chunk[64];
    const ssize_t count = ::read(accepted.get(), chunk, sizeof chunk);
    if (count <= 0) return true;
    bytes.insert(bytes.end(), chunk, chunk + count);
    return false;
  });
  accepted.reset();  // lets an end that waits for the answer return, so the test cannot hang
  ending.join();
  EXPECT_TRUE(closed) << "end kept its connection open, waiting for an answer";
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{4, 0, 0, 0, 0}));
}

}  // namespace

}  // namespace pevra
