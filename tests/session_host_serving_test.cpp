// Serving clients that do not keep pace: a view that reads slowly, a client that pastes more than
// the program takes, sizes sent behind a paste, and a view that attaches while the program is in
// the middle of a sequence. Real hosts, programs and sockets; the host must never wait on any of
// them and must lose nothing that a client keeps reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "session_wire.h"
#include "support/deadline.h"
#include "support/host_process.h"
#include "support/probe_session.h"
#include "support/reliability_process.h"
#include "support/temporary_folder.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

using Bytes = std::vector<std::uint8_t>;
using SessionWire::Kind;

// `count` letters in a pattern that repeats only every 26 × 997 bytes, so that a lost, repeated
// or misplaced stretch shows.
Bytes paste(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<std::uint8_t>('a' + (i + i / 997) % 26);
  return bytes;
}

// Input frames of at most 4 KiB each, as a view's reads come.
Bytes inputFrames(const Bytes& bytes) {
  Bytes frames;
  for (std::size_t at = 0; at < bytes.size(); at += 4096) {
    const std::size_t count = std::min<std::size_t>(4096, bytes.size() - at);
    const Bytes frame = SessionWire::message(Kind::input, bytes.data() + at, count);
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  return frames;
}

TEST(SessionHostServing, AViewThatReadsSlowlyGetsTheWholeReplayAndStaysAttached) {
  // About a megabyte of output: the memory is full and the replay as long as it gets.
  ProbeSession session({"--raw", "--flood", "1000000", "--say", "END"});
  ASSERT_TRUE(session.ready());
  {
    WireClient first(session.paths.socket());
    ASSERT_TRUE(first.sendHello());
    ASSERT_TRUE(first.receiveUntil("END", 20000));
  }

  // About 200 KB a second: the replay takes some five seconds to go out, more than twice the
  // bound for a client that takes nothing.
  WireClient slow(session.paths.socket());
  ASSERT_TRUE(slow.sendHello());
  const Deadline deadline(60000);
  while (slow.text().find("END") == std::string::npos && !slow.closedByHost() &&
         !deadline.passed()) {
    slow.receiveSome(4096, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(slow.closedByHost());
  EXPECT_NE(slow.text().find("END"), std::string::npos);
  EXPECT_GE(slow.received().size(), 1000000u);

  // Still the session's client: its keys reach the program.
  ASSERT_TRUE(slow.sendInput("still here"));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "still here"; }));
  EXPECT_TRUE(slow.receiveFor(0));
}

TEST(SessionHostServing, ARawClientThatPastesIntoCatBeforeReadingGetsTheWholeEcho) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, {"/bin/sh", "-c", "stty raw -echo; printf READY; exec cat"});
  ASSERT_TRUE(host.waitUntilServing());
  WireClient client(paths.socket());
  ASSERT_TRUE(client.sendHello());
  ASSERT_TRUE(client.receiveUntil("READY"));
  client.clear();

  // More than the socket buffers in both directions hold: cat's echo fills the way back while
  // the client is still writing.
  const Bytes pasted = paste(600000);
  ASSERT_TRUE(client.sendBytes(inputFrames(pasted), 20000));
  const std::string expected(pasted.begin(), pasted.end());
  const Deadline deadline(20000);
  while (client.received().size() < pasted.size() && !client.closedByHost() && !deadline.passed())
    client.receiveFor(100);
  EXPECT_FALSE(client.closedByHost());
  EXPECT_EQ(client.received().size(), pasted.size());
  EXPECT_TRUE(client.text() == expected) << "the echo differs from the paste";
}

TEST(SessionHostServing, SizesAreNotHeldBehindAPasteTheProgramHasNotRead) {
  ProbeSession session({"--raw", "--no-read"});
  ASSERT_TRUE(session.ready());
  WireClient client(session.paths.socket());
  ASSERT_TRUE(client.sendHello());
  // A megabyte the program never reads, then a resize.
  ASSERT_TRUE(client.sendBytes(inputFrames(paste(1048576)), 20000));
  ASSERT_TRUE(client.sendSize(50, 120));
  EXPECT_TRUE(session.report.waitFor("size 50 120"));
  EXPECT_TRUE(client.receiveFor(0));
}

// The program writes the first half of an SGR sequence, waits for a key, writes the rest and a
// line, and waits for a key again, over and over. `dd` takes exactly one byte per key.
const std::vector<std::string> halfSequences{
    "/bin/sh", "-c",
    "stty raw -echo; while :; do printf 'before\\033[3'; dd bs=1 count=1 2>/dev/null >&2; "
    "printf '1mRED\\033[0m\\n'; dd bs=1 count=1 2>/dev/null >&2; done"};

// Every "1mRED" the client received comes whole, right after the head of its sequence.
void expectNoTornSequence(const WireClient& client) {
  const std::string text = client.text();
  for (std::size_t at = text.find("1mRED"); at != std::string::npos;
       at = text.find("1mRED", at + 1)) {
    EXPECT_TRUE(at >= 3 && text.compare(at - 3, 3, "\033[3") == 0)
        << "a torn sequence at byte " << at << " of " << text.size();
  }
}

TEST(SessionHostServing, AViewAttachingWhileASequenceIsUnfinishedReceivesItWhole) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, halfSequences);
  ASSERT_TRUE(host.waitUntilServing());

  // Each round starts with the program waiting inside its sequence.
  auto current = std::make_unique<WireClient>(paths.socket());
  ASSERT_TRUE(current->sendHello());
  ASSERT_TRUE(current->receiveUntil("before"));

  enum class Timing { finishedAfterTheHello, finishedWithTheHello, finishedJustBeforeTheHello };
  const struct {
    const char* name;
    Timing timing;
  } cases[] = {
      {"finished after the hello", Timing::finishedAfterTheHello},
      {"finished in the same write as the hello", Timing::finishedWithTheHello},
      {"finished by the earlier client just before the hello", Timing::finishedJustBeforeTheHello},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto next = std::make_unique<WireClient>(paths.socket());
      ASSERT_TRUE(next->connected());
      const Bytes hello = SessionWire::message(Kind::hello, {SessionWire::version});
      const Bytes key = SessionWire::message(Kind::input, Bytes{'x'});
      switch (c.timing) {
        case Timing::finishedAfterTheHello:
          ASSERT_TRUE(next->sendBytes(hello));
          ASSERT_TRUE(next->receiveUntil("before"));
          ASSERT_TRUE(next->sendBytes(key));
          break;
        case Timing::finishedWithTheHello: {
          Bytes both = hello;
          both.insert(both.end(), key.begin(), key.end());
          ASSERT_TRUE(next->sendBytes(both));
          break;
        }
        case Timing::finishedJustBeforeTheHello:
          ASSERT_TRUE(current->sendBytes(key));
          ASSERT_TRUE(next->sendBytes(hello));
          break;
      }
      ASSERT_TRUE(next->receiveUntil("RED\033[0m\n"));
      // On to the next round's first half.
      ASSERT_TRUE(next->sendInput("y"));
      ASSERT_TRUE(eventually([&] {
        next->receiveFor(10);
        const std::string text = next->text();
        return text.size() >= 10 && text.compare(text.size() - 10, 10, "\nbefore\033[3") == 0;
      })) << "the program did not begin its next round";
      expectNoTornSequence(*next);
      current = std::move(next);
    }
  }
}

TEST(SessionHostServing, APasteIntoABusyProgramThatReadsLaterArrivesWholeThroughAttach) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const std::string received = folder.file("received");
  // It prints without pause, reads nothing for three seconds (more than the bound for a client
  // that takes nothing), then takes the paste.
  const std::string script =
      "stty raw -echo; yes 'busy busy busy' & sleep 3; head -c 600000 > '" + received + "'; wait";
  TerminalView view(paths, {"/bin/sh", "-c", script});
  ASSERT_TRUE(view.started());
  Bytes shown;
  ASSERT_TRUE(eventually([&] {
    view.read(shown, 10);
    return std::string(shown.begin(), shown.end()).find("busy") != std::string::npos;
  }));

  // The view keeps reading its output while the paste goes in, as a terminal does.
  const Bytes pasted = paste(600000);
  bool typed = false;
  std::thread typing([&] { typed = view.type(pasted, 30000); });
  // The program's output streams past any view, so the paste is judged by what the program
  // received.
  const auto receivedSize = [&] {
    std::error_code error;
    const auto size = std::filesystem::file_size(received, error);
    return error ? 0 : size;
  };
  const bool taken = eventually(
      [&] {
        while (view.read(shown, 10) > 0 && shown.size() < 65536) {
        }
        shown.clear();
        return receivedSize() >= pasted.size();
      },
      30000);
  typing.join();
  EXPECT_TRUE(typed);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(view.waitForExit(0)) << "the attach client ended";

  std::ifstream file(received, std::ios::binary);
  const Bytes arrived((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(arrived.size(), pasted.size());
  EXPECT_TRUE(arrived == pasted) << "the paste arrived changed";

  WireClient ender(paths.socket());
  EXPECT_TRUE(ender.sendEnd());
  EXPECT_TRUE(ender.waitClosed());
}

}  // namespace

}  // namespace pevra
