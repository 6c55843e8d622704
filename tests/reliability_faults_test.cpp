// Parts failing around a running session: a client that stops reading, a host killed outright, a
// program that ignores its hang-up, a note that cannot be written, the view's terminal going away,
// and a socket folder swapped for a link between two starts. Each must leave the session (or the
// user's files) in the state a user can rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pevra-session/session_note.h"
#include "platform/platform.h"
#include "process_spawn.h"
#include "support/deadline.h"
#include "support/host_process.h"
#include "support/probe_session.h"
#include "support/reliability_lines.h"
#include "support/reliability_process.h"
#include "support/temporary_folder.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode;
}

std::string contents(const std::string& path) {
  std::ifstream file(path);
  std::stringstream whole;
  whole << file.rdbuf();
  return whole.str();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> perl(const std::string& script, std::vector<std::string> arguments = {}) {
  std::vector<std::string> words{"/usr/bin/perl", "-e", script};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

// Reads one wire client's stream into `check` for `milliseconds`; false once the host closed it.
bool readLines(WireClient& client, LineCheck& check, int milliseconds) {
  const Deadline deadline(milliseconds);
  while (!deadline.passed()) {
    pollfd entry{client.fd(), POLLIN, 0};
    if (::poll(&entry, 1, deadline.left()) <= 0) continue;
    std::uint8_t bytes[65536];
    const ssize_t count = ::recv(client.fd(), bytes, sizeof bytes, 0);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (count > 0) check.feed(bytes, static_cast<std::size_t>(count));
  }
  return true;
}

TEST(ReliabilityFaults, AClientThatStopsReadingIsDroppedAndTheProgramGoesOn) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, NumberedLines::command(), std::nullopt, "lines");
  ASSERT_TRUE(host.waitUntilServing());

  WireClient stalled(paths.socket());
  ASSERT_TRUE(stalled.sendHello());
  LineCheck before;
  ASSERT_TRUE(readLines(stalled, before, 100));
  ASSERT_TRUE(before.ok()) << before.error();

  // It stops reading; the host's writes fill the socket, and after 2 s without progress the host
  // gives it up. The host reads the program all the while.
  const auto stopped = Clock::now();
  pollfd entry{stalled.fd(), 0, 0};
  ASSERT_EQ(::poll(&entry, 1, 15000), 1) << "not dropped";
  EXPECT_TRUE(entry.revents & POLLHUP);
  const double dropped = secondsSince(stopped);
  std::printf("a client that stopped reading was dropped after %.2f s\n", dropped);
  EXPECT_GE(dropped, 1.0) << "dropped before the send timeout could have passed";
  // What it was sent before the drop is intact up to where it ends.
  EXPECT_FALSE(readLines(stalled, before, 5000));
  EXPECT_TRUE(before.ok()) << before.error();

  // The program went on writing: the next client sees lines beyond the stalled client's last.
  WireClient next(paths.socket());
  ASSERT_TRUE(next.sendHello());
  LineCheck after;
  ASSERT_TRUE(eventually([&] {
    readLines(next, after, 20);
    return after.end() && *after.end() > *before.end() + 1000000;
  }));
  EXPECT_TRUE(after.ok()) << after.error();
}

TEST(ReliabilityFaults, AKilledHostLeavesItsFilesAndTheNextAttachStartsANewHostOverThem) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const std::string hangUps = folder.file("hang-ups");
  // The program notes its hang-up in a file before it ends.
  HostProcess old(
      paths,
      perl("$SIG{HUP} = sub { open my $f, '>>', $ARGV[0]; print $f \"hup\\n\"; exit 0 };"
           "print \"old session\\n\"; sleep 1 while 1;",
           {hangUps}),
      std::nullopt, "old");
  ASSERT_TRUE(old.waitUntilServing());
  {
    // Once it has written, its handler is in place.
    WireClient client(paths.socket());
    ASSERT_TRUE(client.sendHello());
    ASSERT_TRUE(client.receiveUntil("old session"));
  }
  const auto programs = ProcessView::children(old.pid());
  ASSERT_EQ(programs.size(), 1u);

  ASSERT_EQ(::kill(old.pid(), SIGKILL), 0);
  EXPECT_EQ(old.waitForExit(), 137);
  // Nobody removed them: the socket and the note stay, stale.
  EXPECT_TRUE(S_ISSOCK(modeOf(paths.socket())));
  EXPECT_TRUE(SessionNote::read(paths.note()));
  // The terminal's controlling side went with the host, and the program was hung up.
  EXPECT_TRUE(eventually([&] { return contents(hangUps) == "hup\n"; }));
  EXPECT_TRUE(eventually([&] { return ProcessView::gone(programs[0]); }));

  TerminalView view(paths, perl("print \"new session\\n\"; sleep 1 while 1;"));
  ASSERT_TRUE(view.started());
  std::vector<std::uint8_t> shown;
  EXPECT_TRUE(eventually(
      [&] {
        view.read(shown, 20);
        return std::string(shown.begin(), shown.end()).find("new session") != std::string::npos;
      },
      10000));
  const auto note = SessionNote::read(paths.note());
  ASSERT_TRUE(note);
  EXPECT_NE(note->host, old.pid());
  EXPECT_EQ(note->program, "soak");

  WireClient ender(paths.socket());
  ASSERT_TRUE(ender.sendEnd());
  EXPECT_TRUE(eventually([&] { return ProcessView::gone(note->host); }));
  EXPECT_TRUE(view.waitForExit(5000));
}

TEST(ReliabilityFaults, AProgramThatIgnoresItsHangUpIsGoneSoonAfterAnEnd) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const std::string pids = folder.file("pids");
  // The program and a child of its own both ignore SIGHUP and write without pause.
  HostProcess host(paths,
                   perl("$SIG{HUP} = 'IGNORE'; my $kid = fork();"
                        "if ($kid) { open my $f, '>', \"$ARGV[0].new\"; print $f \"$$ $kid\\n\";"
                        "  close $f; rename \"$ARGV[0].new\", $ARGV[0]; }"
                        "my $x = ('y' x 999) . \"\\n\"; print $x while 1;",
                        {pids}),
                   std::nullopt, "stubborn");
  ASSERT_TRUE(host.waitUntilServing());
  ASSERT_TRUE(eventually([&] { return !contents(pids).empty(); }));
  pid_t program = 0;
  pid_t kid = 0;
  std::istringstream(contents(pids)) >> program >> kid;
  ASSERT_GT(program, 0);
  ASSERT_GT(kid, 0);

  WireClient ender(paths.socket());
  const auto asked = Clock::now();
  ASSERT_TRUE(ender.sendEnd());
  EXPECT_EQ(host.waitForExit(10000), 137);
  const double took = secondsSince(asked);
  std::printf("a program that ignores SIGHUP was ended %.2f s after the end request\n", took);
  // The hang-up is given some 300 ms, then both are killed: well within this on a loaded machine.
  EXPECT_LT(took, 5.0);
  EXPECT_TRUE(ProcessView::gone(program));
  EXPECT_TRUE(eventually([&] { return ProcessView::gone(kid); }, 2000));
  EXPECT_FALSE(exists(paths.socket()));
  EXPECT_FALSE(exists(paths.note()));
}

TEST(ReliabilityFaults, ANoteThatCannotBeWrittenLeavesTheHostServing) {
  const struct {
    const char* name;
    std::function<std::string(const TemporaryFolder&)> notePath;
  } cases[] = {
      {"a folder planted at the note path",
       [](const TemporaryFolder& folder) {
         const std::string note = folder.file("session.json");
         ::mkdir(note.c_str(), 0700);
         return note;
       }},
      {"a note folder that does not exist",
       [](const TemporaryFolder& folder) { return folder.file("missing/session.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const SessionPaths paths = SessionPaths::at(folder.file("session.sock"), c.notePath(folder));
    HostProcess host(paths, probeCommand({"--raw", "--say", "serving"}));
    // No note tells when the host serves; a client that is shown the program's output does.
    EXPECT_TRUE(eventually(
        [&] {
          WireClient client(paths.socket());
          return client.sendHello() && client.receiveUntil("serving", 200);
        },
        10000));
    EXPECT_TRUE(host.running());
    EXPECT_FALSE(SessionNote::read(paths.note()));

    WireClient ender(paths.socket());
    ASSERT_TRUE(ender.sendEnd());
    EXPECT_EQ(host.waitForExit(), 129);
    EXPECT_FALSE(exists(paths.socket()));
    // Whatever stood at the note path stays, and no half-written note is left beside it.
    EXPECT_EQ(exists(paths.note()), S_ISDIR(modeOf(paths.note())));
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST(ReliabilityFaults, TheViewsTerminalGoingAwayLeavesTheSessionRunning) {
  const struct {
    const char* name;
    std::function<void(TerminalView&)> end;
  } cases[] = {
      {"its terminal closes", [](TerminalView& view) { view.hangUp(); }},
      {"SIGHUP", [](TerminalView& view) { ::kill(view.pid(), SIGHUP); }},
      {"SIGKILL", [](TerminalView& view) { ::kill(view.pid(), SIGKILL); }},
  };
  ProbeSession session({"--raw", "--tick", "20"});
  ASSERT_TRUE(session.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalView view(session.paths, probeCommand({}));
    ASSERT_TRUE(view.started());
    std::vector<std::uint8_t> shown;
    ASSERT_TRUE(eventually([&] {
      view.read(shown, 20);
      return std::string(shown.begin(), shown.end()).find("tick") != std::string::npos;
    }));
    c.end(view);
    EXPECT_TRUE(view.waitForExit(5000));

    // The host and its program go on: a new client is shown ticks written after the view left.
    const std::size_t ticks = session.report.linesStartingWith("tick").size();
    WireClient next(session.paths.socket());
    ASSERT_TRUE(next.sendHello());
    EXPECT_TRUE(next.receiveUntil("tick " + std::to_string(ticks + 3) + "\r\n"));
    EXPECT_TRUE(session.host.running());
  }
}

// While an earlier client's typed input waits for a program that does not read it, the next
// client's window-size changes must still reach the program, as they would on a terminal of its
// own: the terminal's size does not depend on its input queue. (A client's own size frames wait
// behind its own unread input only once the host holds the most input it keeps.)
TEST(ReliabilityFaults, ASizeChangeReachesTheProgramWhileInputWaits) {
  ProbeSession session({"--raw", "--no-read"});
  ASSERT_TRUE(session.ready());
  {
    // A paste far larger than the terminal takes; sent until the host takes no more.
    WireClient typist(session.paths.socket());
    ASSERT_TRUE(typist.sendHello());
    const std::vector<std::uint8_t> chunk(65536, 'a');
    int sent = 0;
    while (sent < 96 &&
           typist.sendBytes(SessionWire::message(SessionWire::Kind::input, chunk), 2000))
      ++sent;
    ASSERT_LT(sent, 96);
  }
  WireClient view(session.paths.socket());
  ASSERT_TRUE(view.sendHello());
  ASSERT_TRUE(view.sendSize(40, 100));
  ASSERT_TRUE(session.report.waitFor("size 40 100"));
  ASSERT_TRUE(view.sendSize(50, 120));
  EXPECT_TRUE(session.report.waitFor("size 50 120"));
  EXPECT_TRUE(session.host.running());
}

// Two views that open the same new session at once each start a host. Whichever way their steps
// interleave, one session must remain, and ending it must leave no host behind.
// Without serialising, a host that found no running host would remove whatever is at the socket
// path and bind its own, so a second host between those steps would replace the first one's
// socket, and the first host and its program would run on where nobody can reach them.
TEST(ReliabilityFaults, TwoHostsStartingAtOnceLeaveNoHostThatNobodyCanReach) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "needs strace to hold a host back";
#if !defined(__x86_64__)
  GTEST_SKIP() << "tells a held host by the x86-64 number of connect()";
#endif
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();

  // The first host is held for 2 s just after its look for a running host, the moment the race
  // is lost in: it found nobody, and has not yet made its socket.
  Spawn spawn;
  spawn.open(0, "/dev/null", O_RDWR).duplicate(0, 1).duplicate(0, 2).newSession();
  const pid_t tracer =
      spawn
          .start({strace, "-qq", "-o", "/dev/null", "-e", "trace=connect", "-e",
                  "inject=connect:delay_exit=2000000", PEVRA_EXECUTABLE, "host", "--socket",
                  paths.socket(), "--note", paths.note(), "--program", "first", "--", PEVRA_PROBE},
                 false)
          .process;
  ASSERT_GT(tracer, 0);
  pid_t first = 0;
  ASSERT_TRUE(eventually([&] {
    const auto traced = ProcessView::children(tracer);
    if (traced.empty()) return false;
    first = traced[0];
    // Stopped in connect(), system call 42 on x86-64.
    return contents("/proc/" + std::to_string(first) + "/syscall").rfind("42 ", 0) == 0;
  }));

  // The second host starts meanwhile, unhindered.
  HostProcess second(paths, probeCommand({}), std::nullopt, "second");

  // Once the first host has gone on, whichever host answers is asked to end the session.
  EXPECT_TRUE(eventually(
      [&] {
        const auto note = SessionNote::read(paths.note());
        return (note && note->host == first) || ProcessView::gone(first);
      },
      10000));
  {
    WireClient ender(paths.socket());
    ASSERT_TRUE(ender.sendEnd());
    EXPECT_TRUE(ender.waitClosed());
  }
  EXPECT_TRUE(eventually([&] { return ProcessView::gone(first); }));
  // The second host may have looked only after the first had ended (a host writes its note before
  // its program starts, so the first can end quickly): it then serves the session itself, and an
  // end request must reach it too.
  EXPECT_TRUE(eventually([&] {
    if (!second.running()) return true;
    const auto note = SessionNote::read(paths.note());
    if (!note || note->host != second.pid()) return false;
    WireClient again(paths.socket());
    return again.sendEnd() && again.waitClosed();
  }));
  EXPECT_TRUE(eventually([&] { return !second.running(); }))
      << "the second host still runs, its socket file replaced by the first's: no client can "
         "reach it and no end request can stop it or its program";
  int status = 0;
  ::kill(tracer, SIGKILL);
  ::waitpid(tracer, &status, 0);
}

TEST(ReliabilityFaults, ASocketFolderSwappedForALinkBetweenTwoStartsIsRefused) {
  TemporaryFolder root;
  const std::string folder = root.file("sessions");
  const SessionPaths paths = SessionPaths::at(folder + "/s.sock", folder + "/s.json");
  {
    HostProcess first(paths, probeCommand({}));
    ASSERT_TRUE(first.waitUntilServing());
    WireClient ender(paths.socket());
    ASSERT_TRUE(ender.sendEnd());
    ASSERT_EQ(first.waitForExit(), 129);
  }
  // Between the starts, someone puts a link to another folder in its place.
  const std::string target = root.file("elsewhere");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);

  HostProcess second(paths, probeCommand({}));
  EXPECT_EQ(second.waitForExit(), 70);

  // The attach client starts a host, which refuses in the same way, and tells the view.
  TerminalView view(paths, probeCommand({}));
  ASSERT_TRUE(view.started());
  std::vector<std::uint8_t> shown;
  // Written before raw mode, through the terminal's own line discipline.
  const std::string message = "The terminal session did not start.";
  EXPECT_TRUE(eventually(
      [&] {
        view.read(shown, 50);
        return std::string(shown.begin(), shown.end()).find(message) != std::string::npos;
      },
      15000));
  EXPECT_EQ(view.waitForExit(5000), 1);

  // Nothing was made or changed through the link.
  EXPECT_EQ(modeOf(target) & 07777, 0755u);
  EXPECT_EQ(platform::listDirectory(target)->size(), 0u);
  EXPECT_TRUE(S_ISLNK(modeOf(folder)));
}

}  // namespace

}  // namespace pevra
