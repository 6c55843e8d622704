// The soak: a program writes numbered lines without pause for the whole run while clients come
// and go as they do in use and worse: raw wire clients and real `attach` clients on terminals of
// their own read for a random while and then leave, are killed, hang up, stop reading, read
// slowly, pause, or are replaced by a newer client's hello. Every client's bytes are checked on
// their own: they begin on a whole line, and from there every byte is where it belongs, so
// nothing between the replay and the live output was lost, repeated or reordered. A client slower
// than the program falls behind what the host remembers and is caught up with CAN and a fresh
// replay; each stretch after a CAN is checked the same way, as the stream of a new client. The
// host's memory and descriptors must stay bounded, and at the end an `end` frame ends the session
// with the program's status.
//
// PEVRA_SOAK_SECONDS sets the length (60 by default; the long run is 1800), PEVRA_SOAK_SEED the
// random choices; both are printed with the figures.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session_host.h"
#include "session_wire.h"
#include "support/deadline.h"
#include "support/host_process.h"
#include "support/reliability_lines.h"
#include "support/reliability_process.h"
#include "support/temporary_folder.h"
#include "support/wire_client.h"

namespace pevra {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The replay holds at most twice what the host remembers.
constexpr std::uint64_t longestReplay = 2 * SessionHost::remembered;

// How long anything that should happen at once may take on a loaded machine.
constexpr int patience = 15000;

long environmentNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One client of either kind, with the check of everything it received.
class Viewer {
 public:
  // A raw client: hello and size in one write, as the attach client greets.
  static std::unique_ptr<Viewer> wire(const SessionPaths& paths) {
    auto viewer = std::unique_ptr<Viewer>(new Viewer);
    eventually([&] {
      viewer->wire_ = std::make_unique<WireClient>(paths.socket());
      return viewer->wire_->connected();
    });
    Bytes greeting = SessionWire::message(SessionWire::Kind::hello, {SessionWire::version});
    const Bytes size =
        SessionWire::message(SessionWire::Kind::size, SessionWire::Size{24, 80, 0, 0}.bytes());
    greeting.insert(greeting.end(), size.begin(), size.end());
    if (!viewer->wire_->sendBytes(greeting)) viewer->closed_ = true;
    return viewer;
  }

  // A real attach client on a terminal of its own, which it hands to the host when `hand` says
  // so and relays otherwise.
  static std::unique_ptr<Viewer> terminal(const SessionPaths& paths, bool hand) {
    auto viewer = std::unique_ptr<Viewer>(new Viewer);
    const std::vector<std::string> options =
        hand ? std::vector<std::string>{} : std::vector<std::string>{"--relay"};
    viewer->view_ =
        std::make_unique<TerminalView>(paths, NumberedLines::command(), 24, 80, options);
    if (!viewer->view_->started()) viewer->closed_ = true;
    return viewer;
  }

  // Reads and checks for `milliseconds`; false once the stream has ended.
  bool pump(int milliseconds) {
    const Deadline deadline(milliseconds);
    do {
      if (!readOnce(deadline.left())) return !closed_;
    } while (!deadline.passed() && !closed_);
    return !closed_;
  }

  // Reads at most `most` bytes every `pause` milliseconds for `milliseconds`: a slow view.
  bool pumpSlowly(int milliseconds, std::size_t most, int pause) {
    const Deadline deadline(milliseconds);
    while (!deadline.passed() && !closed_) {
      readOnce(std::min(deadline.left(), pause), most);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    return !closed_;
  }

  // Reads until the stream ends; false when it is still going after `milliseconds`.
  bool pumpToEnd(int milliseconds) {
    const Deadline deadline(milliseconds);
    while (!closed_ && !deadline.passed()) {
      // A terminal gives no end of its own: its client's exit is looked for between short waits.
      readOnce(view_ ? std::min(deadline.left(), 50) : deadline.left());
      // A terminal client has ended once its process has, and its terminal is read empty.
      if (view_ && view_->waitForExit(0)) {
        while (readOnce(0)) {
        }
        closed_ = true;
      }
    }
    return closed_;
  }

  // Reads until the check has passed `position`; false when it has not after `milliseconds`.
  bool pumpPast(std::uint64_t position, int milliseconds) {
    const Deadline deadline(milliseconds);
    while (!(check_.end() && *check_.end() >= position)) {
      if (closed_ || deadline.passed()) return false;
      readOnce(deadline.left());
    }
    return true;
  }

  // Waits, without reading, until the host has closed the connection.
  bool waitUntilDropped(int milliseconds) {
    pollfd entry{wire_->fd(), 0, 0};
    return ::poll(&entry, 1, milliseconds) == 1 && (entry.revents & POLLHUP);
  }

  TerminalView* view() { return view_.get(); }
  // The stretch since the last catch-up (the whole stream when there was none).
  const LineCheck& check() const { return check_; }
  std::size_t catchUps() const { return catchUps_; }
  // Bytes verified in every stretch, and the faults found in the stretches before this one.
  std::uint64_t verified() const { return verifiedBefore_ + check_.verified(); }
  const std::vector<std::string>& earlierErrors() const { return earlierErrors_; }
  bool closed() const { return closed_; }
  void close() {
    if (wire_) wire_->close();
    if (view_) view_->hangUp();
    closed_ = true;
  }

 private:
  Viewer() = default;

  // One read of at most `most` bytes; false when nothing came.
  bool readOnce(int milliseconds, std::size_t most = 65536) {
    if (closed_) return false;
    if (view_) {
      chunk_.clear();
      if (view_->read(chunk_, milliseconds) == 0) return false;
      feed(chunk_.data(), chunk_.size());
      return true;
    }
    pollfd entry{wire_->fd(), POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) <= 0) return false;
    std::uint8_t bytes[65536];
    const ssize_t count = ::recv(wire_->fd(), bytes, std::min(most, sizeof bytes), 0);
    if (count > 0) {
      feed(bytes, static_cast<std::size_t>(count));
      return true;
    }
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    closed_ = true;
    return false;
  }

  // Checks the bytes; a CAN (which the lines never hold) and the terminal reset after it (ESC c)
  // begin a new stretch.
  void feed(const std::uint8_t* bytes, std::size_t count) {
    constexpr std::uint8_t cancel = 0x18;
    for (;;) {
      for (; resetLeft_ > 0 && count > 0; --resetLeft_, ++bytes, --count) {
        if (*bytes != (resetLeft_ == 2 ? 0x1B : 'c'))
          earlierErrors_.push_back("a catch-up without its terminal reset");
      }
      const void* found = std::memchr(bytes, cancel, count);
      if (found == nullptr) break;
      const auto before = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
      check_.feed(bytes, before);
      if (!check_.ok()) earlierErrors_.push_back(check_.error());
      verifiedBefore_ += check_.verified();
      check_ = LineCheck();
      ++catchUps_;
      resetLeft_ = 2;
      bytes += before + 1;
      count -= before + 1;
    }
    check_.feed(bytes, count);
  }

  std::unique_ptr<WireClient> wire_;
  std::unique_ptr<TerminalView> view_;
  LineCheck check_;
  std::uint64_t verifiedBefore_ = 0;
  std::size_t catchUps_ = 0;
  std::size_t resetLeft_ = 0;
  std::vector<std::string> earlierErrors_;
  Bytes chunk_;
  bool closed_ = false;
};

enum class Behaviour { leaves, replaced, stalls, killed, hangsUp, viewReplaced, slow, pauses };

const char* nameOf(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::leaves:
      return "wire client reads, then leaves";
    case Behaviour::replaced:
      return "wire client replaced by a newer hello";
    case Behaviour::stalls:
      return "wire client stops reading";
    case Behaviour::killed:
      return "attach client killed with SIGKILL";
    case Behaviour::hangsUp:
      return "attach client's terminal closed";
    case Behaviour::viewReplaced:
      return "attach client replaced by a newer hello";
    case Behaviour::slow:
      return "wire client reads slower than the program";
    case Behaviour::pauses:
      return "wire client pauses for up to 1.5 s";
  }
  return "?";
}

class Soak {
 public:
  // Starts with no client attached.
  Soak(const SessionPaths& paths, pid_t host, std::uint64_t seed)
      : paths_(paths),
        host_(host),
        random_(seed),
        unattached_(ProcessView::openDescriptors(host)) {}

  void cycle() {
    // Stalls cost the host its 2-second send bound each; they are a rarer part of the mix.
    static const Behaviour mix[] = {Behaviour::leaves,       Behaviour::leaves, Behaviour::replaced,
                                    Behaviour::replaced,     Behaviour::killed, Behaviour::hangsUp,
                                    Behaviour::viewReplaced, Behaviour::stalls, Behaviour::slow,
                                    Behaviour::pauses};
    const Behaviour behaviour = mix[random_() % std::size(mix)];
    ++cycles_[behaviour];
    switch (behaviour) {
      case Behaviour::leaves: {
        auto client = admit(Viewer::wire(paths_));
        client->pump(randomWhile());
        client->close();
        settle(*client, behaviour);
        break;
      }
      case Behaviour::replaced:
      case Behaviour::viewReplaced: {
        auto old = admit(behaviour == Behaviour::replaced ? Viewer::wire(paths_)
                                                          : Viewer::terminal(paths_, hand()));
        old->pump(randomWhile());
        // On a loaded machine the old client may have fallen 2 s behind and been dropped already;
        // the host's descriptors tell. Only a client still attached is replaced by the hello.
        const bool attached = ProcessView::openDescriptors(host_) > unattached_;
        if (!attached) ++droppedBeforeReplacement_;
        auto newer = admit(Viewer::wire(paths_));
        if (!old->pumpToEnd(patience)) fail(behaviour, "the replaced client was not closed");
        settle(*old, behaviour);
        // The newer client's stream must reach past where the old client got. The old client
        // may have been anything up to what the host remembers behind the program (more, and it
        // would have been caught up), so the newer client's replay begins at most that far
        // beyond the old client's end.
        if (const auto end = old->check().end(); end && attached) {
          if (!newer->pumpPast(*end, patience))
            fail(behaviour, "the newer client's stream did not reach where the old one ended");
          else if (*newer->check().start() > *end + longestReplay)
            fail(behaviour,
                 "the newer client's replay begins too far after the old client's end: " +
                     std::to_string(*newer->check().start()) + " > " + std::to_string(*end));
        }
        newer->pump(randomWhile());
        newer->close();
        settle(*newer, behaviour);
        break;
      }
      case Behaviour::stalls: {
        auto client = admit(Viewer::wire(paths_));
        client->pump(randomWhile() / 4);
        const auto stopped = Clock::now();
        if (!client->waitUntilDropped(patience)) {
          fail(behaviour, "a client that stopped reading was not dropped");
        } else {
          longestDrop_ = std::max(longestDrop_, secondsSince(stopped));
          // What the host wrote before it gave up is still there, and must be in order too.
          client->pumpToEnd(patience);
        }
        client->close();
        settle(*client, behaviour);
        break;
      }
      case Behaviour::slow:
      case Behaviour::pauses: {
        auto client = admit(Viewer::wire(paths_));
        if (behaviour == Behaviour::slow) {
          // About 1 MB a second, far below the program's pace.
          client->pumpSlowly(4 * randomWhile(), 16384, 15);
        } else {
          client->pump(randomWhile());
          std::this_thread::sleep_for(std::chrono::milliseconds(500 + random_() % 1000));
          client->pump(randomWhile());
        }
        // A client that keeps reading, however slowly, is not given up.
        if (client->closed()) fail(behaviour, "a client that kept reading was dropped");
        catchUps_ += client->catchUps();
        client->close();
        settle(*client, behaviour);
        break;
      }
      case Behaviour::killed:
      case Behaviour::hangsUp: {
        auto client = admit(Viewer::terminal(paths_, hand()));
        client->pump(randomWhile());
        if (behaviour == Behaviour::killed) {
          ::kill(client->view()->pid(), SIGKILL);
          client->pumpToEnd(patience);
        } else {
          client->close();
        }
        if (!client->view()->waitForExit(patience)) fail(behaviour, "the attach client lived on");
        settle(*client, behaviour);
        break;
      }
    }
    sample();
  }

  // Ends the session as the application does, and checks how it ended.
  void end(HostProcess& host) {
    WireClient ender(paths_.socket());
    EXPECT_TRUE(ender.sendEnd());
    // The program keeps SIGHUP at its default, so the hang-up ends it.
    EXPECT_EQ(host.waitForExit(patience), 129);
    EXPECT_TRUE(ender.waitClosed());
    EXPECT_FALSE(exists(paths_.socket()));
    EXPECT_FALSE(exists(paths_.note()));
  }

  void sample() {
    if (const auto resident = ProcessView::residentKib(host_)) {
      if (!firstResident_) firstResident_ = resident;
      lastResident_ = *resident;
      mostResident_ = std::max(mostResident_, *resident);
    }
    const std::size_t descriptors = ProcessView::openDescriptors(host_);
    if (!fewestDescriptors_) fewestDescriptors_ = descriptors;
    fewestDescriptors_ = std::min(*fewestDescriptors_, descriptors);
    mostDescriptors_ = std::max(mostDescriptors_, descriptors);
  }

  std::size_t cycles() const {
    std::size_t total = 0;
    for (const auto& [behaviour, count] : cycles_) total += count;
    return total;
  }

  void report(double seconds, long cpuTicks) const {
    std::printf(
        "soak: %.0f s, %zu cycles, %zu clients, %llu bytes verified (%.1f MB/s), "
        "%zu failures\n",
        seconds, cycles(), clients_, static_cast<unsigned long long>(verified_),
        static_cast<double>(verified_) / seconds / 1e6, failures_.size());
    for (const auto& [behaviour, count] : cycles_)
      std::printf("soak:   %-42s %zu\n", nameOf(behaviour), count);
    std::printf(
        "soak: program output reached %.1f MB; longest drop of a stalled client %.2f s; "
        "%zu clients fell behind and were dropped before their replacement; "
        "%zu catch-ups of slow clients\n",
        static_cast<double>(seenEnd_) / 1e6, longestDrop_, droppedBeforeReplacement_, catchUps_);
    std::printf(
        "soak: host resident memory first %zu KiB, most %zu KiB, last %zu KiB; "
        "descriptors %zu to %zu; host CPU %.1f s\n",
        firstResident_.value_or(0), mostResident_, lastResident_, fewestDescriptors_.value_or(0),
        mostDescriptors_,
        static_cast<double>(cpuTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    for (std::size_t i = 0; i < failures_.size() && i < 20; ++i)
      std::printf("soak: failure: %s\n", failures_[i].c_str());
  }

  const std::vector<std::string>& failures() const { return failures_; }
  std::size_t mostResident() const { return mostResident_; }
  std::size_t lastResident() const { return lastResident_; }
  std::optional<std::size_t> firstResident() const { return firstResident_; }
  std::size_t mostDescriptors() const { return mostDescriptors_; }
  std::optional<std::size_t> fewestDescriptors() const { return fewestDescriptors_; }

 private:
  int randomWhile() { return 20 + static_cast<int>(random_() % 380); }
  // Half the attach clients hand their terminal to the host.
  bool hand() { return random_() % 2 == 0; }

  // Notes where the stream stood when the client said hello: its replay must reach back to it.
  // Returns once the client has been shown something, so that it has been admitted: an attach
  // client may take a while to start, and a later client must not overtake its hello.
  std::unique_ptr<Viewer> admit(std::unique_ptr<Viewer> viewer) {
    ++clients_;
    helloAt_[viewer.get()] = seenEnd_;
    if (!viewer->pumpPast(0, patience)) failures_.push_back("a client was shown nothing");
    return viewer;
  }

  // Checks a client that is done with.
  void settle(const Viewer& viewer, Behaviour behaviour) {
    const LineCheck& check = viewer.check();
    verified_ += viewer.verified();
    for (const std::string& error : viewer.earlierErrors()) fail(behaviour, error);
    if (!check.ok()) fail(behaviour, check.error());
    const std::uint64_t before = helloAt_[&viewer];
    helloAt_.erase(&viewer);
    if (viewer.catchUps() == 0 && check.start() &&
        *check.start() + longestReplay + NumberedLines::longestLine < before)
      fail(behaviour, "the replay begins " + std::to_string(before - *check.start()) +
                          " bytes before where earlier clients had been, more than it holds");
    if (check.end()) seenEnd_ = std::max(seenEnd_, *check.end());
  }

  void fail(Behaviour behaviour, const std::string& what) {
    failures_.push_back(std::string(nameOf(behaviour)) + ": " + what);
  }

  SessionPaths paths_;
  pid_t host_;
  std::mt19937_64 random_;
  std::map<Behaviour, std::size_t> cycles_;
  std::map<const Viewer*, std::uint64_t> helloAt_;
  std::size_t unattached_;
  std::size_t droppedBeforeReplacement_ = 0;
  std::size_t catchUps_ = 0;
  std::size_t clients_ = 0;
  std::uint64_t verified_ = 0;
  std::uint64_t seenEnd_ = 0;
  double longestDrop_ = 0;
  std::vector<std::string> failures_;
  std::optional<std::size_t> firstResident_;
  std::size_t lastResident_ = 0;
  std::size_t mostResident_ = 0;
  std::optional<std::size_t> fewestDescriptors_;
  std::size_t mostDescriptors_ = 0;
};

TEST(Soak, ClientsComeAndGoWhileTheProgramWritesWithoutPause) {
  const long seconds = environmentNumber("PEVRA_SOAK_SECONDS", 60);
  const auto seed = static_cast<std::uint64_t>(
      environmentNumber("PEVRA_SOAK_SEED", static_cast<long>(std::random_device()() & 0x7fffffff)));
  std::printf("soak: %ld s, seed %llu (PEVRA_SOAK_SECONDS, PEVRA_SOAK_SEED)\n", seconds,
              static_cast<unsigned long long>(seed));

  TemporaryFolder folder;
  const SessionPaths paths = folder.session();
  HostProcess host(paths, NumberedLines::command(), std::nullopt, "soak");
  ASSERT_TRUE(host.waitUntilServing());
  Soak soak(paths, host.pid(), seed);

  const auto started = Clock::now();
  const long cpuBefore = ProcessView::cpuTicks(host.pid());
  // The first minutes fill the replay memory; memory growth is measured from a quarter in.
  std::optional<std::size_t> settledResident;
  while (secondsSince(started) < static_cast<double>(seconds)) {
    soak.cycle();
    if (!settledResident && secondsSince(started) >= static_cast<double>(seconds) / 4)
      settledResident = soak.lastResident();
    ASSERT_TRUE(host.running()) << "the host ended during the soak";
  }
  const double elapsed = secondsSince(started);
  const long cpuUsed = ProcessView::cpuTicks(host.pid()) - cpuBefore;
  soak.report(elapsed, cpuUsed);
  std::fflush(stdout);

  EXPECT_GT(soak.cycles(), 0u);
  for (const std::string& failure : soak.failures()) ADD_FAILURE() << failure;

  // Each client's connection is closed when it goes: at most the listener, the terminal, the
  // standard streams and a client or two besides a waiting connection are open at any sample.
  EXPECT_LE(soak.mostDescriptors(), *soak.fewestDescriptors() + 4);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer holds freed memory back in a quarantine of up to 256 MB; only a runaway shows.
  constexpr std::size_t residentGrowth = 512 * 1024;
#else
  // The replay memory holds at most 1 MiB and each admission builds one replay; a leak of even a
  // few bytes per chunk relayed would pass this within minutes.
  constexpr std::size_t residentGrowth = 16 * 1024;
#endif
  ASSERT_TRUE(settledResident);
  EXPECT_LE(soak.mostResident(), *settledResident + residentGrowth)
      << "host resident memory grew after the replay memory had filled";

  soak.end(host);
}

}  // namespace

}  // namespace pevra
