// Admission: which first frames admit a connection, what an admitted client is sent, and what
// happens to the frames that come with or after the hello. Real hosts, probes and sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_host.h"
#include "support/deadline.h"
#include "support/probe_session.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

using Bytes = std::vector<std::uint8_t>;
using SessionWire::Kind;

const std::string refusal =
    "This terminal session was started by another version of the app. Stop it from the "
    "panel\u2019s menu to start a new one.\r\n";

// A probe in raw mode, so that its output reaches the terminal byte for byte.
std::vector<std::string> rawProbe(std::vector<std::string> more = {}) {
  more.insert(more.begin(), "--raw");
  return more;
}

TEST(SessionHostAdmission, TheReplayIsTheOutputSoFarWithoutItsQuestions) {
  ProbeSession session(rawProbe({"--say", "\033[?1049h\033[1mscreen\033[6n one\r\n"}));
  ASSERT_TRUE(session.ready());
  const std::string shown = "\033[?1049h\033[1mscreen one\r\n";

  // The first client may see the output live or as its replay; either way it is all there.
  WireClient first(session.paths.socket());
  ASSERT_TRUE(first.sendHello());
  ASSERT_TRUE(first.receiveUntil("one\r\n"));

  // By now the host has remembered it: the next client's replay is exactly that, questions left
  // out, and nothing else.
  WireClient second(session.paths.socket());
  ASSERT_TRUE(second.sendHello());
  ASSERT_TRUE(second.receiveUntil("one\r\n"));
  second.receiveFor(50);
  EXPECT_EQ(second.text(), shown);
}

TEST(SessionHostAdmission, AReplayAfterMuchOutputStartsWithTheModesAndKeepsTheRecentEnd) {
  // Over twice the remembered amount, so that the memory has cut its start.
  ProbeSession session(rawProbe({"--say", "\033[?1049h", "--flood", "1200000", "--say", "END"}));
  ASSERT_TRUE(session.ready());
  WireClient first(session.paths.socket());
  ASSERT_TRUE(first.sendHello());
  ASSERT_TRUE(first.receiveUntil("END", 10000));

  WireClient second(session.paths.socket());
  ASSERT_TRUE(second.sendHello());
  ASSERT_TRUE(second.receiveUntil("END", 10000));
  const std::string replay = second.text();
  EXPECT_EQ(replay.rfind("\033[?1049h", 0), 0u);
  EXPECT_LE(replay.size(), 2 * SessionHost::remembered + 64);
  EXPECT_GE(replay.size(), SessionHost::remembered / 2);
  EXPECT_EQ(replay.substr(replay.size() - 4), "\nEND");

  // The replay leaves in many pieces; together they must be the mode prefix and then exactly
  // the end of the output, nothing lost, repeated or out of order.
  std::string output(1200000, 'x');
  for (std::size_t at = 79; at < output.size(); at += 80) output[at] = '\n';
  output += "END";
  const std::string prefix = "\033[?1049h";
  const std::size_t kept = replay.size() - prefix.size();
  EXPECT_TRUE(replay == prefix + output.substr(output.size() - kept));
}

TEST(SessionHostAdmission, EveryOtherFirstFrameIsRefusedWithTheText) {
  ProbeSession session(rawProbe());
  ASSERT_TRUE(session.ready());
  WireClient admitted(session.paths.socket());
  ASSERT_TRUE(admitted.sendHello());

  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"hello of version 2", SessionWire::message(Kind::hello, Bytes{2})},
      {"empty hello", SessionWire::message(Kind::hello, Bytes{})},
      {"three-byte hello", SessionWire::message(Kind::hello, Bytes{1, 0, 0})},
      {"input first", SessionWire::message(Kind::input, Bytes{'x'})},
      {"size first", SessionWire::message(Kind::size, SessionWire::Size{30, 90, 0, 0}.bytes())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient refused(session.paths.socket());
    ASSERT_TRUE(refused.sendBytes(c.frame));
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_EQ(refused.text(), refusal);
  }

  // The admitted client is still the one whose input reaches the program.
  ASSERT_TRUE(admitted.sendInput("still here"));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "still here"; }));
  EXPECT_FALSE(admitted.closedByHost());
}

TEST(SessionHostAdmission, ABadHeaderClosesTheConnectionWithoutAWord) {
  ProbeSession session(rawProbe({"--say", "output"}));
  ASSERT_TRUE(session.ready());
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"kind 0", {0, 0, 0, 0, 1, 1}},
      {"kind 6", {6, 0, 0, 0, 0}},
      {"kind 255", {255, 0, 0, 0, 0}},
      {"length over the limit", {2, 0, 0x10, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient waiting(session.paths.socket());
    ASSERT_TRUE(waiting.sendBytes(c.bytes));
    EXPECT_TRUE(waiting.waitClosed());
    EXPECT_EQ(waiting.text(), "");

    // From an admitted client, the same bytes drop it, again without a word.
    WireClient admitted(session.paths.socket());
    ASSERT_TRUE(admitted.sendHello());
    ASSERT_TRUE(admitted.receiveUntil("output"));
    admitted.clear();
    ASSERT_TRUE(admitted.sendBytes(c.bytes));
    EXPECT_TRUE(admitted.waitClosed());
    EXPECT_EQ(admitted.text(), "");
  }
  EXPECT_TRUE(session.host.running());
}

TEST(SessionHostAdmission, FramesThatCameWithTheHelloAreAppliedAfterTheReplay) {
  ProbeSession session(rawProbe({"--say", "before"}));
  ASSERT_TRUE(session.ready());
  WireClient client(session.paths.socket());
  Bytes bytes = SessionWire::message(Kind::hello, Bytes{SessionWire::version});
  for (const Bytes& frame :
       {SessionWire::message(Kind::size, SessionWire::Size{33, 99, 0, 0}.bytes()),
        SessionWire::message(Kind::input, Bytes{'o', 'n', 'e'})})
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  // The first three bytes of a further input frame: they must wait for the rest.
  const Bytes last = SessionWire::message(Kind::input, Bytes{'t', 'w', 'o'});
  bytes.insert(bytes.end(), last.begin(), last.begin() + 3);
  ASSERT_TRUE(client.sendBytes(bytes));

  ASSERT_TRUE(client.receiveUntil("before"));
  EXPECT_TRUE(session.report.waitFor("size 33 99 0 0"));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "one"; }));

  ASSERT_TRUE(client.sendBytes(Bytes(last.begin() + 3, last.end())));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "onetwo"; }));
}

TEST(SessionHostAdmission, AHelloInTwoPiecesWaitsForItsSecondPiece) {
  ProbeSession session(rawProbe({"--say", "shown"}));
  ASSERT_TRUE(session.ready());
  WireClient client(session.paths.socket());
  ASSERT_TRUE(client.sendBytes({1, 0, 0}));
  EXPECT_TRUE(client.receiveFor(100));
  EXPECT_EQ(client.text(), "");
  ASSERT_TRUE(client.sendBytes({0, 1, 1}));
  EXPECT_TRUE(client.receiveUntil("shown"));
}

TEST(SessionHostAdmission, ASecondClientReplacesTheFirst) {
  ProbeSession session(rawProbe({"--say", "screen"}));
  ASSERT_TRUE(session.ready());
  WireClient first(session.paths.socket());
  ASSERT_TRUE(first.sendHello());
  ASSERT_TRUE(first.receiveUntil("screen"));
  first.clear();

  WireClient second(session.paths.socket());
  ASSERT_TRUE(second.sendHello());
  ASSERT_TRUE(second.receiveUntil("screen"));
  EXPECT_TRUE(first.waitClosed());
  EXPECT_EQ(first.text(), "");

  ASSERT_TRUE(second.sendInput("from the second"));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "from the second"; }));
}

TEST(SessionHostAdmission, OutputWithNoClientAttachedIsReplayedLater) {
  ProbeSession session(rawProbe({"--tick", "20"}));
  ASSERT_TRUE(session.ready());
  {
    WireClient passing(session.paths.socket());
    ASSERT_TRUE(passing.sendHello());
    ASSERT_TRUE(passing.receiveUntil("tick 1\r\n"));
  }
  // Written while nobody is attached.
  ASSERT_TRUE(session.report.waitFor("tick 5"));

  WireClient later(session.paths.socket());
  ASSERT_TRUE(later.sendHello());
  EXPECT_TRUE(later.receiveUntil("tick 1\r\ntick 2\r\ntick 3\r\ntick 4\r\ntick 5\r\n"));
}

TEST(SessionHostAdmission, AProgramOnTheAlternateScreenReadsTheSmallerSizeThenTheRealOne) {
  // The probe reads the size after each SIGWINCH, as a full-screen program does; it starts at
  // 24 by 80, the size each client attaches with, so only the forced change can redraw it.
  ProbeSession session({"--say", "\033[?1049h"});
  ASSERT_TRUE(session.ready());
  for (const char* attach : {"first attach", "re-attach at the same size"}) {
    SCOPED_TRACE(attach);
    const std::size_t before = session.report.linesStartingWith("size ").size();
    WireClient client(session.paths.socket());
    Bytes greeting = SessionWire::message(Kind::hello, Bytes{SessionWire::version});
    const Bytes size = SessionWire::message(Kind::size, SessionWire::Size{24, 80, 0, 0}.bytes());
    greeting.insert(greeting.end(), size.begin(), size.end());
    ASSERT_TRUE(client.sendBytes(greeting));
    const auto sizes = session.report.waitForCount("size ", before + 2);
    ASSERT_EQ(sizes.size(), before + 2);
    EXPECT_EQ(sizes[before], "size 23 80 0 0");
    EXPECT_EQ(sizes[before + 1], "size 24 80 0 0");
  }
}

TEST(SessionHostAdmission, AClientThatAsksForItIsShownWhereTheReplayEnds) {
  ProbeSession session(rawProbe({"--say", "replayed"}));
  ASSERT_TRUE(session.ready());
  {
    WireClient first(session.paths.socket());
    ASSERT_TRUE(first.sendHello());
    ASSERT_TRUE(first.receiveUntil("replayed"));
  }
  const std::string marker = SessionWire::replayEnd;
  const struct {
    const char* name;
    Bytes payload;
    bool marked;
  } cases[] = {
      {"plain hello", {SessionWire::version}, false},
      {"no features", {SessionWire::version, 0}, false},
      {"replay marker", {SessionWire::version, 0x01}, true},
      {"replay marker and unknown features", {SessionWire::version, 0xF1}, true},
      {"unknown features only", {SessionWire::version, 0x80}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireClient client(session.paths.socket());
    ASSERT_TRUE(client.send(Kind::hello, c.payload));
    ASSERT_TRUE(client.receiveUntil("replayed"));
    EXPECT_TRUE(client.receiveFor(200));
    EXPECT_EQ(client.text(), c.marked ? "replayed" + marker : "replayed");
    // Admitted all the same: its keys reach the program.
    ASSERT_TRUE(client.sendInput(c.name));
    EXPECT_TRUE(eventually([&] {
      const std::string input = session.report.input();
      return input.size() >= std::string(c.name).size() &&
             input.compare(input.size() - std::string(c.name).size(), std::string::npos, c.name) ==
                 0;
    }));
  }
}

}  // namespace

}  // namespace pevra
