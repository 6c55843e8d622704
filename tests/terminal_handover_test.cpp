// A view's terminal handed to the host: keys and output no longer pass through the attach client,
// a newer view releases the older terminal, and a descriptor that is no terminal is refused
// without disturbing the session. Real hosts, attach clients on terminals of the test's own, and
// raw sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session_io.h"
#include "session_wire.h"
#include "support/deadline.h"
#include "support/probe_session.h"
#include "support/reliability_lines.h"
#include "support/reliability_process.h"
#include "support/temporary_folder.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

using Bytes = std::vector<std::uint8_t>;

// How an attach client is told to show the session: its terminal handed to the host (the
// default), or relayed through the client.
const std::vector<std::string> handing{};
const std::vector<std::string> relaying{"--relay"};

Bytes bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// Reads the view until what it showed since the call contains `needle`.
bool viewShows(TerminalView& view, const std::string& needle, int milliseconds = 10000) {
  Bytes shown;
  return eventually(
      [&] {
        view.read(shown, 10);
        return std::string(shown.begin(), shown.end()).find(needle) != std::string::npos;
      },
      milliseconds);
}

// A session that a test's attach client starts: ended when the test leaves, however it leaves,
// since nothing else would end its program.
struct StartedSession {
  TemporaryFolder folder;
  SessionPaths paths = folder.session();
  StartedSession() = default;
  StartedSession(const StartedSession&) = delete;
  StartedSession& operator=(const StartedSession&) = delete;
  ~StartedSession() {
    WireClient ender(paths.socket());
    if (ender.sendEnd()) ender.waitClosed();
  }
};

TEST(TerminalHandOver, KeysAndOutputFlowWithTheAttachClientStopped) {
  ProbeSession session({"--raw", "--tick", "50"});
  ASSERT_TRUE(session.ready());
  TerminalView view(session.paths, {"unused"}, 24, 80, handing);
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(viewShows(view, "tick"));

  // Nothing passes through the client any more: stopped, it relays nothing.
  ASSERT_EQ(::kill(view.pid(), SIGSTOP), 0);
  const std::size_t ticks = session.report.linesStartingWith("tick").size();
  EXPECT_TRUE(viewShows(view, "tick " + std::to_string(ticks + 2) + "\r\n"));
  ASSERT_TRUE(view.type(bytesOf("typed while stopped"), 5000));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "typed while stopped"; }));
  ::kill(view.pid(), SIGCONT);
}

// Take-over between views of either kind: the older client ends as a replaced client does, and
// its terminal no longer feeds the session.
TEST(TerminalHandOver, ANewerViewTakesOverAndTheOlderTerminalIsReleased) {
  const struct {
    const char* name;
    const std::vector<std::string>& older;
    const std::vector<std::string>& newer;
  } cases[] = {
      {"handed, then handed", handing, handing},
      {"handed, then relayed", handing, relaying},
      {"relayed, then handed", relaying, handing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSession session({"--raw", "--say", "screen"});
    ASSERT_TRUE(session.ready());
    TerminalView first(session.paths, {"unused"}, 24, 80, c.older);
    ASSERT_TRUE(viewShows(first, "screen"));
    ASSERT_TRUE(first.type(bytesOf("one"), 5000));
    ASSERT_TRUE(eventually([&] { return session.report.input() == "one"; }));

    TerminalView second(session.paths, {"unused"}, 24, 80, c.newer);
    ASSERT_TRUE(viewShows(second, "screen"));
    EXPECT_EQ(first.waitForExit(10000), 0);
    ASSERT_TRUE(first.type(bytesOf("lost"), 5000));
    ASSERT_TRUE(second.type(bytesOf("two"), 5000));
    EXPECT_TRUE(eventually([&] { return session.report.input() == "onetwo"; }));
  }
}

// A program that writes far more than a terminal or a socket holds and ends at once: the view,
// reading slowly, still gets every byte, its terminal handed over or not.
TEST(TerminalHandOver, TheLastOutputOfAProgramThatEndsReachesTheView) {
  for (const auto* options : {&handing, &relaying}) {
    SCOPED_TRACE(options == &handing ? "handed" : "relayed");
    StartedSession session;
    TerminalView view(session.paths, {"/bin/sh", "-c", "seq 1 200000; echo the-end-of-it; exit 3"},
                      24, 80, *options);
    ASSERT_TRUE(view.started());
    Bytes shown;
    Deadline deadline(30000);
    while (!deadline.passed()) {
      if (view.read(shown, 100) == 0 && view.waitForExit(0)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string text(shown.begin(), shown.end());
    EXPECT_NE(text.find("200000\r\nthe-end-of-it\r\n"), std::string::npos)
        << "the view saw " << text.size() << " bytes, ending in "
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 40));
  }
}

// A view that stops reading is let go after the same bound as a socket client: its attach client
// ends with 0, and the program goes on writing for the next view.
TEST(TerminalHandOver, AViewThatStopsReadingIsLetGoAndTheSessionGoesOn) {
  StartedSession session;
  TerminalView view(session.paths, NumberedLines::command(), 24, 80, handing);
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(viewShows(view, NumberedLines::line(1000)));
  // Nothing reads the view from here on.
  EXPECT_EQ(view.waitForExit(15000), 0);

  // The view stopped near line 1000; the next view is shown lines far beyond it.
  WireClient next(session.paths.socket());
  ASSERT_TRUE(next.sendHello());
  EXPECT_TRUE(eventually([&] {
    next.receiveFor(20);
    const std::string text = next.text();
    const auto end = text.rfind('\n');
    const auto start = end == std::string::npos ? end : text.rfind('\n', end - 1);
    if (start == std::string::npos || end - start < 13) return false;
    return std::stoull(text.substr(start + 1, 12)) > 100000;
  }));
}

// Keys the program does not read are held in the view's terminal once the host keeps its most;
// the size frames on the connection still reach the program.
TEST(TerminalHandOver, SizesReachTheProgramWhileAPasteWaits) {
  ProbeSession session({"--raw", "--no-read"});
  ASSERT_TRUE(session.ready());
  TerminalView view(session.paths, {"unused"}, 24, 80, handing);
  ASSERT_TRUE(view.started());
  ASSERT_TRUE(session.report.waitFor("size 24 80"));
  // More than the host keeps for a program and the terminal holds: typing stalls.
  EXPECT_FALSE(view.type(Bytes(6 * 1048576, 'p'), 3000));
  view.resize(50, 120);
  EXPECT_TRUE(session.report.waitFor("size 50 120"));
}

TEST(TerminalHandOver, ADescriptorThatIsNoTerminalIsRefusedAndTheSessionGoesOn) {
  ProbeSession session({"--raw", "--say", "screen"});
  ASSERT_TRUE(session.ready());
  WireClient admitted(session.paths.socket());
  ASSERT_TRUE(admitted.sendHello());
  ASSERT_TRUE(admitted.receiveUntil("screen"));

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Descriptor readEnd(ends[0]), writeEnd(ends[1]);
  const struct {
    const char* name;
    int passed;
  } cases[] = {{"a pipe", readEnd.get()}, {"nothing at all", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient offering(session.paths.socket());
    const Bytes hello =
        SessionWire::hello(static_cast<std::uint8_t>(SessionWire::Feature::handTerminal));
    ASSERT_TRUE(c.passed >= 0 ? SessionIO::writeWithDescriptor(offering.fd(), hello, c.passed)
                              : offering.sendBytes(hello));
    EXPECT_TRUE(offering.waitClosed());
    EXPECT_EQ(offering.text(), "");
  }
  // The client admitted before is still the session's.
  ASSERT_TRUE(admitted.sendInput("still here"));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "still here"; }));
  EXPECT_TRUE(admitted.receiveFor(0));
}

}  // namespace

}  // namespace pevra
