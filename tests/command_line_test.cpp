// The executable's entry, driven through the real binary: exit statuses, the trampoline's message
// and the controlling terminal it claims.
#include "command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pevra-session/version.h"
#include "support/executable_run.h"

namespace pevra {

namespace {

// Each line runs the real binary; 64 marks misuse, and for those lines nothing may appear on
// either stream. Commands match case-sensitively ("Run", "Help", "--Version"), "start" is no
// command, run needs a program after "--", and a program that cannot be found gives 127.
TEST(CommandLine, ExitStatusesOfEveryCommandLine) {
  const std::string missing = "/nonexistent/pevra-test-program";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
  };
  // In the sh lines, $0 takes the first word after the script: "ls|-l" shows the words after "--"
  // reach the program unchanged, and "--|a" shows a second "--" is handed on rather than taken as
  // a separator.
  const std::vector<Case> cases = {
      {{}, 64, ""},
      {{"run"}, 64, ""},
      {{"run", "--"}, 64, ""},
      {{"Run", "--", "ls"}, 64, ""},
      {{"start", "--", "true"}, 64, ""},
      {{"run", "--socket", "x", "--", "sh", "-c", "echo \"$0|$1\"", "ls", "-l"}, 0, "ls|-l\n"},
      {{"run", "--", "sh", "-c", "echo \"$1|$2\"", "prog", "--", "a"}, 0, "--|a\n"},
      {{"run", "--", "sh", "-c", "exit 3"}, 3, ""},
      {{"run", "--", missing}, 127, ""},
      {{"host", "--socket", "S", "--note", "N", "--program", "P"}, 64, ""},
      {{"host", "--socket", "S", "--note", "N", "--program", "P", "--"}, 64, ""},
      {{"host", "--socket", "S", "--note", "N", "--program", "--", "true"}, 64, ""},
      {{"host", "--note", "N", "--program", "P", "--", "true"}, 64, ""},
      {{"attach", "--socket", "S", "--program", "P", "--", "true"}, 64, ""},
      {{"attach", "--socket", "S", "--note", "N", "--", "true"}, 64, ""},
      {{"attach", "--socket", "S", "--note", "N", "--program", "P"}, 64, ""},
      // Lines with the newer words that still lack what the path form needs stay silent misuse.
      {{"attach", "--socket", "S", "--note", "N", "--existing", "--", "true"}, 64, ""},
      {{"attach", "--socket", "S", "--note", "N", "--program", "P", "--existing"}, 64, ""},
      {{"host", "--socket", "S", "--note", "N", "--folder", "F", "--", "true"}, 64, ""},
      {{"Help"}, 64, ""},
      {{"--Version"}, 64, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    // The joined words only label failures; the trailing space is harmless.
    for (const auto& word : c.arguments) line += word + " ";
    SCOPED_TRACE(line);
    const Outcome outcome = runExecutable(c.arguments);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    // Only misuse must stay silent on standard error; a program that runs may write there.
    if (c.status == 64) {
      EXPECT_EQ(outcome.err, "");
    }
  }
}

// Every help form, including help after a command word, exits 0 and prints the usage on standard
// output.
TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"-h"}, {"help"}, {"attach", "--help"}, {"run", "--help"}, {"list", "--help"}};
  for (const auto& arguments : helps) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    const Outcome outcome = runExecutable(arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.out.starts_with("Usage: pevra-session COMMAND")) << outcome.out;
    // The newline, two spaces and trailing space require each command to open an indented usage
    // line, not merely occur somewhere in the text.
    for (const char* command : {"attach", "host", "run", "new", "list", "running", "end"})
      EXPECT_NE(outcome.out.find(std::string("\n  ") + command + " "), std::string::npos)
          << command;
  }
  const Outcome version = runExecutable({"--version"});
  EXPECT_EQ(version.status, 0);
  // The expected line is joined from the build's version macro by literal concatenation.
  EXPECT_EQ(version.out, "pevra-session " PEVRA_SESSION_VERSION " (protocol 1)\n");
  EXPECT_EQ(version.err, "");
}

// Unlike the silent misuse lines above, these commands name the fault on standard error, prefixed
// with the program and the first word as typed, and still exit 64 with nothing on standard output.
TEST(CommandLine, NewerCommandsExplainMisuse) {
  struct Case {
    std::vector<std::string> arguments;
    std::string says;  // a part of the message on standard error
  };
  const std::vector<Case> cases = {
      {{"list", "--bogus"}, "unknown option --bogus"},
      {{"list", "main"}, "unexpected word \"main\""},
      {{"list", "--folder"}, "--folder needs a value"},
      {{"running"}, "which session?"},
      {{"running", "a", "b"}, "unexpected word \"b\""},
      {{"running", "a/b"}, "cannot hold \"/\""},
      {{"end", ".."}, "names a folder"},
      {{"end", "x", "--milliseconds", "-1"}, "whole number"},
      {{"end", "x", "--milliseconds", "10s"}, "whole number"},
      {{"end", "x", "--milliseconds", "9999999999"}, "whole number"},
      {{"end", "-x"}, "unknown option -x"},
      {{"running", "x", "--folder", ""}, "folder cannot be empty"},
      {{"attach", "--name", "", "--", "true"}, "cannot be empty"},
      {{"attach", "--name", "x"}, "no program to start"},
      {{"new", "x"}, "no program to start"},
      {{"new", "x", "--json", "--", "true"}, "unknown option --json"},
      {{"new", "--", "true"}, "which session?"},
      {{"host", "--name", "x", "--"}, "no program to start"},
      {{"attach", "--name", "x", "--socket", "S", "--", "true"}, "not both"},
      {{"host", "--name", "x", "--note", "N", "--", "true"}, "not both"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& word : c.arguments) line += word + " ";
    SCOPED_TRACE(line);
    const Outcome outcome = runExecutable(c.arguments);
    EXPECT_EQ(outcome.status, 64);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("pevra-session " + c.arguments.front() + ": "))
        << outcome.err;
  }
}

TEST(CommandLine, RunReportsAProgramItCannotExecute) {
  const Outcome outcome = runExecutable({"run", "--", "/nonexistent/pevra-test-program", "x"});
  // The failure to execute gives status 127 and one message on standard error, with the system's
  // error text in parentheses, ending in a carriage return and a line feed.
  EXPECT_EQ(outcome.status, 127);
  EXPECT_EQ(
      outcome.err,
      "/nonexistent/pevra-test-program could not be started (No such file or directory).\r\n");
  EXPECT_EQ(outcome.out, "");
}

TEST(CommandLine, HostThatCannotSetUpExitsSeventyQuietly) {
  // A path of 104 bytes cannot be a Unix-domain socket address.
  char folder[] = "/tmp/pevra-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string socket = std::string(folder) + "/";
  // Pads with 's' until the whole path, whatever folder mkdtemp chose, is exactly 104 bytes.
  socket += std::string(104 - socket.size(), 's');
  const Outcome outcome =
      runExecutable({"host", "--socket", socket, "--note", std::string(folder) + "/n.json",
                     "--program", "P", "--", "true"});
  // A host that cannot set up exits 70 and writes nothing to either stream.
  EXPECT_EQ(outcome.status, 70);
  EXPECT_EQ(outcome.out + outcome.err, "");
  ::rmdir(folder);
}

// "--socket" takes the word after it, "--note", as its value; the first "--note" found gives "N",
// so the later "B" is never seen; "--program" has only "--" after it.
TEST(CommandLine, OptionsAreLookedUpFromTheFront) {
  const char* argv[] = {"pevra-session", "host", "--socket",  "--note", "N",
                        "--note",        "B",    "--program", "--",     "x"};
  const auto parse = CommandLine::split(10, argv);
  ASSERT_TRUE(parse);
  EXPECT_EQ(parse->option("--socket"), "--note");
  EXPECT_EQ(parse->option("--note"), "N");
  EXPECT_EQ(parse->option("--program"), std::nullopt);  // last word before "--"
  EXPECT_EQ(parse->option("--missing"), std::nullopt);
  // 6 is the count of words between "host" and "--", and program keeps only what follows "--".
  EXPECT_EQ(parse->split, 6u);
  EXPECT_EQ(parse->program, std::vector<std::string>{"x"});
}

TEST(CommandLine, OwnPathIsTheRunningExecutable) {
  char buffer[4096];
  // readlink does not terminate its result, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(length, 0);
  EXPECT_EQ(CommandLine::ownPath("ignored"), std::string(buffer, static_cast<size_t>(length)));
}

// The child execs the real binary, so the shell can open /dev/tty only if the trampoline made the
// pseudo-terminal its controlling terminal.
TEST(CommandLine, RunClaimsItsTerminalAsControllingTerminal) {
  int controlling = -1, terminal = -1;
  char name[256];
  ASSERT_EQ(::openpty(&controlling, &terminal, name, nullptr, nullptr), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A new session without a controlling terminal, with the terminal opened O_NOCTTY, as the host
    // leaves it: only the trampoline's own request can make it the controlling terminal.
    ::setsid();
    const int fd = ::open(name, O_RDWR | O_NOCTTY);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // If open returned 0, 1 or 2, dup2 already left it in place, and closing it would close a
    // standard stream.
    if (fd > 2) ::close(fd);
    ::execl(PEVRA_EXECUTABLE, PEVRA_EXECUTABLE, "run", "--", "sh", "-c",
            "if exec 3</dev/tty; then echo tty-open; else echo tty-refused; fi", nullptr);
    ::_exit(99);
  }
  // Reading the controlling side while no process holds the terminal side fails at once on
  // Linux, so this side stays open until the child is done; its few bytes wait in the buffer.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(terminal);
  std::string seen;
  char buffer[256];
  ssize_t n;
  // Reads until read stops returning bytes, which happens once the buffered output is consumed,
  // since no process holds the terminal side any more.
  while ((n = ::read(controlling, buffer, sizeof buffer)) > 0)
    seen.append(buffer, static_cast<size_t>(n));
  ::close(controlling);
  EXPECT_NE(seen.find("tty-open"), std::string::npos) << seen;
  // Both the shell's message and a zero status from the trampoline must show.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

}  // namespace pevra
