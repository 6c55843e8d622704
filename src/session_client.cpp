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
#include "host_start.h"
#include "session_io.h"
#include "session_nesting.h"
#include "session_wire.h"
#include "terminal_handover.h"
#include "window_size_pipe.h"

namespace pevra {

namespace SessionClient {

namespace {

constexpr std::string_view couldNotStart = "The terminal session could not be started.\r\n";
constexpr std::string_view didNotStart = "The terminal session did not start.\r\n";
constexpr std::string_view notRunning = "The terminal session is not running.\r\n";
constexpr std::string_view insideItself = "The terminal session cannot be shown inside itself.\r\n";

// Written before raw mode, so the view's own line discipline shows it; the result does not matter
// because the client ends with status 1 either way.
void say(std::string_view message) {
  SessionIO::write(1, reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                   SessionIO::Target::terminal);
}

// The reason behind a message of the view, on standard error and only when asked for: the view's
// own bytes stay what an application expects.
void explain(const AttachOptions& options, const std::string& reason) {
  if (!options.verbose || reason.empty()) return;
  const std::string line = reason + "\n";
  SessionIO::write(2, reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

// Joins the session's host, starting one when none answers (unless only an existing session is
// wanted); says why not to the view (and, when asked, the reason on standard error) and gives
// nothing when the session cannot be reached.
std::optional<Descriptor> reach(const SessionPaths& paths, const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::string& executable, const AttachOptions& options) {
  if (auto connection = SessionIO::connect(paths.socket())) return connection;
  if (options.existing) {
    say(notRunning);
    return std::nullopt;
  }
  const HostStart::Outcome started = HostStart::start(paths, program, arguments, executable, true);
  if (started.listening) {
    if (auto connection = SessionIO::connect(paths.socket())) return connection;
  }
  say(started.spawned ? didNotStart : couldNotStart);
  explain(options,
          started.listening ? "The session\u2019s host stopped answering." : started.failure);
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

  std::optional<Descriptor> session = reach(paths, program, arguments, executable, options);
  if (!session) return 1;
  // Attached from inside its own session, the client would take the session's view away from
  // it and then relay the session's output into the session's input for ever. It leaves before
  // its hello, so the host never hears of it.
  if (SessionNesting::isAncestorPeer(session->get())) {
    say(insideItself);
    return 1;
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
  constexpr auto handing = static_cast<std::uint8_t>(SessionWire::Feature::handTerminal);
  if (!options.relay && TerminalHandOver::possible()) features |= handing;
  if (!greet(session->get(), features)) return 1;

  if (SessionWire::asks(features, SessionWire::Feature::handTerminal)) {
    switch (TerminalHandOver::await(session->get())) {
      case TerminalHandOver::Answer::taken:
        TerminalHandOver::followSizes(session->get(), sizeChanges, sizeMessage);
        return 0;
      case TerminalHandOver::Answer::refused:
        // A host that predates the features: it is joined again with the plain hello.
        features = 0;
        break;
      case TerminalHandOver::Answer::ended:
        // The host could not use the terminal (or the session ended meanwhile): the view is
        // shown through the relay rather than left with nothing.
        features &= static_cast<std::uint8_t>(~handing);
        break;
    }
    session = SessionIO::connect(paths.socket());
    if (!session || !greet(session->get(), features)) return 0;
  }
  ClientRelay relay({0, 1, session->get()}, sizeChanges, sizeMessage);
  // A host that predates the features refuses a hello that asks for any; the client then greets
  // it again without them, and the view sees no trace of the refusal.
  if (features != 0) relay.watchForRefusal(SessionWire::refusal);
  if (relay.run() == ClientRelay::Ending::refused) {
    session = SessionIO::connect(paths.socket());
    if (!session || !greet(session->get(), 0)) return 0;
    ClientRelay({0, 1, session->get()}, sizeChanges, sizeMessage).run();
  }
  return 0;
}

}  // namespace SessionClient

}  // namespace pevra
