// The end of a session: on request or when the program ends, with the program's status, and
// with only the host's own files removed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "descriptor.h"
#include "support/deadline.h"
#include "support/probe_session.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

// Uses lstat, so the path itself is checked without following it: a socket file or a symbolic link
// counts as present even when the link points nowhere.
bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// The end frame comes as the first frame of a connection that never said hello, yet it still ends
// the session, closes both connections and removes the host's socket and note.
TEST(SessionHostEnding, AnEndFromANewConnectionEndsTheSession) {
  ProbeSession session({});
  ASSERT_TRUE(session.ready());
  WireClient attached(session.paths.socket());
  ASSERT_TRUE(attached.sendHello());

  WireClient ender(session.paths.socket());
  ASSERT_TRUE(ender.sendEnd());
  // The probe keeps SIGHUP at its default, so the hang-up ends it.
  EXPECT_EQ(session.host.waitForExit(), 129);
  EXPECT_TRUE(ender.waitClosed());
  EXPECT_TRUE(attached.waitClosed());
  EXPECT_FALSE(exists(session.paths.socket()));
  EXPECT_FALSE(exists(session.paths.note()));
}

// The end frame and an input frame leave in one write, so both reach the host together; the host
// must stop at the end, and the 'b' behind it never reaches the program.
TEST(SessionHostEnding, AnEndFromTheAdmittedClientEndsItBeforeTheFramesAfterIt) {
  ProbeSession session({"--raw"});
  ASSERT_TRUE(session.ready());
  WireClient client(session.paths.socket());
  ASSERT_TRUE(client.sendHello());
  ASSERT_TRUE(client.sendInput("a"));
  // Waiting for "a" first means the final check compares against input that has already settled.
  ASSERT_TRUE(eventually([&] { return session.report.input() == "a"; }));

  std::vector<std::uint8_t> bytes = SessionWire::message(SessionWire::Kind::end, {});
  const auto after = SessionWire::message(SessionWire::Kind::input, {'b'});
  bytes.insert(bytes.end(), after.begin(), after.end());
  ASSERT_TRUE(client.sendBytes(bytes));
  EXPECT_EQ(session.host.waitForExit(), 129);
  EXPECT_EQ(session.report.input(), "a");
}

// A normal exit passes its code on; a death by signal N becomes 128 + N, e.g. SIGKILL 9 gives 137.
// In every case the socket and the note are gone afterwards.
TEST(SessionHostEnding, TheSessionEndsWithItsProgramAndItsStatus) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {"exit 3", {"--exit", "3"}, 3},
      {"SIGHUP", {"--raise", "1"}, 129},
      {"SIGKILL", {"--raise", "9"}, 137},
      {"SIGTERM", {"--raise", "15"}, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No wait for ready() here: the host's exit status is asked for directly.
    ProbeSession session(c.options);
    EXPECT_EQ(session.host.waitForExit(), c.status);
    EXPECT_FALSE(exists(session.paths.socket()));
    EXPECT_FALSE(exists(session.paths.note()));
  }
}

// The hang-up does not end this probe, so the host goes on to kill it, and the status is 128 + 9.
TEST(SessionHostEnding, AProgramThatIgnoresTheHangUpIsKilled) {
  ProbeSession session({"--ignore-hup"});
  ASSERT_TRUE(session.ready());
  WireClient ender(session.paths.socket());
  ASSERT_TRUE(ender.sendEnd());
  EXPECT_EQ(session.host.waitForExit(), 137);
}

// The host removes only files that are still its own: once its socket is unlinked, a foreign
// socket is bound at the same path and the note is replaced, ending the session leaves both paths
// in place.
TEST(SessionHostEnding, FilesThatAnotherHostPutInPlaceStay) {
  ProbeSession session({});
  ASSERT_TRUE(session.ready());
  WireClient client(session.paths.socket());
  ASSERT_TRUE(client.sendHello());

  // Another host takes over the paths: a socket of its own and a note of its own.
  ASSERT_EQ(::unlink(session.paths.socket().c_str()), 0);
  // Binding a new socket at the unlinked path creates a different socket file under the same name.
  Descriptor other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, session.paths.socket().c_str());
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string otherNote = session.paths.note() + ".other";
  // The note is written under another name and then renamed over the host's note, so the note path
  // ends up naming a different file.
  std::ofstream(otherNote) << R"({"program":"other","host":1,"version":1})";
  ASSERT_EQ(::rename(otherNote.c_str(), session.paths.note().c_str()), 0);

  ASSERT_TRUE(client.sendEnd());
  EXPECT_EQ(session.host.waitForExit(), 129);
  EXPECT_TRUE(exists(session.paths.socket()));
  EXPECT_TRUE(exists(session.paths.note()));
}

}  // namespace

}  // namespace pevra
