// What the session's program and its host keep of the signal state of the application that
// started them: nothing. An application may block and ignore signals; a real host is started here
// the way the attach client starts one, from a test thread that blocks and ignores them just then.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "support/probe_session.h"

namespace pevra {

namespace {

// Blocks and ignores signals in the calling thread for the life of the object, as an application
// might have them when it starts a process, and puts everything back afterwards.
class ApplicationSignals {
 public:
  ApplicationSignals(const std::vector<int>& blocked, const std::vector<int>& ignored) {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : blocked) ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : ignored) {
      struct sigaction old {};
      if (::sigaction(signal, &ignore, &old) == 0) saved_.push_back({signal, old});
    }
  }
  ~ApplicationSignals() {
    for (const auto& [signal, old] : saved_) ::sigaction(signal, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  ApplicationSignals(const ApplicationSignals&) = delete;
  ApplicationSignals& operator=(const ApplicationSignals&) = delete;

 private:
  sigset_t mask_;
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// Every signal an application can block or ignore (the C library refuses its own and SIGKILL and
// SIGSTOP; those it refuses are simply left out).
std::vector<int> everySignal() {
  std::vector<int> signals;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) signals.push_back(signal);
  }
  return signals;
}

// The hexadecimal set of a "SigBlk:" or "SigIgn:" line of the probe, without its name.
std::optional<std::string> kernelSet(const ProbeReport& report, const std::string& name) {
  const auto line = report.waitFor(name + ":");
  if (!line) return std::nullopt;
  const std::size_t start = line->find_first_not_of(" \t", name.size() + 1);
  return start == std::string::npos ? "" : line->substr(start);
}

TEST(ProgramSignals, StartAtTheirDefaultsAndUnblockedWhateverTheApplicationHad) {
  const struct {
    const char* name;
    std::vector<int> blocked;
    std::vector<int> ignored;
  } cases[] = {
      {"nothing changed", {}, {}},
      {"SIGINT and SIGTERM blocked, SIGUSR1 ignored", {SIGINT, SIGTERM}, {SIGUSR1}},
      {"every signal blocked and ignored", everySignal(), everySignal()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProbeSession> session;
    {
      const ApplicationSignals application(c.blocked, c.ignored);
      session.emplace(std::vector<std::string>{});
    }
    ASSERT_TRUE(session->ready());
    EXPECT_EQ(session->report.waitFor("signals"), "signals default");
#ifdef __linux__
    // The kernel's own view, which also shows the C library's real-time signals that sigaction
    // hides: a spawn through glibc leaves those ignored unless they are reset.
    EXPECT_EQ(kernelSet(session->report, "SigBlk"), "0000000000000000");
    EXPECT_EQ(kernelSet(session->report, "SigIgn"), "0000000000000000");
#endif
  }
}

TEST(HostSignals, TheHostReportsTheProgramsStatusWhateverTheApplicationHad) {
  // With SIGCHLD ignored the kernel discards a child's status at once, and a host that inherited
  // that could only ever report 0.
  const struct {
    const char* name;
    std::vector<int> blocked;
    std::vector<int> ignored;
    std::vector<std::string> probe;
    int status;
  } cases[] = {
      {"SIGCHLD ignored, exit 3", {}, {SIGCHLD}, {"--exit", "3"}, 3},
      {"SIGCHLD ignored and blocked, exit 3", {SIGCHLD}, {SIGCHLD}, {"--exit", "3"}, 3},
      {"every signal ignored, ended by SIGTERM", {}, everySignal(), {"--raise", "15"}, 128 + 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProbeSession> session;
    {
      const ApplicationSignals application(c.blocked, c.ignored);
      session.emplace(c.probe);
    }
    EXPECT_EQ(session->host.waitForExit(10000), c.status);
  }
}

}  // namespace

}  // namespace pevra
