// Setting up: the socket's folder, what may already lie at the socket path, the files the host
// makes, and the refusals that make `pevra-session host` exit with status 70.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "descriptor.h"
#include "pevra-session/session_note.h"
#include "platform/platform.h"
#include "support/deadline.h"
#include "support/host_process.h"
#include "support/probe_session.h"
#include "support/temporary_folder.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode;
}

// A socket file at `path` that nobody listens on any more.
void leaveStaleSocket(const std::string& path) {
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// True when a client at `paths` is admitted and shown `expected`.
bool serves(const SessionPaths& paths, const std::string& expected) {
  WireClient client(paths.socket());
  return client.sendHello() && client.receiveUntil(expected);
}

TEST(SessionHostSetUp, MakesAPrivateSocketAndNote) {
  ProbeSession session({"--say", "up"});
  ASSERT_TRUE(session.ready());
  EXPECT_TRUE(S_ISSOCK(modeOf(session.paths.socket())));
  EXPECT_EQ(modeOf(session.paths.socket()) & 07777, 0600u);
  EXPECT_EQ(modeOf(session.paths.note()) & 07777, 0600u);
  EXPECT_EQ(SessionNote::read(session.paths.note()),
            (SessionNote{"probe", session.host.pid(), SessionWire::version}));
  EXPECT_TRUE(serves(session.paths, "up"));
}

TEST(SessionHostSetUp, CreatesTheFolderOrMakesItPrivate) {
  TemporaryFolder root;
  const struct {
    const char* name;
    std::function<void(const std::string&)> prepare;
  } cases[] = {
      {"missing", [](const std::string&) {}},
      {"open to all", [](const std::string& folder) { ::mkdir(folder.c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root.file(c.name);
    c.prepare(folder);
    const SessionPaths paths = SessionPaths::at(folder + "/s.sock", folder + "/s.json");
    HostProcess host(paths, probeCommand({"--say", "ok"}));
    ASSERT_TRUE(host.waitUntilServing());
    EXPECT_EQ(modeOf(folder) & 07777, 0700u);
    EXPECT_TRUE(serves(paths, "ok"));
  }
}

TEST(SessionHostSetUp, ALiveHostKeepsItsSession) {
  ProbeSession session({"--say", "first host"});
  ASSERT_TRUE(session.ready());
  const auto socket = platform::identity(session.paths.socket());
  const auto note = SessionNote::read(session.paths.note());

  HostProcess second(session.paths, probeCommand({}));
  EXPECT_EQ(second.waitForExit(), 70);
  EXPECT_EQ(platform::identity(session.paths.socket()), socket);
  EXPECT_EQ(SessionNote::read(session.paths.note()), note);
  EXPECT_TRUE(serves(session.paths, "first host"));
}

TEST(SessionHostSetUp, WhatALeftHostLeftAtTheSocketPathIsReplaced) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> leave;
  } cases[] = {
      {"a stale socket", leaveStaleSocket},
      {"a regular file", [](const std::string& path) { std::ofstream(path) << "old"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const SessionPaths paths = folder.session();
    c.leave(paths.socket());
    HostProcess host(paths, probeCommand({"--say", "new"}));
    ASSERT_TRUE(host.waitUntilServing());
    EXPECT_TRUE(S_ISSOCK(modeOf(paths.socket())));
    EXPECT_TRUE(serves(paths, "new"));
  }
}

// Each refused folder keeps its mode and owner: the host checks before it changes anything, and
// makes only the user's own folder private. A shared folder, such as /tmp with its sticky bit,
// must never be closed to everybody else.
TEST(SessionHostSetUp, RefusesFoldersAndPathsItCannotTrustAndLeavesThemAsTheyWere) {
  TemporaryFolder root;
  const bool asRoot = ::geteuid() == 0;
  const auto folder = [&](const std::string& name, mode_t mode, bool foreign) {
    const std::string path = root.file(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    if (foreign) {
      EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string real = folder("real", 0755, false);
  ASSERT_EQ(::symlink(real.c_str(), root.file("link").c_str()), 0);

  // 104 bytes: one more than a socket address holds.
  const std::string prefix = root.path() + "/";
  const std::string tooLong = prefix + std::string(104 - prefix.size(), 'n');

  const struct {
    const char* name;
    std::string socket;
    std::string folder;  // what must stay as it was, with `mode` and `owner`
    mode_t mode;
    uid_t owner;
    bool run;
  } cases[] = {
      {"a symbolic link to a folder", root.file("link") + "/s.sock", real, 0755, ::getuid(), true},
      {"a shared folder of the user", folder("shared", 01777, false) + "/s.sock",
       root.file("shared"), 01777, ::getuid(), true},
      {"a folder of another user", asRoot ? folder("foreign", 0755, true) + "/s.sock" : "",
       root.file("foreign"), 0755, 65534, asRoot},
      {"a shared folder of another user", asRoot ? folder("tmp", 01777, true) + "/s.sock" : "",
       root.file("tmp"), 01777, 65534, asRoot},
      {"a socket path of 104 bytes", tooLong, root.path(), 0700, ::getuid(), true},
  };
  for (const auto& c : cases) {
    if (!c.run) continue;
    SCOPED_TRACE(c.name);
    HostProcess host(SessionPaths::at(c.socket, root.file("s.json")), probeCommand({}));
    EXPECT_EQ(host.waitForExit(), 70);
    struct stat status {};
    ASSERT_EQ(::lstat(c.folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
    EXPECT_EQ(status.st_uid, c.owner);
  }
  // The link was not followed: its target holds nothing.
  EXPECT_EQ(platform::listDirectory(real)->size(), 0u);
}

TEST(SessionHostSetUp, ASocketPathOf103BytesIsFine) {
  TemporaryFolder root;
  const std::string prefix = root.path() + "/";
  const SessionPaths paths =
      SessionPaths::at(prefix + std::string(103 - prefix.size(), 'n'), root.file("s.json"));
  HostProcess host(paths, probeCommand({"--say", "fits"}));
  ASSERT_TRUE(host.waitUntilServing());
  EXPECT_TRUE(serves(paths, "fits"));
}

TEST(SessionHostSetUp, AProgramThatCannotStartEndsTheSessionWith127) {
  TemporaryFolder folder;
  HostProcess host(folder.session(), {folder.file("no-such-program")});
  EXPECT_EQ(host.waitForExit(), 127);
}

TEST(SessionHostSetUp, RunsAShellThatAClientAttachesToDetachesFromAndEnds) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, {"bash", "--norc", "--noprofile"},
                   std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/", "TERM=dumb", "PS1=$ "},
                   "bash");
  ASSERT_TRUE(host.waitUntilServing());
  {
    WireClient view(paths.socket());
    ASSERT_TRUE(view.sendHello());
    ASSERT_TRUE(view.sendSize(30, 100));
    ASSERT_TRUE(view.receiveUntil("$ "));
    ASSERT_TRUE(view.sendInput("echo $((6*7)) $COLUMNS\r"));
    EXPECT_TRUE(view.receiveUntil("42 100"));
  }
  WireClient again(paths.socket());
  ASSERT_TRUE(again.sendHello());
  EXPECT_TRUE(again.receiveUntil("42 100"));
  ASSERT_TRUE(again.sendInput("exit 5\r"));
  EXPECT_EQ(host.waitForExit(), 5);
  EXPECT_TRUE(again.waitClosed());
}

TEST(SessionHostSetUp, AShellSessionEndsOnRequest) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, {"bash", "--norc", "--noprofile"}, std::nullopt, "bash");
  ASSERT_TRUE(host.waitUntilServing());
  WireClient ender(paths.socket());
  ASSERT_TRUE(ender.sendEnd());
  EXPECT_EQ(host.waitForExit(), 129);
}

}  // namespace

}  // namespace pevra
