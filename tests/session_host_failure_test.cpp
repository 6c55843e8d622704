// The set-up failures of SessionHost::run(), with their exact texts, called in this process: the
// command line turns each into exit status 70 and shows none of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "session_host.h"
#include "support/temporary_folder.h"

namespace pevra {

namespace {

using Variant = SessionHost::Failure::Variant;

class SessionHostFailure : public ::testing::Test {
 protected:
  // run() ignores SIGPIPE and SIGHUP for its process; the processes that later tests start
  // from this one must not inherit that.
  void SetUp() override {
    ::sigaction(SIGPIPE, nullptr, &pipe_);
    ::sigaction(SIGHUP, nullptr, &hangUp_);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &pipe_, nullptr);
    ::sigaction(SIGHUP, &hangUp_, nullptr);
  }

  // Takes the host by value and runs it; returns the Failure that run() throws, or nullopt when
  // run() returns. Any other exception propagates out of the test.
  static std::optional<SessionHost::Failure> failureOf(SessionHost host) {
    try {
      host.run();
    } catch (const SessionHost::Failure& failure) {
      return failure;
    }
    return std::nullopt;
  }

  // Each test gets its own temporary folder, from which the session paths are made.
  TemporaryFolder folder;

 private:
  // Filled by SetUp with the dispositions in force before the test, and put back by TearDown.
  struct sigaction pipe_ {};
  struct sigaction hangUp_ {};
};

// The same paths serve every case, so after each failure neither the socket nor the note may be
// left behind for the next. When a starter is given, the failure names the starter rather than the
// first argument; the text in brackets is the system's description of the error.
TEST_F(SessionHostFailure, AProgramThatCannotBeStartedIsNamedAndItsSocketRemoved) {
  const SessionPaths paths = folder.session();
  const struct {
    const char* name;
    std::optional<std::string> starter;
    std::vector<std::string> arguments;
    SessionHost::Failure failure;
  } cases[] = {
      {"a starter that does not exist",
       "/nonexistent/pevra-session",
       {"sh"},
       {Variant::program,
        "/nonexistent/pevra-session could not be started (No such file or directory)."}},
      {"a program without a starter",
       std::nullopt,
       {"/nonexistent/program", "-x"},
       {Variant::program,
        "/nonexistent/program could not be started (No such file or directory)."}},
      {"nothing to start", std::nullopt, {}, {Variant::program, "There is no program to start."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failure is compared as a whole, so its variant and its exact text must both match.
    EXPECT_EQ(failureOf(SessionHost(paths, "p", c.arguments, c.starter)), c.failure);
    struct stat status;
    EXPECT_NE(::lstat(paths.socket().c_str(), &status), 0);
    EXPECT_NE(::lstat(paths.note().c_str(), &status), 0);
  }
}

TEST_F(SessionHostFailure, SocketFailuresCarryTheirTexts) {
  // The link points at the test folder itself, so link/s.sock names a place inside a real folder
  // that is reached only through the link.
  ASSERT_EQ(::symlink(folder.path().c_str(), folder.file("link").c_str()), 0);
  const std::string prefix = folder.path() + "/";
  const struct {
    const char* name;
    std::string socket;
    std::string message;
  } cases[] = {
      {"a linked folder", folder.file("link") + "/s.sock",
       "The session\u2019s folder is not this person\u2019s own."},
      {"a missing parent", folder.file("a/b") + "/s.sock",
       "The session\u2019s folder is not this person\u2019s own."},
      {"104 bytes", prefix + std::string(104 - prefix.size(), 'n'),
       "The session\u2019s path is too long."},
  };
  // A folder reached through a link and a folder that does not exist both give the same text. The
  // 'n's pad the whole path out to exactly 104 bytes, and that length is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The note is a plain name in the test folder, so only the socket path varies between cases.
    EXPECT_EQ(failureOf(SessionHost(SessionPaths::at(c.socket, folder.file("s.json")), "p", {"sh"},
                                    std::nullopt)),
              (SessionHost::Failure{Variant::socket, c.message}));
  }
}

}  // namespace

}  // namespace pevra
