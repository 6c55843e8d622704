// The first moments of a session, seen from a view: `attach` starts the host, the program starts
// at the view's size and its start-up questions reach the view; a host that cannot set up is
// reported at once (and why, when asked); a session is never attached from inside itself; and a
// session started without a view can be reached the moment HostStart returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "host_start.h"
#include "pevra-session/session_control.h"
#include "session_io.h"
#include "support/deadline.h"
#include "support/host_process.h"
#include "support/probe_report.h"
#include "support/temporary_folder.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

constexpr int patience = 10000;

const std::string didNotStart = "The terminal session did not start.\r\n";

// Everything readable on `fd` until `done` holds for it, the end, or the patience runs out.
template <class Done>
std::string readUntil(int fd, Done&& done) {
  std::string seen;
  const Deadline deadline(patience);
  while (!done(seen) && !deadline.passed()) {
    if (SessionIO::ready({fd}, deadline.left()).empty()) continue;
    const auto chunk = SessionIO::read(fd);
    if (!chunk) break;
    seen.append(chunk->begin(), chunk->end());
  }
  return seen;
}

std::string readToEnd(int fd) {
  return readUntil(fd, [](const std::string&) { return false; });
}

// `pevra-session attach …` as an application's view runs it: on a pseudo-terminal of the given
// size that is its controlling terminal, or with standard output and error on pipes.
class View {
 public:
  View(std::vector<std::string> words, std::uint16_t rows, std::uint16_t columns) {
    winsize size{rows, columns, 700, 800};
    int sides[2];
    if (::openpty(&sides[0], &sides[1], nullptr, nullptr, &size) != 0) return;
    screen_.reset(sides[0]);
    const Descriptor device(sides[1]);
    start(words, device.get(), device.get(), device.get(), true);
  }

  // Standard input /dev/null, standard output and error each on a pipe.
  explicit View(std::vector<std::string> words) {
    int out[2], error[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) return;
    screen_.reset(out[0]);
    errors_.reset(error[0]);
    const Descriptor outEnd(out[1]), errorEnd(error[1]);
    const Descriptor nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    start(words, nothing.get(), outEnd.get(), errorEnd.get(), false);
  }

  ~View() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  int screen() const { return screen_.get(); }
  int errors() const { return errors_.get(); }

  std::optional<int> exitStatus() {
    std::optional<int> status;
    eventually(
        [&] {
          int raw = 0;
          if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
          pid_ = 0;
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return true;
        },
        patience);
    return status;
  }

 private:
  void start(std::vector<std::string>& words, int in, int out, int error, bool terminal) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (terminal) {
      ::setsid();
      ::ioctl(in, TIOCSCTTY, 0);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(error, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  Descriptor screen_;
  Descriptor errors_;
  pid_t pid_ = 0;
};

std::vector<std::string> attachWords(const SessionPaths& paths,
                                     const std::vector<std::string>& program,
                                     bool verbose = false) {
  std::vector<std::string> words{PEVRA_EXECUTABLE, "attach",     "--socket",  paths.socket(),
                                 "--note",         paths.note(), "--program", "probe"};
  if (verbose) words.emplace_back("--verbose");
  words.emplace_back("--");
  words.insert(words.end(), program.begin(), program.end());
  return words;
}

// Ends the sessions a test started, whatever the test's outcome: an end frame, and the host's
// closing of the connection, by which time it has ended its program and removed its files.
struct Ending {
  std::vector<SessionPaths> sessions;
  ~Ending() {
    for (const SessionPaths& paths : sessions) {
      WireClient host(paths.socket());
      if (host.sendEnd()) host.waitClosed(patience);
    }
  }
};

// Each start is a race between the program's first output and the view's size; a few starts in a
// row would show it.
constexpr int starts = 5;

TEST(SessionStart, TheProgramStartsAtTheViewsSize) {
  const TemporaryFolder folder;
  Ending ending;
  for (int i = 0; i < starts; ++i) {
    SCOPED_TRACE(i);
    const SessionPaths paths = folder.session("s" + std::to_string(i));
    ending.sessions.push_back(paths);
    const ProbeReport report(folder.file("report" + std::to_string(i)));
    std::vector<std::string> probe = probeCommand({});
    for (const std::string& word : report.option()) probe.push_back(word);
    View view(attachWords(paths, probe), 40, 140);
    ASSERT_GE(view.screen(), 0);
    EXPECT_EQ(report.waitFor("size", patience), "size 40 140 700 800");
  }
}

// The program asks for the terminal's primary device attributes as it starts and waits for the
// answer, as fish and vim do; the view answers the question when it shows it.
TEST(SessionStart, AStartUpQuestionReachesTheViewAndItsAnswerTheProgram) {
  const TemporaryFolder folder;
  Ending ending;
  const std::string question = "\033[c";
  const std::string answer = "\033[?62;22c";
  for (int i = 0; i < starts; ++i) {
    SCOPED_TRACE(i);
    const SessionPaths paths = folder.session("s" + std::to_string(i));
    ending.sessions.push_back(paths);
    const ProbeReport report(folder.file("report" + std::to_string(i)));
    std::vector<std::string> probe = probeCommand({"--raw", "--say", question});
    for (const std::string& word : report.option()) probe.push_back(word);
    View view(attachWords(paths, probe), 24, 80);
    ASSERT_GE(view.screen(), 0);

    const std::string shown = readUntil(view.screen(), [&](const std::string& seen) {
      return seen.find(question) != std::string::npos;
    });
    ASSERT_NE(shown.find(question), std::string::npos) << "the view never saw the question";
    ASSERT_TRUE(
        SessionIO::write(view.screen(), std::vector<std::uint8_t>(answer.begin(), answer.end())));
    EXPECT_TRUE(eventually([&] { return report.input() == answer; }, patience))
        << "the program read: " << report.input();
  }
}

// A host that cannot set up says why through its readiness channel: the client ends on that word,
// not after its 3-second fallback, shows the view the usual message and, when asked, the host's
// own text on standard error.
TEST(SessionStart, AHostThatCannotSetUpIsReportedWithItsReasonWhenAskedFor) {
  const TemporaryFolder folder;
  std::filesystem::create_directory(folder.file("real"));
  std::filesystem::create_directory_symlink(folder.file("real"), folder.file("link"));
  const std::string prefix = folder.path() + "/";
  const struct {
    const char* name;
    SessionPaths paths;
    std::string reason;
  } cases[] = {
      {"a linked folder", SessionPaths::at(folder.file("link/s.sock"), folder.file("link/s.json")),
       "The session\u2019s folder is not this person\u2019s own."},
      {"a socket path of 104 bytes",
       SessionPaths::at(prefix + std::string(104 - prefix.size(), 'n'), folder.file("n.json")),
       "The session\u2019s path is too long."},
  };
  for (const auto& c : cases) {
    for (const bool verbose : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (verbose ? ", verbose" : ""));
      View view(attachWords(c.paths, {"/bin/sh"}, verbose));
      ASSERT_GE(view.screen(), 0);
      EXPECT_EQ(readToEnd(view.screen()), didNotStart);
      EXPECT_EQ(readToEnd(view.errors()), verbose ? c.reason + "\n" : "");
      EXPECT_EQ(view.exitStatus(), 1);
    }
  }
}

TEST(SessionStart, AHostExecutableThatCannotBeSpawnedIsReportedWithItsReason) {
  const TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const HostStart::Outcome outcome =
      HostStart::start(paths, "probe", {"/bin/sh"}, folder.file("missing"), true);
  EXPECT_FALSE(outcome.spawned);
  EXPECT_FALSE(outcome.listening);
  EXPECT_EQ(outcome.failure,
            folder.file("missing") + " could not be started (No such file or directory).");
}

// Started without a view (what an application's "new session" does), the host has listened,
// written its note and started its program by the time HostStart returns.
TEST(SessionStart, ASessionStartedWithoutAViewIsReachableAtOnceAndRunsItsProgram) {
  const TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const ProbeReport report(folder.file("report"));
  std::vector<std::string> probe = probeCommand({});
  for (const std::string& word : report.option()) probe.push_back(word);

  const HostStart::Outcome outcome =
      HostStart::start(paths, "probe", probe, PEVRA_EXECUTABLE, false);
  // This test is the host's parent: it ends the session and collects the host.
  struct Collect {
    const SessionPaths& paths;
    pid_t host;
    ~Collect() {
      if (host <= 0) return;
      WireClient(paths.socket()).sendEnd();
      if (!eventually([&] { return ::waitpid(host, nullptr, WNOHANG) == host; }, patience)) {
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
      }
    }
  } collect{paths, outcome.host};
  EXPECT_TRUE(outcome.spawned);
  ASSERT_TRUE(outcome.listening) << outcome.failure;
  EXPECT_EQ(SessionControl::running(paths), "probe");
  EXPECT_EQ(report.waitFor("size", patience), "size 24 80 0 0");
}

// The program runs `attach` for its own session. That attach is refused before its hello: the
// view that shows the session stays attached and the host goes on serving it.
TEST(SessionStart, AttachingASessionFromInsideItselfIsRefused) {
  const TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  const HostProcess host(
      paths,
      {"/bin/sh", "-c",
       "\"$0\" attach --socket \"$1\" --note \"$2\" --program sh -- /bin/sh; echo \"nested $?\"; "
       "exec cat",
       PEVRA_EXECUTABLE, paths.socket(), paths.note()},
      std::nullopt, "sh");
  ASSERT_TRUE(host.waitUntilServing(patience));
  WireClient view(paths.socket());
  ASSERT_TRUE(view.sendHello());
  ASSERT_TRUE(view.sendSize(24, 80));
  EXPECT_TRUE(view.receiveUntil("nested 1", patience)) << view.text();
  // The message's own "\r\n" reaches the view through the program's terminal, which adds a "\r".
  EXPECT_NE(view.text().find("The terminal session cannot be shown inside itself.\r"),
            std::string::npos)
      << view.text();
  ASSERT_TRUE(view.sendInput("still here\r"));
  EXPECT_TRUE(view.receiveUntil("still here", patience)) << view.text();
}

}  // namespace

}  // namespace pevra
