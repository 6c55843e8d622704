// The commands for named sessions, against real hosts in private temporary folders: list, running
// and end with their text and JSON (parsed), attach --name and attach --existing, the per-user
// default folder, and sessions of another protocol version.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "descriptor.h"
#include "pevra-session/session_control.h"
#include "pevra-session/session_note.h"
#include "platform/platform.h"
#include "support/deadline.h"
#include "support/executable_run.h"
#include "support/host_process.h"
#include "support/temporary_folder.h"

// Read by environmentWithRuntime, which copies the test's own variables into the environment
// handed to the executable.
extern char** environ;

namespace pevra {

namespace {

// Uses lstat, so a symbolic link left at the path counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// Splits the output at each newline and parses every piece as one JSON object; empty text gives no
// objects, and a last line without its newline fails the test and is dropped.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> objects;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every object ends its line";
    if (end == std::string::npos) break;
    // A malformed line makes nlohmann::json::parse throw, which fails the test rather than
    // yielding a null object.
    objects.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return objects;
}

// A socket that accepts connections, standing in for a host of another protocol version.
Descriptor listenAt(const std::string& path) {
  // Any failure to create, bind or listen leaves the returned descriptor empty, which callers
  // check before relying on it.
  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte fewer than sun_path holds, so the zeroed address always keeps its
  // terminating zero; a longer path is cut short.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0)
    listener.reset();
  return listener;
}

// The test's environment with XDG_RUNTIME_DIR replaced, so that the default folder is known.
std::vector<std::string> environmentWithRuntime(const std::string& folder) {
  // Every existing XDG_RUNTIME_DIR entry is dropped before the new one is added, so the child sees
  // exactly one.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable)
    if (!std::string(*variable).starts_with("XDG_RUNTIME_DIR=")) variables.push_back(*variable);
  variables.push_back("XDG_RUNTIME_DIR=" + folder);
  return variables;
}

// Ends whatever session a test leaves at these paths, started by a command and so nobody's child.
struct SessionCleanup {
  SessionPaths paths;
  // Runs even when an assertion returns early, so a host started by a command, which the test
  // cannot wait for as its child, does not outlive the test.
  ~SessionCleanup() { SessionControl::end(paths, 500); }
};

TEST(SessionCommands, ListRunningAndEndAHost) {
  TemporaryFolder folder;
  const SessionPaths alpha = folder.session("alpha");
  // The program name carries a non-ASCII mark to check that it passes unchanged into the note, the
  // JSON and the table.
  HostProcess host(alpha, probeCommand({}), std::nullopt, "shell \u2713");
  ASSERT_TRUE(host.waitUntilServing());
  // A note that nothing answers any more, as a killed host leaves it, is no session.
  ASSERT_TRUE(platform::writeFile(folder.file("gone.json"), SessionNote{"vim", 999999, 1}.json()));
  // Taken before listing, so the host's start time must fall within a minute of it.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();

  const Outcome json = runExecutable({"list", "--folder", folder.path(), "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
  const auto objects = jsonLines(json.out);
  ASSERT_EQ(objects.size(), 1u) << json.out;
  const nlohmann::json& session = objects.front();
  EXPECT_EQ(session["format"], 1);
  EXPECT_EQ(session["name"], "alpha");
  EXPECT_EQ(session["state"], "running");
  EXPECT_EQ(session["program"], "shell \u2713");
  EXPECT_EQ(session["host"], host.pid());
  EXPECT_EQ(session["version"], 1);
  // The tolerance absorbs slow machines and the second granularity of the clock.
  EXPECT_NEAR(session["started"].get<double>(), double(now), 60.0);
  EXPECT_EQ(session["socket"], alpha.socket());
  EXPECT_EQ(session["note"], alpha.note());

  const Outcome table = runExecutable({"list", "--folder", folder.path()});
  EXPECT_EQ(table.status, 0);
  // The header and row line up: NAME is padded to the five letters of alpha, and two spaces
  // separate columns, giving three spaces after NAME and two after alpha.
  EXPECT_TRUE(table.out.starts_with("NAME   PROGRAM")) << table.out;
  EXPECT_NE(table.out.find("\nalpha  shell \u2713  " + std::to_string(host.pid())),
            std::string::npos)
      << table.out;
  // The note named gone.json must not show up in the table either.
  EXPECT_EQ(table.out.find("gone"), std::string::npos);

  const Outcome running = runExecutable({"running", "alpha", "--folder", folder.path()});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, "shell \u2713\n");
  const Outcome runningJson =
      runExecutable({"running", "--json", "alpha", "--folder", folder.path()});
  EXPECT_EQ(runningJson.status, 0);
  // running --json prints the same object that list --json printed for this session.
  EXPECT_EQ(jsonLines(runningJson.out), objects);

  const Outcome ended = runExecutable({"end", "alpha", "--folder", folder.path()});
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.out + ended.err, "");
  // After end the host exits and both its socket and its note are removed.
  EXPECT_TRUE(host.waitForExit().has_value());
  EXPECT_FALSE(exists(alpha.socket()));
  EXPECT_FALSE(exists(alpha.note()));

  // Nothing is there any more: each command says so with status 1.
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
  };
  const std::string where = folder.path();
  const std::vector<Case> cases = {
      {{"list", "--folder", where}, "", ""},
      {{"list", "--folder", where + "/missing", "--json"}, "", ""},
      {{"running", "alpha", "--folder", where},
       "",
       "pevra-session running: no session \"alpha\" is running\n"},
      {{"end", "alpha", "--folder", where},
       "",
       "pevra-session end: no session \"alpha\" is running\n"},
      {{"running", "gone", "--folder", where},
       "",
       "pevra-session running: no session \"gone\" is running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
    const Outcome outcome = runExecutable(c.arguments);
    // list succeeds with empty output even for a folder that does not exist; running and end
    // report the absence with status 1.
    EXPECT_EQ(outcome.status, c.arguments.front() == "list" ? 0 : 1);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
  // With --json, running still prints an object for a missing session, stating absent, while
  // keeping status 1.
  const Outcome absent = runExecutable({"running", "alpha", "--folder", where, "--json"});
  EXPECT_EQ(absent.status, 1);
  const auto absentObjects = jsonLines(absent.out);
  ASSERT_EQ(absentObjects.size(), 1u);
  EXPECT_EQ(absentObjects.front(), (nlohmann::json{{"format", 1},
                                                   {"name", "alpha"},
                                                   {"state", "absent"},
                                                   {"socket", alpha.socket()},
                                                   {"note", alpha.note()}}));
}

TEST(SessionCommands, TheTitleAndDirectoryAProgramAnnouncesAreShown) {
  TemporaryFolder folder;
  const SessionPaths paths = folder.session("titled");
  // The program sets the window title with OSC 2 and announces its directory with an OSC 7 file
  // URL, then stays alive.
  HostProcess host(paths,
                   {"/bin/sh", "-c",
                    "printf '\\033]2;build log\\007\\033]7;file://localhost/var/tmp\\007'; "
                    "exec sleep 60"},
                   std::nullopt, "sh");
  ASSERT_TRUE(host.waitUntilServing());

  nlohmann::json session;
  // Polled, because the host learns the title and directory only after it has read the program's
  // output.
  EXPECT_TRUE(eventually([&] {
    const auto objects =
        jsonLines(runExecutable({"list", "--json", "--folder", folder.path()}).out);
    // Keeps the last single object seen, so the checks below see what the final poll returned.
    if (objects.size() == 1) session = objects.front();
    return session.contains("title") && session.contains("directory");
  }));
  EXPECT_EQ(session["title"], "build log");
  EXPECT_EQ(session["directory"], "/var/tmp");
  const auto running =
      jsonLines(runExecutable({"running", "titled", "--json", "--folder", folder.path()}).out);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running.front(), session);
  const Outcome table = runExecutable({"list", "--folder", folder.path()});
  // Once a title is known the table grows a TITLE column after SOCKET, ending each line.
  EXPECT_NE(table.out.find("SOCKET"), std::string::npos);
  EXPECT_TRUE(table.out.find("  TITLE\n") != std::string::npos &&
              table.out.find("  build log\n") != std::string::npos)
      << table.out;
}

TEST(SessionCommands, ASessionOfAnotherVersionIsListedButNotRunning) {
  TemporaryFolder folder;
  const SessionPaths old = folder.session("old");
  // The listener stays open until the test ends, so the socket answers while the note claims
  // protocol 2.
  const Descriptor listener = listenAt(old.socket());
  ASSERT_TRUE(listener);
  // The note names this test's own process, which `end` never signals.
  ASSERT_TRUE(platform::writeFile(old.note(), SessionNote{"bash", ::getpid(), 2}.json()));

  const Outcome json = runExecutable({"list", "--json", "--folder", folder.path()});
  EXPECT_EQ(json.status, 0);
  const auto objects = jsonLines(json.out);
  ASSERT_EQ(objects.size(), 1u);
  // The state and version come from the note, since this listener speaks no protocol at all.
  EXPECT_EQ(objects.front()["state"], "other-version");
  EXPECT_EQ(objects.front()["version"], 2);

  const Outcome table = runExecutable({"list", "--folder", folder.path()});
  // The table tells the user how to get rid of such a session instead of attaching.
  EXPECT_NE(table.out.find("(protocol 2: end it to start anew)"), std::string::npos) << table.out;

  const Outcome running = runExecutable({"running", "old", "--folder", folder.path()});
  EXPECT_EQ(running.status, 1);
  EXPECT_EQ(running.out, "");
  EXPECT_NE(running.err.find("started by another version (protocol 2)"), std::string::npos)
      << running.err;
  const Outcome runningJson =
      runExecutable({"running", "old", "--folder", folder.path(), "--json"});
  EXPECT_EQ(runningJson.status, 1);
  ASSERT_EQ(jsonLines(runningJson.out).size(), 1u);
  EXPECT_EQ(jsonLines(runningJson.out).front()["state"], "other-version");
}

TEST(SessionCommands, AttachByNameStartsASessionThatOthersFindByName) {
  TemporaryFolder runtime;
  const auto environment = environmentWithRuntime(runtime.path());
  const std::string folder = runtime.path() + "/pevra-session";
  // The default folder is pevra-session under the replaced runtime directory; named yields an
  // optional, dereferenced here since the name is valid.
  SessionCleanup cleanup{*SessionPaths::named(folder, "work")};

  // --existing only joins: nothing is started, and the view is told.
  const Outcome refused =
      runExecutable({"attach", "--name", "work", "--existing", "--", PEVRA_PROBE}, environment);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "The terminal session is not running.\r\n");
  EXPECT_FALSE(exists(folder + "/work.sock"));

  // Standard input is /dev/null, so the client detaches at once and leaves the session running,
  // in the default folder, under the program's file name.
  const Outcome attached =
      runExecutable({"attach", "--name", "work", "--", PEVRA_PROBE}, environment);
  EXPECT_EQ(attached.status, 0);
  EXPECT_TRUE(eventually([&] {
    // Polled because the detached host may not yet serve when attach returns; the program name
    // defaults to the file name of PEVRA_PROBE.
    return runExecutable({"running", "work"}, environment).out == "pevra_probe\n";
  }));
  const Outcome listed = runExecutable({"list", "--json"}, environment);
  ASSERT_EQ(jsonLines(listed.out).size(), 1u) << listed.out;
  // The socket is placed in the default folder under the session's name.
  EXPECT_EQ(jsonLines(listed.out).front()["socket"], folder + "/work.sock");

  // Joining an existing session needs no program.
  const Outcome joined = runExecutable({"attach", "--name", "work", "--existing"}, environment);
  EXPECT_EQ(joined.status, 0);
  EXPECT_EQ(joined.err, "");

  // Ends the session, waiting up to the given milliseconds, after which running reports it absent.
  EXPECT_EQ(runExecutable({"end", "work", "--milliseconds", "2000"}, environment).status, 0);
  EXPECT_EQ(runExecutable({"running", "work"}, environment).status, 1);
}

TEST(SessionCommands, NewStartsASessionThatListensWhenItReturns) {
  TemporaryFolder folder;
  SessionCleanup cleanup{folder.session("job")};

  const Outcome started = runExecutable(
      {"new", "job", "--folder", folder.path(), "--program", "build", "--", PEVRA_PROBE});
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.out + started.err, "");
  // No waiting: `new` returns once the host listens.
  const Outcome running = runExecutable({"running", "job", "--folder", folder.path()});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, "build\n");

  // A second new with the same name is refused while the first host runs, leaving that host
  // untouched.
  const Outcome again = runExecutable({"new", "job", "--folder", folder.path(), "--", PEVRA_PROBE});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "pevra-session new: the session \"job\" is already running\n");

  // A folder reached through a symbolic link is refused by the host, and the reason reaches the
  // shell.
  const std::string link = folder.file("link");
  // The link points at the test's own private folder, so only the path through the link differs.
  ASSERT_EQ(::symlink(folder.path().c_str(), link.c_str()), 0);
  const Outcome refused = runExecutable({"new", "x", "--folder", link, "--", PEVRA_PROBE});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("pevra-session new: the session \"x\" did not start: "))
      << refused.err;
  // The refused host leaves no socket behind in the real folder.
  EXPECT_FALSE(exists(folder.file("x.sock")));
}

}  // namespace

}  // namespace pevra
