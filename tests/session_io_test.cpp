// The shared descriptor and socket operations on real folders, sockets and processes.
#include "session_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pevra {

namespace {

namespace fs = std::filesystem;

class SessionIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pevra-io-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }

  // A listening socket at `path`, bound by this process.
  Descriptor listenAt(const std::string& path) {
    Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = SessionIO::address(path);
    EXPECT_TRUE(address);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address),
              0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    return listener;
  }

  static int openDescriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  }

  std::string root;
};

TEST_F(SessionIOTest, PrivateFolderNeedsOwnerOnlyDirectory) {
  struct Case {
    mode_t mode;
    bool isPrivate;
  };
  for (const Case c : {Case{0700, true}, Case{0750, false}, Case{0701, false}, Case{0707, false},
                       Case{0500, true}, Case{01700, true}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
    EXPECT_EQ(SessionIO::isPrivateFolder(root), c.isPrivate);
  }
  ::chmod(root.c_str(), 0700);
  const std::string link = root + "-link";
  ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
  EXPECT_FALSE(SessionIO::isPrivateFolder(link));
  ::unlink(link.c_str());
  const std::string file = root + "/file";
  ::close(::creat(file.c_str(), 0600));
  EXPECT_FALSE(SessionIO::isPrivateFolder(file));
  EXPECT_FALSE(SessionIO::isPrivateFolder(root + "/missing"));
  EXPECT_FALSE(SessionIO::isPrivateFolder(""));
  const std::string foreign = root + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(SessionIO::isPrivateFolder(foreign));
}

TEST_F(SessionIOTest, AddressHoldsAtMost103Bytes) {
  const std::string longest = "/" + std::string(102, 'a');
  const auto address = SessionIO::address(longest);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->sun_family, AF_UNIX);
  EXPECT_EQ(std::string(address->sun_path), longest);
  EXPECT_EQ(address->sun_path[103], '\0');
  EXPECT_FALSE(SessionIO::address(longest + "a"));
  // "é" is two bytes in UTF-8: 51 of them make 102 bytes, plus the slash 103.
  std::string accented = "/";
  for (int i = 0; i < 51; ++i) accented += "\xC3\xA9";
  EXPECT_TRUE(SessionIO::address(accented));
  EXPECT_FALSE(SessionIO::address(accented + "\xC3\xA9"));
}

TEST_F(SessionIOTest, ConnectsOnlyToTheSameUserInAPrivateFolder) {
  const std::string path = root + "/s.sock";
  Descriptor listener = listenAt(path);
  auto connection = SessionIO::connect(path);
  ASSERT_TRUE(connection);
  EXPECT_EQ(::fcntl(connection->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // The same socket reached through a symbolic link to its folder is refused.
  const std::string link = root + "-link";
  ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
  EXPECT_FALSE(SessionIO::connect(link + "/s.sock"));
  ::unlink(link.c_str());

  ::chmod(root.c_str(), 0750);
  EXPECT_FALSE(SessionIO::connect(path));
  ::chmod(root.c_str(), 0700);
  EXPECT_FALSE(SessionIO::connect("s.sock"));  // no folder at all
}

TEST_F(SessionIOTest, ConnectLeavesNoDescriptorBehindWhenNothingListens) {
  const std::string path = root + "/s.sock";
  { Descriptor listener = listenAt(path); }  // closed: the file stays, nobody listens
  const int before = openDescriptors();
  EXPECT_FALSE(SessionIO::connect(path));
  EXPECT_EQ(openDescriptors(), before);
}

// A host that never accepts (stopped, or wedged) fills its backlog; a blocking connect would then
// wait for it without end. Connect gives up instead, leaves nothing open, and works again once the
// host takes its connections.
TEST_F(SessionIOTest, ConnectGivesUpOnAFullBacklogAndLeavesNothingOpen) {
  const std::string path = root + "/s.sock";
  Descriptor listener = listenAt(path);
  std::vector<Descriptor> pending;
  for (int i = 0; i < 64; ++i) {
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto address = SessionIO::address(path);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
      break;
    pending.push_back(std::move(socket));
  }
  ASSERT_LT(pending.size(), 64u) << "the backlog never filled";

  const int before = openDescriptors();
  std::optional<Descriptor> result;
  std::atomic<bool> finished{false};
  std::thread connecting([&] {
    result = SessionIO::connect(path);
    finished = true;
  });
  // Should connect wait for ever, closing the listener wakes it, so that the test ends.
  for (int i = 0; i < 1000 && !finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool returned = finished;
  if (!returned) listener.reset();
  connecting.join();
  ASSERT_TRUE(returned) << "connect waited on a full backlog for 10 s";
  EXPECT_FALSE(result);
  EXPECT_EQ(openDescriptors(), before);

  // Room again: the next connect succeeds, blocking as before.
  while (!pending.empty()) {
    Descriptor accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    pending.pop_back();
  }
  const auto connection = SessionIO::connect(path);
  ASSERT_TRUE(connection);
  EXPECT_EQ(::fcntl(connection->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(SessionIOTest, RefusesAListenerOfAnotherUser) {
  const std::string path = root + "/s.sock";
  // The folder stays ours and private; the listening process runs as nobody.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Descriptor listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = SessionIO::address(path);
    // Bound while still allowed into the private folder; the credentials a connecting peer sees
    // are those of the process when it starts listening.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
            0 ||
        ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener.get(), 4) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int peer = ::accept(listener.get(), nullptr, nullptr);
      if (peer >= 0) ::close(peer);
    }
  }
  ::close(ready[1]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ::close(ready[0]);
  const int before = openDescriptors();
  EXPECT_FALSE(SessionIO::connect(path));
  EXPECT_EQ(openDescriptors(), before);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SessionIOTest, WriteToAVanishedPeerFailsWithoutSignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Descriptor mine(pair[0]);
  EXPECT_TRUE(SessionIO::write(mine.get(), {}));
  ::close(pair[1]);
  // SIGPIPE keeps its default (fatal) disposition here: the write itself must not raise it.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  EXPECT_FALSE(SessionIO::write(mine.get(), std::vector<std::uint8_t>(10, 'x')));
}

TEST_F(SessionIOTest, ReadyReportsPositionsAndHangUps) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  EXPECT_TRUE(SessionIO::ready({a[0], b[0]}, 0).empty());
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  EXPECT_EQ(SessionIO::ready({a[0], a[0], b[0]}, -1), std::vector<int>{2});
  ::close(a[1]);  // a hung-up pipe is ready, and its read reports the end
  EXPECT_EQ(SessionIO::ready({a[0], b[0]}, 0), (std::vector<int>{0, 1}));
  EXPECT_FALSE(SessionIO::read(a[0]));
  ::close(a[0]);
  ::close(b[0]);
  ::close(b[1]);
}

TEST_F(SessionIOTest, ReadTakesAtMost65536Bytes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Descriptor mine(pair[0]), theirs(pair[1]);
  const int bufferSize = 1 << 20;
  ::setsockopt(theirs.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  const std::vector<std::uint8_t> sent(70000, 'y');
  ASSERT_TRUE(SessionIO::write(theirs.get(), sent));
  std::size_t total = 0;
  while (total < sent.size()) {
    const auto chunk = SessionIO::read(mine.get());
    ASSERT_TRUE(chunk);
    EXPECT_LE(chunk->size(), 65536u);
    total += chunk->size();
  }
  theirs.reset();
  EXPECT_FALSE(SessionIO::read(mine.get()));
}

}  // namespace

}  // namespace pevra
