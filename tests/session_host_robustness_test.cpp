// What must not stall or break a session: peers of other users, a program that does not read
// its input, connections that never speak, running out of
// descriptors, and a descriptor number that is reused within one pass of the host's loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/deadline.h"
#include "support/probe_session.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fields of /proc/<pid>/stat after the command name.
std::vector<std::string> processStatus(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> result;
  for (std::string field; fields >> field;) result.push_back(field);
  return result;
}

char processState(pid_t pid) {
  const auto fields = processStatus(pid);
  return fields.empty() ? '?' : fields[0][0];
}

// User and system time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  const auto fields = processStatus(pid);
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

// Connects, retrying while the host's backlog is full.
std::unique_ptr<WireClient> connectWhenThereIsRoom(const std::string& socket) {
  std::unique_ptr<WireClient> client;
  eventually([&] {
    client = std::make_unique<WireClient>(socket);
    return client->connected();
  });
  return client;
}

TEST(SessionHostRobustness, APeerOfAnotherUserIsClosedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ProbeSession session({"--raw", "--say", "still serving"});
  ASSERT_TRUE(session.ready());
  // Let the other user reach the socket at all; the host's own check is what must refuse it.
  ASSERT_EQ(::chmod(session.folder.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(session.paths.socket().c_str(), 0666), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, session.paths.socket().c_str());
  const Bytes hello = SessionWire::message(SessionWire::Kind::hello, {SessionWire::version});
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Only async-signal-safe calls from here on: raw socket calls, as another user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      ::_exit(11);
    (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) ::_exit(12);
    // Closed with the hello unread, the connection may also end in a reset: either way, no
    // reply.
    char byte;
    const ssize_t got = ::read(fd, &byte, 1);
    ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 13);
  }
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(other, &status, WNOHANG) == other; }, 10000));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user switch, 11: no connection, 12: not closed, "
                                       "13: got a reply";

  WireClient own(session.paths.socket());
  ASSERT_TRUE(own.sendHello());
  EXPECT_TRUE(own.receiveUntil("still serving"));
}

TEST(SessionHostRobustness, AProgramThatDoesNotReadItsInputDoesNotStopTheHost) {
  ProbeSession session({"--raw", "--no-read", "--tick", "20"});
  ASSERT_TRUE(session.ready());
  WireClient typist(session.paths.socket());
  ASSERT_TRUE(typist.sendHello());

  // 6 MiB of input: far more than the terminal, the socket buffers and the host's input queue
  // hold together.
  std::atomic<int> sent{0};
  std::thread typing([&] {
    const Bytes chunk(65536, 'a');
    for (int i = 0; i < 96 && typist.send(SessionWire::Kind::input, chunk); ++i) ++sent;
  });
  // More than the terminal takes: the rest is now with the host or in the socket.
  EXPECT_TRUE(eventually([&] { return sent >= 2; }));

  // Output still flows to the same client.
  const std::size_t ticks = session.report.linesStartingWith("tick").size();
  const std::string later = "tick " + std::to_string(ticks + 3) + "\r\n";
  EXPECT_TRUE(typist.receiveUntil(later));
  EXPECT_LT(sent.load(), 96) << "the program should not have taken it all";

  // A new client is admitted; it replaces the typist, whose writing then fails.
  WireClient next(session.paths.socket());
  ASSERT_TRUE(next.sendHello());
  EXPECT_TRUE(next.receiveUntil(later));
  typing.join();
  // The typist's input still waits, yet the new client is read: its size reaches the program.
  ASSERT_TRUE(next.sendSize(50, 120));
  EXPECT_TRUE(session.report.waitFor("size 50 120"));

  WireClient ender(session.paths.socket());
  ASSERT_TRUE(ender.sendEnd());
  EXPECT_EQ(session.host.waitForExit(), 129);
}

TEST(SessionHostRobustness, ConnectionsThatNeverSpeakAreBounded) {
  ProbeSession session({"--raw", "--say", "shown"});
  ASSERT_TRUE(session.ready());
  std::vector<std::unique_ptr<WireClient>> silent;
  for (int i = 0; i < 17; ++i) {
    silent.push_back(connectWhenThereIsRoom(session.paths.socket()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // The seventeenth closes the oldest.
  EXPECT_TRUE(silent[0]->waitClosed());
  EXPECT_EQ(silent[0]->text(), "");
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->receiveFor(0)) << i;

  ASSERT_TRUE(silent.back()->sendHello());
  EXPECT_TRUE(silent.back()->receiveUntil("shown"));
  auto ender = connectWhenThereIsRoom(session.paths.socket());
  ASSERT_TRUE(ender->sendEnd());
  EXPECT_EQ(session.host.waitForExit(), 129);
}

TEST(SessionHostRobustness, AHostOutOfDescriptorsRestsInsteadOfSpinning) {
  ProbeSession session({"--raw", "--say", "shown"});
  ASSERT_TRUE(session.ready());
  const pid_t host = session.host.pid();
  rlimit limit{};
  ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, nullptr, &limit), 0);
  // No number is left for a new descriptor.
  int highest = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(host) + "/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename()));
  rlimit tight = limit;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, &tight, nullptr), 0);

  WireClient pending(session.paths.socket());
  ASSERT_TRUE(pending.connected());
  ASSERT_TRUE(pending.sendHello());
  // A listener that stays readable while accept() fails must not keep the host busy: over this
  // window a spinning host would use all of it.
  const long before = cpuTicks(host);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long used = cpuTicks(host) - before;
  EXPECT_LT(used, 5) << "clock ticks of CPU time in 300 ms";
  EXPECT_TRUE(pending.receiveFor(0));
  EXPECT_EQ(pending.text(), "");

  ASSERT_EQ(::prlimit(host, RLIMIT_NOFILE, &limit, nullptr), 0);
  EXPECT_TRUE(pending.receiveUntil("shown"));
}

TEST(SessionHostRobustness, ANumberClosedInAPassIsNotServedAgainInThatPass) {
  ProbeSession session({"--raw", "--tick", "20"});
  ASSERT_TRUE(session.ready());
  const pid_t host = session.host.pid();
  auto leaving = std::make_unique<WireClient>(session.paths.socket());
  ASSERT_TRUE(leaving->sendHello());
  ASSERT_TRUE(leaving->receiveUntil("tick 1\r\n"));

  // While the host is stopped, three things become ready for its next pass: output that it will
  // fail to relay to the client that left, that client's hang-up, and a new connection, which the
  // host can accept under the number of the client it has just dropped.
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return processState(host) == 'T'; }));
  leaving.reset();
  WireClient newcomer(session.paths.socket());
  ASSERT_TRUE(newcomer.connected());
  const std::size_t ticks = session.report.linesStartingWith("tick").size();
  ASSERT_EQ(session.report.waitForCount("tick", ticks + 2).size(), ticks + 2);
  ASSERT_EQ(::kill(host, SIGCONT), 0);

  // The host goes on serving while the newcomer stays silent...
  WireClient other(session.paths.socket());
  ASSERT_TRUE(other.sendHello());
  EXPECT_TRUE(other.receiveUntil("tick"));
  // ...and the newcomer is still a waiting connection, admitted when it says hello.
  EXPECT_TRUE(newcomer.receiveFor(0));
  EXPECT_EQ(newcomer.text(), "");
  ASSERT_TRUE(newcomer.sendHello());
  EXPECT_TRUE(newcomer.receiveUntil("tick"));
  EXPECT_TRUE(other.waitClosed());
}

}  // namespace

}  // namespace pevra
