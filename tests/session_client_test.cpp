// The attach client against a fake host: the test listens on a session socket in a private folder
// and plays the host's side, while the client runs as a child process on a pseudo-terminal (or
// pipes) that the test owns.
#include "session_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor.h"
#include "pevra-session/session_paths.h"
#include "platform/platform.h"
#include "session_io.h"
#include "session_wire.h"

namespace pevra {

namespace {

using Bytes = std::vector<std::uint8_t>;
using SessionWire::Kind;
using Clock = std::chrono::steady_clock;

// How long any one expected event may take on a busy machine before the test gives up.
constexpr auto patience = std::chrono::seconds(10);

Bytes bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}
std::string textOf(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

const Bytes hello{1, 0, 0, 0, 1, 1};

Bytes sizeFrame(std::uint16_t rows, std::uint16_t columns, std::uint16_t width = 0,
                std::uint16_t height = 0) {
  return SessionWire::message(Kind::size, SessionWire::Size{rows, columns, width, height}.bytes());
}

int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
    char name[] = "/tmp/pevra-client-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Pipe {
  Descriptor readEnd;
  Descriptor writeEnd;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
  }
};

struct Terminal {
  Descriptor controlling;
  Descriptor device;
  Terminal(std::uint16_t rows, std::uint16_t columns, std::uint16_t width = 0,
           std::uint16_t height = 0) {
    winsize size{rows, columns, width, height};
    int sides[2];
    if (::openpty(&sides[0], &sides[1], nullptr, nullptr, &size) != 0) return;
    controlling.reset(sides[0]);
    device.reset(sides[1]);
    platform::setCloseOnExec(controlling.get());
    platform::setCloseOnExec(device.get());
  }
  void resize(std::uint16_t rows, std::uint16_t columns) const {
    winsize size{rows, columns, 0, 0};
    ::ioctl(controlling.get(), TIOCSWINSZ, &size);
  }
};

// Reads what arrives on `fd` until `wanted` bytes are in or the patience runs out.
Bytes readAtLeast(int fd, std::size_t wanted) {
  Bytes bytes;
  const auto deadline = Clock::now() + patience;
  while (bytes.size() < wanted && Clock::now() < deadline) {
    if (SessionIO::ready({fd}, remainingMilliseconds(deadline)).empty()) continue;
    const auto chunk = SessionIO::read(fd);
    if (!chunk) break;
    bytes.insert(bytes.end(), chunk->begin(), chunk->end());
  }
  return bytes;
}

// Everything until end of file (or the patience runs out).
Bytes readToEnd(int fd) {
  return readAtLeast(fd, SIZE_MAX);
}

// The client's greeting as the host reads it: its first write, with the descriptor that came
// along, if any, landing in `handed`.
Bytes readGreeting(int connection, Descriptor& handed) {
  if (SessionIO::ready({connection}, remainingMilliseconds(Clock::now() + patience)).empty())
    return {};
  Bytes bytes(4096);
  const SessionIO::Read got =
      SessionIO::readWithDescriptor(connection, bytes.data(), bytes.size(), handed);
  bytes.resize(got.hasData() ? got.count : 0);
  return bytes;
}

// The host's view of a connection: the frames the client sent, one at a time.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}

  std::optional<SessionWire::Frame> next() {
    const auto deadline = Clock::now() + patience;
    while (frames_.empty() && Clock::now() < deadline) {
      if (SessionIO::ready({fd_}, remainingMilliseconds(deadline)).empty()) continue;
      const auto chunk = SessionIO::read(fd_);
      if (!chunk) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk->begin(), chunk->end());
      const auto frames = SessionWire::messages(buffer_);
      if (!frames) return std::nullopt;
      frames_.insert(frames_.end(), frames->begin(), frames->end());
    }
    if (frames_.empty()) return std::nullopt;
    const SessionWire::Frame frame = frames_.front();
    frames_.erase(frames_.begin());
    return frame;
  }

  // The frames up to and including the input frame that carries exactly `marker`.
  std::vector<Bytes> upTo(const Bytes& marker) {
    std::vector<Bytes> seen;
    while (const auto frame = next()) {
      seen.push_back(SessionWire::message(frame->first, frame->second));
      if (frame->first == Kind::input && frame->second == marker) break;
    }
    return seen;
  }

 private:
  int fd_;
  Bytes buffer_;
  std::vector<SessionWire::Frame> frames_;
};

// Resizes the view and checks that the client's next frame reports the new size.
void expectResizeReported(const Terminal& view, FrameReader& frames, std::uint16_t rows,
                          std::uint16_t columns) {
  view.resize(rows, columns);
  const auto resized = frames.next();
  ASSERT_TRUE(resized);
  EXPECT_EQ(SessionWire::message(resized->first, resized->second), sizeFrame(rows, columns));
}

// A child process: its standard streams set up by the test and, when `terminal` names one, that
// terminal as its controlling terminal, so resizing it sends SIGWINCH as a real view would.
class Child {
 public:
  Child(std::function<int()> body, int in, int out, int error, bool terminal) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (terminal) {
      ::setsid();
      ::ioctl(in, TIOCSCTTY, 0);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(error, 2);
    ::_exit(body());
  }
  ~Child() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or nothing when the child has not ended within the patience.
  std::optional<int> exitStatus() {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = 0;
};

// False once a pipe's write end would block: the pipe holds all it can.
bool hasRoom(int writeEnd) {
  pollfd poll{writeEnd, POLLOUT, 0};
  return ::poll(&poll, 1, 0) == 1 && (poll.revents & POLLOUT) != 0;
}

// True while `signal` waits to be delivered to `process`; nothing where /proc cannot tell.
std::optional<bool> signalPending(pid_t process, int signal) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  if (!status) return std::nullopt;
  unsigned long long pending = 0;
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      pending |= std::stoull(line.substr(7), nullptr, 16);
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return ((pending >> (signal - 1)) & 1) != 0;
}

// A fake host listening on a session socket in a private folder, and the real executable
// attaching to it.
class SessionClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = SessionIO::address(paths_.socket());
    ASSERT_TRUE(listener_ && address);
    ASSERT_EQ(
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    // The client refuses a host that is its own ancestor: that is a session attached from inside
    // itself. This test, the client's parent, plays the host, so a short-lived child makes the
    // socket listen; a client then sees that child, long gone, as the process at the other end.
    const pid_t helper = ::fork();
    if (helper == 0) ::_exit(::listen(listener_.get(), 4) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // `options` go before the "--"; `blocked` signals are blocked in the client from its start, as
  // an application may have them.
  std::unique_ptr<Child> attach(int in, int out, bool terminal,
                                std::vector<std::string> options = {},
                                std::vector<int> blocked = {}) {
    std::vector<std::string> words{PEVRA_EXECUTABLE, "attach",      "--socket",  paths_.socket(),
                                   "--note",         paths_.note(), "--program", "shell"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"--", "/bin/sh"});
    return std::make_unique<Child>(
        [words, blocked]() mutable {
          sigset_t mask;
          ::sigemptyset(&mask);
          for (const int signal : blocked) ::sigaddset(&mask, signal);
          ::sigprocmask(SIG_BLOCK, &mask, nullptr);
          std::vector<char*> argv;
          for (std::string& word : words) argv.push_back(word.data());
          argv.push_back(nullptr);
          ::execv(argv[0], argv.data());
          return 127;
        },
        in, out, errors_.writeEnd.get(), terminal);
  }

  // The client's connection, as the host accepts it.
  Descriptor accept() {
    if (SessionIO::ready({listener_.get()}, remainingMilliseconds(Clock::now() + patience)).empty())
      return Descriptor();
    return Descriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  TemporaryFolder folder_;
  SessionPaths paths_ = SessionPaths::at(folder_ / "s.sock", folder_ / "s.json");
  Descriptor listener_;
  Pipe errors_;
};

TEST_F(SessionClientTest, GreetsWithHelloAndSizeInOneWriteThenRelaysBothWays) {
  Terminal view(24, 80, 640, 384);
  auto client = attach(view.device.get(), view.device.get(), true, {"--relay"});
  Descriptor connection = accept();
  ASSERT_TRUE(connection);

  // The greeting is one write, so the host's first read holds all of it.
  Bytes greeting = hello;
  const Bytes size = sizeFrame(24, 80, 640, 384);
  greeting.insert(greeting.end(), size.begin(), size.end());
  ASSERT_FALSE(
      SessionIO::ready({connection.get()}, remainingMilliseconds(Clock::now() + patience)).empty());
  EXPECT_EQ(SessionIO::read(connection.get()), greeting);

  // Keys arrive as typed, with no echo or line editing on the view's side.
  FrameReader frames(connection.get());
  ASSERT_TRUE(SessionIO::write(view.controlling.get(), bytesOf("ls\r")));
  EXPECT_EQ(frames.next(), SessionWire::Frame(Kind::input, bytesOf("ls\r")));

  // The host's bytes reach the view unchanged: raw mode leaves "\n" alone.
  const Bytes output = bytesOf(std::string_view("\033[31mred\033[m\n\0\xff", 14));
  ASSERT_TRUE(SessionIO::write(connection.get(), output));
  EXPECT_EQ(readAtLeast(view.controlling.get(), output.size()), output);

  expectResizeReported(view, frames, 30, 100);

  // The client leaves the terminal raw when it ends: its view closes with it.
  connection.reset();
  EXPECT_EQ(client->exitStatus(), 0);
  termios attributes;
  ASSERT_EQ(::tcgetattr(view.device.get(), &attributes), 0);
  EXPECT_EQ(attributes.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(attributes.c_oflag & OPOST, 0u);
}

// Whether it relays or has handed its terminal over, the client forwards size changes.
TEST_F(SessionClientTest, ReportsSizeChangesThoughTheApplicationBlockedSIGWINCH) {
  for (const bool relaying : {true, false}) {
    SCOPED_TRACE(relaying ? "relaying" : "terminal handed over");
    Terminal view(24, 80);
    auto client = attach(
        view.device.get(), view.device.get(), true,
        relaying ? std::vector<std::string>{"--relay"} : std::vector<std::string>{}, {SIGWINCH});
    const Descriptor connection = accept();
    ASSERT_TRUE(connection);
    if (!relaying) {
      Descriptor handed;
      ASSERT_TRUE(readGreeting(connection.get(), handed).size() > 0);
      ASSERT_TRUE(SessionIO::write(connection.get(), Bytes{SessionWire::terminalTaken}));
    }
    FrameReader frames(connection.get());
    if (relaying) {
      ASSERT_TRUE(frames.next());  // hello
      ASSERT_TRUE(frames.next());  // the first size
    }
    expectResizeReported(view, frames, 30, 100);
  }
}

// A standard input without a usable size gets no size frame, neither in the greeting nor when it
// changes. A key typed only after the first key's frame has arrived proves that nothing came in
// between: a size change is always handled in the same pass of the relay loop as that first key,
// or earlier.
TEST_F(SessionClientTest, SendsNoSizeWithoutAUsableOne) {
  struct Case {
    const char* name;
    bool terminal;
    std::uint16_t rows, columns;        // at attach time
    std::uint16_t newRows, newColumns;  // a change that is still unusable
  };
  const Case cases[] = {
      {"not a terminal", false, 0, 0, 0, 0},
      {"no rows", true, 0, 80, 0, 100},
      {"no columns", true, 24, 0, 30, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Terminal view(test.rows, test.columns);
    const Pipe keys;
    const int in = test.terminal ? view.device.get() : keys.readEnd.get();
    const int keyboard = test.terminal ? view.controlling.get() : keys.writeEnd.get();
    auto client = attach(in, view.device.get(), test.terminal, {"--relay"});
    const Descriptor connection = accept();
    ASSERT_TRUE(connection);

    FrameReader frames(connection.get());
    EXPECT_EQ(frames.next(), SessionWire::Frame(Kind::hello, Bytes{SessionWire::version}));
    if (test.terminal) view.resize(test.newRows, test.newColumns);
    ASSERT_TRUE(SessionIO::write(keyboard, bytesOf("a")));
    auto seen = frames.upTo(bytesOf("a"));
    ASSERT_TRUE(SessionIO::write(keyboard, bytesOf("b")));
    const auto more = frames.upTo(bytesOf("b"));
    seen.insert(seen.end(), more.begin(), more.end());
    EXPECT_EQ(seen, (std::vector<Bytes>{SessionWire::message(Kind::input, bytesOf("a")),
                                        SessionWire::message(Kind::input, bytesOf("b"))}));
  }
}

// While the client is stuck writing to a view that takes nothing more, the view is resized three
// times. Each change is noted by the handler, but the relay loop only looks once the view takes
// bytes again, and then reports the latest size once.
TEST_F(SessionClientTest, ReportsSeveralSizeChangesBetweenTwoWaitsOnce) {
  Terminal view(24, 80);
  Pipe screen;
  auto client = attach(view.device.get(), screen.writeEnd.get(), true);
  const Descriptor connection = accept();
  ASSERT_TRUE(connection);
  FrameReader frames(connection.get());
  ASSERT_TRUE(frames.next());  // hello
  ASSERT_TRUE(frames.next());  // the first size

  // Far more output than the screen pipe, one read of the client and the socket hold together,
  // so every pass of the relay loop from now on begins with a write that blocks.
  const Bytes output(1 << 20, 'x');
  std::jthread host([&] { SessionIO::write(connection.get(), output); });
  struct StopClientFirst {
    Child& client;
    ~StopClientFirst() { client.stop(); }
  } stopClientFirst{*client};

  const auto deadline = Clock::now() + patience;
  while (hasRoom(screen.writeEnd.get()) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(hasRoom(screen.writeEnd.get()));

  for (const std::uint16_t rows : {30, 31, 32}) {
    view.resize(rows, rows + 70);
    // Signals of one kind merge while pending; wait until this one has reached the handler.
    std::optional<bool> pending;
    while ((pending = signalPending(client->pid(), SIGWINCH)).value_or(false) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!pending) GTEST_SKIP() << "needs /proc to see each signal reach the client";
    ASSERT_FALSE(*pending);
  }

  EXPECT_EQ(readAtLeast(screen.readEnd.get(), output.size()).size(), output.size());
  const auto resized = frames.next();
  ASSERT_TRUE(resized);
  EXPECT_EQ(SessionWire::message(resized->first, resized->second), sizeFrame(32, 102));

  // A key typed after that frame arrived is read in a later pass than any further size frame.
  ASSERT_TRUE(SessionIO::write(view.controlling.get(), bytesOf("k")));
  EXPECT_EQ(frames.upTo(bytesOf("k")),
            std::vector<Bytes>{SessionWire::message(Kind::input, bytesOf("k"))});
}

TEST_F(SessionClientTest, EndOfInputDropsTheConnectionWithoutEndingTheSession) {
  Pipe keys;
  const Terminal view(24, 80);
  auto client = attach(keys.readEnd.get(), view.device.get(), false);
  const Descriptor connection = accept();
  ASSERT_TRUE(connection);

  ASSERT_TRUE(SessionIO::write(keys.writeEnd.get(), bytesOf("exit\r")));
  keys.writeEnd.reset();
  Bytes expected = hello;
  const Bytes typed = SessionWire::message(Kind::input, bytesOf("exit\r"));
  expected.insert(expected.end(), typed.begin(), typed.end());
  EXPECT_EQ(readToEnd(connection.get()), expected);  // no end frame
  EXPECT_EQ(client->exitStatus(), 0);
}

TEST_F(SessionClientTest, HostClosingEndsTheClientAfterEveryByteIsShown) {
  const Pipe keys;
  Pipe screen;
  auto client = attach(keys.readEnd.get(), screen.writeEnd.get(), false);
  screen.writeEnd.reset();
  errors_.writeEnd.reset();
  Descriptor connection = accept();
  ASSERT_TRUE(connection);

  Bytes output(300000);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(i % 251);
  std::jthread host([&] {
    SessionIO::write(connection.get(), output);
    connection.reset();
  });
  EXPECT_EQ(readToEnd(screen.readEnd.get()), output);
  EXPECT_EQ(client->exitStatus(), 0);
  EXPECT_EQ(readToEnd(errors_.readEnd.get()), Bytes{});
}

// A host that predates the features refuses any hello that asks for one with its text and closes;
// the client greets it again with the plain hello and relays, and the view sees no trace of it.
TEST_F(SessionClientTest, AsksOnlyForWhatItUsesAndGreetsAnOldHostAgainWithout) {
  using Feature = SessionWire::Feature;
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::uint8_t features;
  } cases[] = {
      {"handing the terminal over (the default)",
       {},
       static_cast<std::uint8_t>(Feature::handTerminal)},
      {"the replay mark with the relay",
       {"--mark-replay", "--relay"},
       static_cast<std::uint8_t>(Feature::markReplay)},
      {"both",
       {"--mark-replay"},
       static_cast<std::uint8_t>(static_cast<std::uint8_t>(Feature::markReplay) |
                                 static_cast<std::uint8_t>(Feature::handTerminal))},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Terminal view(24, 80);
    auto client = attach(view.device.get(), view.device.get(), true, test.options);
    Bytes greeting = SessionWire::hello(test.features);
    const Bytes size = sizeFrame(24, 80);
    greeting.insert(greeting.end(), size.begin(), size.end());
    {
      Descriptor connection = accept();
      ASSERT_TRUE(connection);
      Descriptor handed;
      EXPECT_EQ(readGreeting(connection.get(), handed), greeting);
      EXPECT_EQ(static_cast<bool>(handed), SessionWire::asks(test.features, Feature::handTerminal));
      const std::string refusal = SessionWire::refusal;
      ASSERT_TRUE(SessionIO::write(connection.get(), bytesOf(refusal)));
    }
    Descriptor again = accept();
    ASSERT_TRUE(again);
    Bytes plain = hello;
    plain.insert(plain.end(), size.begin(), size.end());
    EXPECT_EQ(readAtLeast(again.get(), plain.size()), plain);
    ASSERT_TRUE(SessionIO::write(again.get(), bytesOf("live")));
    EXPECT_EQ(textOf(readAtLeast(view.controlling.get(), 4)), "live");
    again.reset();
    EXPECT_EQ(client->exitStatus(), 0);
  }
}

// With its terminal taken, the client carries neither keys nor output: the host reads and writes
// the view's terminal itself through the descriptor it was given, and the connection carries only
// size frames until the host closes it.
TEST_F(SessionClientTest, HandsItsTerminalToTheHostAndThenOnlyFollowsSizes) {
  Terminal view(24, 80);
  auto client = attach(view.device.get(), view.device.get(), true);
  Descriptor connection = accept();
  ASSERT_TRUE(connection);
  Descriptor handed;
  Bytes greeting =
      SessionWire::hello(static_cast<std::uint8_t>(SessionWire::Feature::handTerminal));
  const Bytes size = sizeFrame(24, 80);
  greeting.insert(greeting.end(), size.begin(), size.end());
  ASSERT_EQ(readGreeting(connection.get(), handed), greeting);
  ASSERT_TRUE(handed);
  struct stat given, expected;
  ASSERT_EQ(::fstat(handed.get(), &given), 0);
  ASSERT_EQ(::fstat(view.device.get(), &expected), 0);
  EXPECT_EQ(given.st_rdev, expected.st_rdev);
  ASSERT_TRUE(SessionIO::write(connection.get(), Bytes{SessionWire::terminalTaken}));

  // Raw mode is set before the hand-over: output arrives unchanged, keys uncooked.
  const Bytes output = bytesOf("shown\n");
  ASSERT_TRUE(
      SessionIO::write(handed.get(), output.data(), output.size(), SessionIO::Target::terminal));
  EXPECT_EQ(readAtLeast(view.controlling.get(), output.size()), output);
  ASSERT_TRUE(SessionIO::write(view.controlling.get(), bytesOf("ls\r")));
  EXPECT_EQ(textOf(readAtLeast(handed.get(), 3)), "ls\r");

  FrameReader frames(connection.get());
  expectResizeReported(view, frames, 30, 100);

  connection.reset();
  EXPECT_EQ(client->exitStatus(), 0);
}

// A host that closes the connection without taking the terminal (it could not use it) still gets
// the view shown: the client joins again with the relay and the other features it asked for.
TEST_F(SessionClientTest, JoinsWithTheRelayWhenTheHostDoesNotTakeTheTerminal) {
  Terminal view(24, 80);
  auto client = attach(view.device.get(), view.device.get(), true, {"--mark-replay"});
  const Bytes size = sizeFrame(24, 80);
  {
    Descriptor connection = accept();
    ASSERT_TRUE(connection);
    Descriptor handed;
    ASSERT_FALSE(readGreeting(connection.get(), handed).empty());
  }
  Descriptor again = accept();
  ASSERT_TRUE(again);
  Bytes marked = SessionWire::hello(static_cast<std::uint8_t>(SessionWire::Feature::markReplay));
  marked.insert(marked.end(), size.begin(), size.end());
  EXPECT_EQ(readAtLeast(again.get(), marked.size()), marked);
  ASSERT_TRUE(SessionIO::write(again.get(), bytesOf("relayed")));
  EXPECT_EQ(textOf(readAtLeast(view.controlling.get(), 7)), "relayed");
  FrameReader frames(again.get());
  ASSERT_TRUE(SessionIO::write(view.controlling.get(), bytesOf("k")));
  EXPECT_EQ(frames.next(), SessionWire::Frame(Kind::input, bytesOf("k")));
  again.reset();
  EXPECT_EQ(client->exitStatus(), 0);
}

TEST_F(SessionClientTest, ShowsOutputWhileItsInputWaitsAndSendsSizesAheadOfIt) {
  Terminal view(24, 80);
  auto client = attach(view.device.get(), view.device.get(), true, {"--relay"});
  Descriptor connection = accept();
  ASSERT_TRUE(connection);
  FrameReader frames(connection.get());
  ASSERT_TRUE(frames.next());  // the hello
  ASSERT_TRUE(frames.next());  // the size

  // A paste of 3 MB while the host reads nothing: more than the socket and the client's own
  // queue hold, so the rest waits in the view's terminal.
  platform::setNonBlocking(view.controlling.get());
  const Bytes pasted(3000000, 'p');
  std::size_t typed = 0;
  const auto typeSome = [&] {
    while (typed < pasted.size()) {
      const ssize_t count =
          ::write(view.controlling.get(), pasted.data() + typed, pasted.size() - typed);
      if (count <= 0) return;
      typed += static_cast<std::size_t>(count);
    }
  };
  // Typed until nothing more has been taken for a fifth of a second.
  const auto deadline = Clock::now() + patience;
  auto lastTaken = Clock::now();
  while (Clock::now() - lastTaken < std::chrono::milliseconds(200) && Clock::now() < deadline) {
    const std::size_t before = typed;
    typeSome();
    if (typed != before) lastTaken = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_LT(typed, pasted.size()) << "the view's terminal took the whole paste";

  // The host's output still reaches the view.
  ASSERT_TRUE(SessionIO::write(connection.get(), bytesOf("still shown")));
  Bytes shown;
  const auto showDeadline = Clock::now() + patience;
  while (textOf(shown).find("still shown") == std::string::npos && Clock::now() < showDeadline) {
    if (SessionIO::ready({view.controlling.get()}, 100).empty()) continue;
    if (const auto chunk = SessionIO::read(view.controlling.get()))
      shown.insert(shown.end(), chunk->begin(), chunk->end());
  }
  EXPECT_NE(textOf(shown).find("still shown"), std::string::npos);

  // A resize goes ahead of the input the client still holds.
  view.resize(30, 100);
  std::size_t inputAfterSize = 0;
  bool sized = false;
  while (inputAfterSize == 0) {
    typeSome();
    const auto frame = frames.next();
    if (!frame) break;
    if (frame->first == Kind::size) sized = true;
    if (frame->first == Kind::input && sized) inputAfterSize += frame->second.size();
  }
  EXPECT_TRUE(sized);
  EXPECT_GT(inputAfterSize, 0u) << "the size came only after the whole paste";
}

// The client run inside a child of the test, for cases where the executable to start as the host
// must be something other than the real one.
struct Outcome {
  std::optional<int> status;
  std::string shown;
};
Outcome attachStarting(const SessionPaths& paths, const std::string& executable) {
  Pipe screen;
  const Descriptor nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Child client(
      [&] {
        return SessionClient::attach(paths, "shell", {"/bin/sh", "-i"}, executable);
      },
      nothing.get(), screen.writeEnd.get(), nothing.get(), false);
  screen.writeEnd.reset();
  Outcome outcome;
  outcome.shown = textOf(readToEnd(screen.readEnd.get()));
  outcome.status = client.exitStatus();
  return outcome;
}

TEST(SessionClient, SaysAtOnceWhenTheHostCannotBeStarted) {
  const TemporaryFolder folder;
  const SessionPaths paths = SessionPaths::at(folder / "s.sock", folder / "s.json");
  std::ofstream(folder / "plain") << "#!/bin/sh\n";
  std::filesystem::create_directory(folder / "folder");
  for (const std::string& executable : {folder / "missing", folder / "plain", folder / "folder"}) {
    SCOPED_TRACE(executable);
    const Outcome outcome = attachStarting(paths, executable);
    EXPECT_EQ(outcome.shown, "The terminal session could not be started.\r\n");
    EXPECT_EQ(outcome.status, 1);
  }
}

// The "host" is a script that notes how it was started and then never listens, nor says a word on
// its readiness channel, as a host of an older version would not: the client falls back to trying
// the socket for about 3 seconds.
TEST(SessionClient, GivesUpOnAHostThatNeverListensAndLeavesItRunning) {
  const TemporaryFolder folder;
  const SessionPaths paths = SessionPaths::at(folder / "s.sock", folder / "s.json");
  const std::string host = folder / "host";
  std::ofstream(host) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > \"$0.arguments\"\n"
                         "echo $$ > \"$0.pid\"\n"
                         "exec sleep 60\n";
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);

  const Outcome outcome = attachStarting(paths, host);
  EXPECT_EQ(outcome.shown, "The terminal session did not start.\r\n");
  EXPECT_EQ(outcome.status, 1);

  pid_t started = 0;
  std::ifstream(host + ".pid") >> started;
  ASSERT_GT(started, 0);
  struct KillHost {
    pid_t process;
    ~KillHost() { ::kill(process, SIGKILL); }
  } killHost{started};
  EXPECT_EQ(::kill(started, 0), 0) << "the started host is left alone";

  std::ifstream argumentsFile(host + ".arguments");
  std::vector<std::string> arguments;
  for (std::string line; std::getline(argumentsFile, line);) arguments.push_back(line);
  EXPECT_EQ(arguments, (std::vector<std::string>{"host", "--socket", paths.socket(), "--note",
                                                 paths.note(), "--program", "shell", "--ready", "3",
                                                 "--", "/bin/sh", "-i"}));

  // Detached: a session of its own, and nothing of the client's but /dev/null on 0, 1 and 2 and
  // the readiness channel on 3.
  const std::string proc = "/proc/" + std::to_string(started);
  if (!std::filesystem::exists(proc)) GTEST_SKIP() << "needs /proc to inspect the host";
  std::ifstream stat(proc + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  char state;
  pid_t parent, group, session;
  fields >> state >> parent >> group >> session;
  EXPECT_EQ(session, started);
  std::vector<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
    descriptors.push_back(entry.path().filename().string() + " " +
                          std::filesystem::read_symlink(entry.path()).string());
  std::sort(descriptors.begin(), descriptors.end());
  ASSERT_EQ(descriptors.size(), 4u);
  EXPECT_EQ(descriptors[3].substr(0, 7), "3 pipe:");
  descriptors.pop_back();
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

}  // namespace

}  // namespace pevra
