// Hostile peers: another user, random and truncated frames checked against a plain reading of the
// framing in session_wire.h, a hello that arrives byte by byte, thousands of connections that never
// finish a frame, and a client that types faster than the program reads. The host must answer each
// as session_wire.h and session_host.h say, stay responsive, not spin, and keep its descriptors and
// memory bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
using Clock = std::chrono::steady_clock;

const std::string refusalText =
    "This terminal session was started by another version of the app. Stop it from the "
    "panel\u2019s menu to start a new one.\r\n";

// What the host must do with the bytes a connection sends before anything else.
enum class Answer { silentClose, refusal, admitted, admittedMarked, stated, waits, ends };

const char* nameOf(Answer answer) {
  switch (answer) {
    case Answer::silentClose:
      return "closed without a word";
    case Answer::refusal:
      return "refused with the text";
    case Answer::admitted:
      return "admitted";
    case Answer::admittedMarked:
      return "admitted with the replay marked";
    case Answer::stated:
      return "answered with the state";
    case Answer::waits:
      return "kept waiting";
    case Answer::ends:
      return "ends the session";
  }
  return "?";
}

std::uint32_t bigEndian32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// The framing of session_wire.h read plainly, apart from the code under test: every complete header
// must have a kind of 1 to 5 and a length of at most 1 MiB, or the connection is closed; the first
// complete frame decides (a hello of this version, with or without a byte of features, admits,
// unless the features hand over a terminal; a state question is answered); an end anywhere in what
// an admitted client sent ends the session.
Answer expectedAnswer(const Bytes& bytes) {
  std::optional<std::pair<std::uint8_t, Bytes>> first;
  bool endFollows = false;
  for (std::size_t at = 0; bytes.size() - at >= 5;) {
    const std::uint8_t kind = bytes[at];
    const std::uint64_t length = bigEndian32(bytes, at + 1);
    if (kind < 1 || kind > 5 || length > 1048576) return Answer::silentClose;
    if (bytes.size() - at - 5 < length) break;
    const auto payload = bytes.begin() + static_cast<std::ptrdiff_t>(at + 5);
    if (!first)
      first.emplace(kind, Bytes(payload, payload + static_cast<std::ptrdiff_t>(length)));
    else if (kind == 4)
      endFollows = true;
    at += 5 + length;
  }
  if (!first) return Answer::waits;
  if (first->first == 4) return Answer::ends;
  if (first->first == 5) return Answer::stated;
  const Bytes& hello = first->second;
  if (first->first != 1 || hello.empty() || hello.size() > 2 || hello[0] != 1)
    return Answer::refusal;
  // A hello that hands over a terminal and sends none (these frames never carry a descriptor) is
  // closed without a word, before anything after it is read.
  const std::uint8_t features = hello.size() == 2 ? hello[1] : 0;
  if ((features & 0x02) != 0) return Answer::silentClose;
  if (endFollows) return Answer::ends;
  return (features & 0x01) != 0 ? Answer::admittedMarked : Answer::admitted;
}

// Connects, retrying while the host's backlog is full.
std::unique_ptr<WireClient> connectTo(const std::string& socket) {
  std::unique_ptr<WireClient> client;
  eventually([&] {
    client = std::make_unique<WireClient>(socket);
    return client->connected();
  });
  return client;
}

class HostileInput {
 public:
  explicit HostileInput(std::uint64_t seed) : random_(seed) {}

  // Random bytes, or frames that are cut short, corrupted or announce absurd lengths.
  Bytes next() {
    switch (random_() % 4) {
      case 0:
        return randomBytes(random_() % 25);
      case 1:
        return truncated(frames());
      case 2: {
        Bytes bytes = frames();
        bytes[random_() % bytes.size()] = static_cast<std::uint8_t>(random_());
        return truncated(bytes);
      }
      default: {
        // Lengths at and past the limit, and ones whose sum with the header wraps in 32 bits.
        static const std::uint32_t lengths[] = {0xFFFFFFFF, 0xFFFFFFFB, 0x80000000,
                                                0x00100001, 0x00100000, 0x000FFFFF};
        const std::uint32_t length = lengths[random_() % std::size(lengths)];
        Bytes bytes{static_cast<std::uint8_t>(1 + random_() % 4),
                    static_cast<std::uint8_t>(length >> 24),
                    static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                    static_cast<std::uint8_t>(length)};
        const Bytes some = randomBytes(random_() % 16);
        bytes.insert(bytes.end(), some.begin(), some.end());
        return bytes;
      }
    }
  }

 private:
  Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random_());
    return bytes;
  }

  // One to three well-formed frames; a hello is usually of this version.
  Bytes frames() {
    Bytes bytes;
    for (std::size_t count = 1 + random_() % 3; count > 0; --count) {
      const auto kind = static_cast<Kind>(1 + random_() % 3);
      Bytes payload = randomBytes(random_() % 13);
      if (kind == Kind::hello && random_() % 4 != 0) payload = {SessionWire::version};
      if (kind == Kind::size && random_() % 2 == 0) payload = randomBytes(8);
      const Bytes frame = SessionWire::message(kind, payload);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
  }

  Bytes truncated(Bytes bytes) {
    if (random_() % 2 == 0) bytes.resize(random_() % (bytes.size() + 1));
    return bytes;
  }

  std::mt19937_64 random_;
};

TEST(ReliabilityHostile, APeerOfAnotherUserGetsNothingAndCannotEndTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ProbeSession session({"--raw", "--say", "still serving"});
  ASSERT_TRUE(session.ready());
  // File permissions would stop the other user at the door; open them, so that what refuses it is
  // the host's own check of the peer's credentials, which the kernel records at connect().
  ASSERT_EQ(::chmod(session.folder.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(session.paths.socket().c_str(), 0666), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, session.paths.socket().c_str());
  const Bytes end = SessionWire::message(Kind::end, {});
  Bytes helloInputEnd = SessionWire::message(Kind::hello, {SessionWire::version});
  for (const Bytes& frame : {SessionWire::message(Kind::input, {'x', '\r'}), end})
    helloInputEnd.insert(helloInputEnd.end(), frame.begin(), frame.end());
  const Bytes* attempts[] = {&end, &helloInputEnd};

  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Only async-signal-safe calls from here on: raw socket calls, as another user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    for (const Bytes* attempt : attempts) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(11);
      (void)!::send(fd, attempt->data(), attempt->size(), MSG_NOSIGNAL);
      // The host must close the connection without sending a byte.
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 5000) != 1) ::_exit(12);
      // End of file, or a reset when the host closed with the frames still unread.
      char byte;
      if (::read(fd, &byte, 1) > 0) ::_exit(13);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(other, &status, WNOHANG) == other; }, 15000));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10: no user switch, 11: no connection, 12: not closed, "
                                       "13: got a reply";

  // The session goes on, and nothing the other user sent reached the program.
  EXPECT_TRUE(session.host.running());
  WireClient own(session.paths.socket());
  ASSERT_TRUE(own.sendHello());
  EXPECT_TRUE(own.receiveUntil("still serving"));
  ASSERT_TRUE(own.sendInput("y"));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "y"; }));
}

TEST(ReliabilityHostile, RandomAndTruncatedFramesGetTheAnswerOfAPlainFramingReader) {
  ProbeSession session({"--raw", "--say", "shown"});
  ASSERT_TRUE(session.ready());
  const pid_t host = session.host.pid();
  const std::size_t descriptors = ProcessView::openDescriptors(host);
  const auto seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  HostileInput hostile(seed);
  std::map<Answer, int> tried;

  // In small groups, so that the host's bound on waiting connections never closes one of ours:
  // each group ends with a client whose admission shows that the host has read all before it.
  for (int group = 0; group < 500; ++group) {
    std::vector<std::pair<std::unique_ptr<WireClient>, Answer>> sent;
    while (sent.size() < 6) {
      const Bytes bytes = hostile.next();
      const Answer answer = expectedAnswer(bytes);
      if (answer == Answer::ends) continue;
      auto client = connectTo(session.paths.socket());
      ASSERT_TRUE(client->sendBytes(bytes));
      ++tried[answer];
      sent.emplace_back(std::move(client), answer);
    }
    auto sentinel = connectTo(session.paths.socket());
    ASSERT_TRUE(sentinel->sendHello());
    ASSERT_TRUE(sentinel->receiveUntil("shown"));
    for (auto& [client, answer] : sent) {
      SCOPED_TRACE(nameOf(answer));
      switch (answer) {
        case Answer::silentClose:
          EXPECT_TRUE(client->waitClosed());
          EXPECT_EQ(client->text(), "");
          break;
        case Answer::refusal:
          EXPECT_TRUE(client->waitClosed());
          EXPECT_EQ(client->text(), refusalText);
          break;
        case Answer::admitted:
          // Shown the replay, then replaced by a later client.
          EXPECT_TRUE(client->waitClosed());
          EXPECT_EQ(client->text(), "shown");
          break;
        case Answer::admittedMarked:
          EXPECT_TRUE(client->waitClosed());
          EXPECT_EQ(client->text(), std::string("shown") + SessionWire::replayEnd);
          break;
        case Answer::stated:
          // One JSON object, then the host closes; nothing else changes.
          EXPECT_TRUE(client->waitClosed());
          EXPECT_EQ(client->text().substr(0, 1), "{");
          break;
        case Answer::waits:
          EXPECT_TRUE(client->receiveFor(0));
          EXPECT_EQ(client->text(), "");
          break;
        case Answer::ends:
          break;
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  int total = 0;
  for (const auto& [answer, count] : tried) total += count;
  std::printf("%d hostile first frames:", total);
  for (const auto& [answer, count] : tried) std::printf(" %d %s,", count, nameOf(answer));
  std::printf("\n");

  // The program saw none of it but what admitted clients sent after their hello, the host holds
  // no more than before, and the session still works and ends.
  EXPECT_TRUE(eventually([&] { return ProcessView::openDescriptors(host) <= descriptors + 1; }));
  WireClient ender(session.paths.socket());
  ASSERT_TRUE(ender.sendEnd());
  EXPECT_EQ(session.host.waitForExit(), 129);
}

TEST(ReliabilityHostile, GarbageFromTheAdmittedClientDropsOnlyThatClient) {
  ProbeSession session({"--raw", "--say", "shown"});
  ASSERT_TRUE(session.ready());
  const auto seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  HostileInput hostile(seed);
  int dropped = 0;
  for (int i = 0; i < 300 && !::testing::Test::HasFailure(); ++i) {
    const Bytes bytes = hostile.next();
    // Read as what follows a hello: only a bad header drops the client.
    Bytes afterHello = SessionWire::message(Kind::hello, {SessionWire::version});
    afterHello.insert(afterHello.end(), bytes.begin(), bytes.end());
    const Answer answer = expectedAnswer(afterHello);
    if (answer == Answer::ends) continue;
    WireClient client(session.paths.socket());
    ASSERT_TRUE(client.sendHello());
    ASSERT_TRUE(client.receiveUntil("shown"));
    ASSERT_TRUE(client.sendBytes(bytes));
    if (answer == Answer::silentClose) {
      ++dropped;
      EXPECT_TRUE(client.waitClosed());
      EXPECT_EQ(client.text(), "shown");
    }
  }
  std::printf("%d admitted clients sent a bad header and were dropped\n", dropped);
  EXPECT_GT(dropped, 0);
  WireClient last(session.paths.socket());
  ASSERT_TRUE(last.sendHello());
  EXPECT_TRUE(last.receiveUntil("shown"));
  EXPECT_TRUE(session.host.running());
}

TEST(ReliabilityHostile, AGreetingThatArrivesByteByByteIsAdmittedAndApplied) {
  ProbeSession session({"--raw", "--say", "shown"});
  ASSERT_TRUE(session.ready());
  Bytes bytes = SessionWire::message(Kind::hello, {SessionWire::version});
  for (const Bytes& frame :
       {SessionWire::message(Kind::size, SessionWire::Size{30, 90, 1, 2}.bytes()),
        SessionWire::message(Kind::input, {'s', 'p', 'l', 'i', 't'})})
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  WireClient client(session.paths.socket());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_TRUE(client.sendBytes({bytes[i]}));
    // Until the hello's last byte nothing is shown; a brief pause lets each byte be a read of its
    // own.
    if (i + 1 < 6) {
      EXPECT_TRUE(client.receiveFor(2));
      EXPECT_EQ(client.text(), "");
    }
  }
  EXPECT_TRUE(client.receiveUntil("shown"));
  EXPECT_TRUE(session.report.waitFor("size 30 90 1 2"));
  EXPECT_TRUE(eventually([&] { return session.report.input() == "split"; }));
}

TEST(ReliabilityHostile, ThousandsOfConnectionsThatNeverFinishAFrameDoNotWearTheHostDown) {
  ProbeSession session({"--raw", "--tick", "20"});
  ASSERT_TRUE(session.ready());
  const pid_t host = session.host.pid();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &files);

  // An admitted client that notes the longest wait between two pieces of the program's output.
  WireClient watcher(session.paths.socket());
  ASSERT_TRUE(watcher.sendHello());
  ASSERT_TRUE(watcher.receiveUntil("tick"));
  const std::size_t descriptors = ProcessView::openDescriptors(host);
  const std::size_t resident = ProcessView::residentKib(host).value_or(0);
  std::atomic<bool> flooding{true};
  std::atomic<double> longestWait{0};
  std::thread watching([&] {
    auto last = Clock::now();
    while (flooding) {
      pollfd entry{watcher.fd(), POLLIN, 0};
      if (::poll(&entry, 1, 50) != 1) continue;
      std::uint8_t bytes[4096];
      if (::recv(watcher.fd(), bytes, sizeof bytes, 0) <= 0) break;
      const auto now = Clock::now();
      longestWait = std::max(longestWait.load(), std::chrono::duration<double>(now - last).count());
      last = now;
    }
  });

  std::mt19937 random(std::random_device{}());
  const Bytes hello = SessionWire::message(Kind::hello, {SessionWire::version});
  const Bytes longHeader{2, 0, 0x10, 0, 0};  // announces 1 MiB of input
  std::deque<std::unique_ptr<WireClient>> open;
  std::size_t mostDescriptors = 0;
  std::size_t mostResident = 0;
  const long cpuBefore = ProcessView::cpuTicks(host);
  const auto started = Clock::now();
  constexpr int connections = 3000;
  for (int i = 0; i < connections; ++i) {
    auto client = connectTo(session.paths.socket());
    ASSERT_TRUE(client->connected());
    switch (random() % 3) {
      case 0:
        break;  // says nothing at all
      case 1:
        client->sendBytes(Bytes(hello.begin(), hello.begin() + 1 + random() % 4));
        break;
      default: {
        Bytes bytes = longHeader;
        bytes.resize(5 + random() % 65536, 'x');
        client->sendBytes(bytes);
      }
    }
    open.push_back(std::move(client));
    if (open.size() > 100) open.pop_front();
    if (i % 100 == 0) {
      mostDescriptors = std::max(mostDescriptors, ProcessView::openDescriptors(host));
      mostResident = std::max(mostResident, ProcessView::residentKib(host).value_or(0));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = static_cast<double>(ProcessView::cpuTicks(host) - cpuBefore) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK));

  // With a hundred of them still open and silent, the host rests.
  const long idleBefore = ProcessView::cpuTicks(host);
  const auto idleStart = Clock::now();
  watcher.receiveFor(0);
  while (std::chrono::duration<double>(Clock::now() - idleStart).count() < 0.5)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long idleTicks = ProcessView::cpuTicks(host) - idleBefore;
  flooding = false;
  watching.join();

  std::printf(
      "%d silent connections in %.2f s: host CPU %.2f s (%.0f%%), %ld ticks in 0.5 s after; "
      "descriptors %zu at most (%zu with one client); resident %zu KiB at most (%zu "
      "before); longest gap in the program's output %.3f s\n",
      connections, seconds, cpu, 100 * cpu / seconds, idleTicks, mostDescriptors, descriptors,
      mostResident, resident, longestWait.load());
  // At most 16 connections wait at a time; each newer one closes the oldest.
  EXPECT_LE(mostDescriptors, descriptors + 16 + 1);
  EXPECT_LT(idleTicks, ::sysconf(_SC_CLK_TCK) / 4) << "the host is busy with nothing to do";
  EXPECT_LT(longestWait.load(), 5.0) << "the admitted client was starved";

  // A real client still gets in, and an end still ends the session.
  WireClient next(session.paths.socket());
  ASSERT_TRUE(next.sendHello());
  EXPECT_TRUE(next.receiveUntil("tick"));
  WireClient ender(session.paths.socket());
  ASSERT_TRUE(ender.sendEnd());
  EXPECT_EQ(session.host.waitForExit(), 129);
  for (auto& client : open) EXPECT_TRUE(client->waitClosed());
}

TEST(ReliabilityHostile, InputFasterThanTheProgramReadsArrivesWholeAndInOrder) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  // Reads at most 4 KiB every 2 ms, checks every byte against the pattern, and says how far it got.
  HostProcess host(
      paths,
      {"/usr/bin/perl", "-e",
       "system('stty', 'raw', '-echo', '-iexten'); $| = 1; my $i = 0;"
       "print \"reading\\n\";"
       "while (sysread(STDIN, my $b, 4096)) {"
       "  for my $c (unpack('C*', $b)) {"
       "    if ($c != (($i * 131 + ($i >> 9)) & 255)) { print \"bad at $i\\n\"; exit 1 }"
       "    ++$i;"
       "  }"
       "  print \"got $i\\n\"; select(undef, undef, undef, 0.002);"
       "}"},
      std::nullopt, "slow");
  ASSERT_TRUE(host.waitUntilServing());
  WireClient typist(paths.socket());
  ASSERT_TRUE(typist.sendHello());
  ASSERT_TRUE(typist.receiveUntil("reading\n"));
  const std::size_t resident = ProcessView::residentKib(host.pid()).value_or(0);

  constexpr std::size_t total = 2 * 1048576;
  std::atomic<bool> typed{false};
  std::thread typing([&] {
    Bytes chunk(65536);
    for (std::size_t at = 0; at < total; at += chunk.size()) {
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        const std::size_t i = at + k;
        chunk[k] = static_cast<std::uint8_t>((i * 131 + (i >> 9)) & 255);
      }
      if (!typist.send(Kind::input, chunk)) return;
    }
    typed = true;
  });
  std::size_t mostResident = 0;
  const std::string done = "got " + std::to_string(total) + "\n";
  const bool arrived = eventually(
      [&] {
        typist.receiveFor(10);
        mostResident = std::max(mostResident, ProcessView::residentKib(host.pid()).value_or(0));
        return typist.text().find(done) != std::string::npos ||
               typist.text().find("bad") != std::string::npos;
      },
      60000);
  typing.join();
  EXPECT_TRUE(typed);
  EXPECT_TRUE(arrived);
  EXPECT_EQ(typist.text().find("bad"), std::string::npos) << typist.text().substr(0, 200);
  EXPECT_NE(typist.text().find(done), std::string::npos);
  std::printf(
      "2 MiB typed into a program reading 2 MB/s at most: host resident %zu KiB before, "
      "%zu KiB at most\n",
      resident, mostResident);
  // The host holds back what the terminal does not take instead of gathering it. The sanitizer
  // keeps freed frames in its quarantine, so there only a runaway shows.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(mostResident, resident + 256 * 1024);
#else
  EXPECT_LE(mostResident, resident + 8 * 1024);
#endif

  WireClient ender(paths.socket());
  ASSERT_TRUE(ender.sendEnd());
  EXPECT_EQ(host.waitForExit(), 129);
}

}  // namespace

}  // namespace pevra
