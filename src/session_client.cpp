#include "session_client.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string_view>

#include "client_relay.h"
#include "descriptor.h"
#include "process_spawn.h"
#include "session_io.h"
#include "session_wire.h"
#include "terminal_handover.h"
#include "window_size_pipe.h"

namespace pevra {

namespace SessionClient {

namespace {

// A new host needs a moment to bind its socket; about 3 seconds in all before the view is told.
constexpr int connectAttempts = 100;
constexpr useconds_t attemptPause = 30000;

constexpr std::string_view couldNotStart = "The terminal session could not be started.\r\n";
constexpr std::string_view didNotStart = "The terminal session did not start.\r\n";

// Written before raw mode, so the view's own line discipline shows it; the result does not matter
// because the client ends with status 1 either way.
void say(std::string_view message) {
  SessionIO::write(1, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                   SessionIO::Target::terminal);
}

// Starts `executable host ...` detached: a session of its own, so the view's terminal is not its
// controlling terminal and the view's hang-up does not reach it, and nothing inherited but
// /dev/null on 0, 1 and 2. True when the spawn succeeded; the host is never waited for.
bool startHost(const SessionPaths& paths, const std::string& program,
               const std::vector<std::string>& arguments, const std::string& executable) {
  std::vector<std::string> command{executable,     "host",   "--socket",
                                   paths.socket(), "--note", paths.note(),
                                   "--program",    program,  "--"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Spawn spawn;
  spawn.open(0, "/dev/null", O_RDWR)
      .duplicate(0, 1)
      .duplicate(0, 2)
      .newSession()
      .onlyActionDescriptors();
  return static_cast<bool>(spawn.start(command, false));
}

std::optional<Descriptor> waitForHost(const std::string& socket) {
  for (int attempt = 0; attempt < connectAttempts; ++attempt) {
    ::usleep(attemptPause);
    if (auto connection = SessionIO::connect(socket)) return connection;
  }
  return std::nullopt;
}

// A complete size frame for standard input's terminal, or nothing when it reports no usable size
// (not a terminal, or 0 rows or columns, which the host would ignore anyway).
std::vector<std::uint8_t> sizeMessage() {
  winsize window{};
  if (::ioctl(0, TIOCGWINSZ, &window) != 0 || window.ws_row == 0 || window.ws_col == 0) return {};
  const SessionWire::Size size{window.ws_row, window.ws_col, window.ws_xpixel, window.ws_ypixel};
  return SessionWire::message(SessionWire::Kind::size, size.bytes());
}

// Keys go to the program exactly as typed: the program's own terminal on the host does the line
// editing and signal keys. The old settings are not kept: the view that runs the client closes
// with it, and a shell that wants them back saves them itself.
void enterRawMode() {
  termios attributes;
  if (::tcgetattr(0, &attributes) != 0) return;
  ::cfmakeraw(&attributes);
  ::tcsetattr(0, TCSANOW, &attributes);
}

}  // namespace

std::int32_t attach(const SessionPaths& paths, const std::string& program,
                    const std::vector<std::string>& arguments, const std::string& executable,
                    const AttachOptions& options) {
  // A view or host that vanishes mid-write must end the relay by its result, not kill the client.
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<Descriptor> session = SessionIO::connect(paths.socket());
  if (!session) {
    if (!startHost(paths, program, arguments, executable)) {
      say(couldNotStart);
      return 1;
    }
    session = waitForHost(paths.socket());
    if (!session) {
      say(didNotStart);
      return 1;
    }
  }

  enterRawMode();
  const WindowSizePipe sizeChanges;

  // Hello and size in one write: the host admits the client and applies its first size together,
  // and a program on the alternate screen gets its redraw nudge from that first size. When the
  // view's terminal is handed over, it travels with the same write.
  const auto greet = [](int socket, std::uint8_t features) {
    std::vector<std::uint8_t> greeting = SessionWire::hello(features);
    const std::vector<std::uint8_t> size = sizeMessage();
    greeting.insert(greeting.end(), size.begin(), size.end());
    if (SessionWire::asks(features, SessionWire::Feature::handTerminal))
      return SessionIO::writeWithDescriptor(socket, greeting, 0);
    return SessionIO::write(socket, greeting);
  };
  std::uint8_t features =
      options.markReplay ? static_cast<std::uint8_t>(SessionWire::Feature::markReplay) : 0;
  if (options.handTerminal && TerminalHandOver::possible())
    features |= static_cast<std::uint8_t>(SessionWire::Feature::handTerminal);
  if (!greet(session->get(), features)) return 1;

  bool refused = false;
  if (SessionWire::asks(features, SessionWire::Feature::handTerminal)) {
    switch (TerminalHandOver::await(session->get())) {
      case TerminalHandOver::Answer::taken:
        TerminalHandOver::followSizes(session->get(), sizeChanges, sizeMessage);
        return 0;
      case TerminalHandOver::Answer::ended:
        return 0;
      case TerminalHandOver::Answer::refused:
        refused = true;
        break;
    }
  } else {
    ClientRelay relay({0, 1, session->get()}, sizeChanges, sizeMessage);
    // A host that predates the features refuses a hello that asks for any; the client then
    // greets it again without them, and the view sees no trace of the refusal.
    if (features != 0) relay.watchForRefusal(SessionWire::refusal);
    refused = relay.run() == ClientRelay::Ending::refused;
  }
  if (refused) {
    session = SessionIO::connect(paths.socket());
    if (!session || !greet(session->get(), 0)) return 0;
    ClientRelay({0, 1, session->get()}, sizeChanges, sizeMessage).run();
  }
  return 0;
}

}  // namespace SessionClient

}  // namespace pevra
