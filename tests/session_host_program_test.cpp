// The program's start on a new pseudo-terminal, its input, and the window sizes the host gives
// its terminal, including the extra size change for a program on the alternate screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/deadline.h"
#include "support/probe_session.h"
#include "support/window_size_trace.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

using Bytes = std::vector<std::uint8_t>;
using SessionWire::Kind;
using SessionWire::Size;

// The probe reports each fact on a line of its own: only descriptors 0, 1 and 2 open, signals at
// their defaults, a terminal on its input, leadership of its session, and a start size of 24 by
// 80. Its environment must be exactly the one given, with nothing added by the host.
TEST(SessionHostProgram, StartsWithItsTerminalAloneAndTheHostsEnvironment) {
  const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=/nowhere",
                                             "PEVRA_MARK=two words"};
  ProbeSession session({}, environment);
  ASSERT_TRUE(session.ready());
  EXPECT_EQ(session.report.waitFor("fds"), "fds 0 1 2");
  EXPECT_EQ(session.report.waitFor("signals"), "signals default");
  EXPECT_EQ(session.report.waitFor("tty"), "tty yes");
  EXPECT_EQ(session.report.waitFor("leader"), "leader yes");
  EXPECT_EQ(session.report.waitFor("size"), "size 24 80 0 0");

  std::vector<std::string> seen;
  // substr(4) drops the "env " prefix, leaving the NAME=value entry.
  for (const std::string& line : session.report.linesStartingWith("env "))
    seen.push_back(line.substr(4));
  // Both lists are sorted, so the order in which the probe prints its environment does not matter.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = environment;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(SessionHostProgram, InputReachesTheProgramUnchanged) {
  // The raw probe keeps the terminal from turning control bytes into signals or edits, so what
  // arrives can be compared byte for byte.
  ProbeSession session({"--raw"});
  ASSERT_TRUE(session.ready());
  WireClient client(session.paths.socket());
  ASSERT_TRUE(client.sendHello());
  std::string sent;
  // The explicit lengths keep every byte: without the 5, the second string would stop at its
  // leading NUL. The pieces carry control characters, a 0xff byte and UTF-8.
  for (const std::string& piece : {std::string("ls -l\r"), std::string("\x03\x1a\x7f\n", 4),
                                   std::string("\0\xff\xe2\x80\x99", 5)}) {
    ASSERT_TRUE(client.sendInput(piece));
    sent += piece;
  }
  ASSERT_TRUE(client.send(Kind::input));  // empty: nothing to write
  EXPECT_TRUE(eventually([&] { return session.report.input() == sent; }));
  EXPECT_EQ(session.report.input(), sent);
}

TEST(SessionHostProgram, ASizeFrameResizesTheTerminal) {
  ProbeSession session({});
  ASSERT_TRUE(session.ready());
  WireClient client(session.paths.socket());
  ASSERT_TRUE(client.sendHello());
  // The four numbers come back in the report in the order they were sent, after "size".
  ASSERT_TRUE(client.sendSize(30, 100, 640, 480));
  EXPECT_TRUE(session.report.waitFor("size 30 100 640 480"));
}

// What the host asks of the terminal, seen by tracing it: a program would see two changes in a
// row as one SIGWINCH.
class SessionHostSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    // WindowSizeTrace attaches to the host process, which needs root here.
    if (::geteuid() != 0) GTEST_SKIP() << "tracing the host needs root";
  }

  // Wraps any payload, malformed ones included, in a size frame.
  static Bytes sizeFrame(Bytes payload) { return SessionWire::message(Kind::size, payload); }
};

TEST_F(SessionHostSizes, OnTheMainScreenOnlyUsableSizesAreApplied) {
  ProbeSession session({});
  ASSERT_TRUE(session.ready());
  WireClient client(session.paths.socket());
  WindowSizeTrace trace(session.host.pid());
  ASSERT_TRUE(trace.attached());

  ASSERT_TRUE(client.sendHello());
  // The 7- and 9-byte payloads are malformed, and a size with zero rows or zero columns is
  // unusable; of the five frames only the last may reach the terminal, so exactly one change is
  // collected.
  for (const Bytes& payload : {Bytes(7, 1), Bytes(9, 1), Size{0, 80, 0, 0}.bytes(),
                               Size{24, 0, 0, 0}.bytes(), Size{40, 120, 7, 9}.bytes()})
    ASSERT_TRUE(client.sendBytes(sizeFrame(payload)));
  EXPECT_EQ(trace.collect(1), (std::vector<Size>{{40, 120, 7, 9}}));
}

// With the program on the alternate screen, a client's first usable size is applied one row short
// and then in full, e.g. 40 by 120 goes to the terminal as 39 by 120 and then 40 by 120. The later
// sizes from that same client are applied once each.
TEST_F(SessionHostSizes, OnTheAlternateScreenEachClientsFirstSizeComesOneRowShortFirst) {
  ProbeSession session({"--say", "\033[?1049h", "--say", "full screen"});
  ASSERT_TRUE(session.ready());
  WireClient first(session.paths.socket());
  ASSERT_TRUE(first.sendHello());
  ASSERT_TRUE(first.receiveUntil("full screen"));

  // The trace starts after the first client is already admitted, so only the sizes sent from here
  // on are collected.
  WindowSizeTrace trace(session.host.pid());
  ASSERT_TRUE(trace.attached());
  // An unusable size does not count as the first.
  ASSERT_TRUE(first.sendBytes(sizeFrame(Bytes(7, 1))));
  ASSERT_TRUE(first.sendSize(40, 120));
  EXPECT_EQ(trace.collect(2), (std::vector<Size>{{39, 120, 0, 0}, {40, 120, 0, 0}}));
  ASSERT_TRUE(first.sendSize(41, 120));
  ASSERT_TRUE(first.sendSize(40, 120));
  EXPECT_EQ(trace.collect(2), (std::vector<Size>{{41, 120, 0, 0}, {40, 120, 0, 0}}));

  WireClient second(session.paths.socket());
  ASSERT_TRUE(second.sendHello());
  ASSERT_TRUE(second.sendSize(40, 120));
  // A new client gets the one-row-short step again, even at the size already in force.
  EXPECT_EQ(trace.collect(2), (std::vector<Size>{{39, 120, 0, 0}, {40, 120, 0, 0}}));

  // One row cannot lose a row.
  WireClient third(session.paths.socket());
  ASSERT_TRUE(third.sendHello());
  ASSERT_TRUE(third.sendSize(1, 120));
  ASSERT_TRUE(third.sendSize(40, 120));
  // A one-row size is applied as it is, and the 40 rows that follow arrive as an ordinary change.
  EXPECT_EQ(trace.collect(2), (std::vector<Size>{{1, 120, 0, 0}, {40, 120, 0, 0}}));
}

}  // namespace

}  // namespace pevra
