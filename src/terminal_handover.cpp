#include "terminal_handover.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "session_io.h"
#include "session_wire.h"

namespace pevra {

namespace TerminalHandOver {

bool possible() {
  struct stat input, output;
  return ::isatty(0) && ::isatty(1) && ::fstat(0, &input) == 0 && ::fstat(1, &output) == 0 &&
         input.st_rdev == output.st_rdev;
}

Answer await(int session) {
  const std::string_view refusal = SessionWire::refusal;
  std::vector<std::uint8_t> got;
  for (;;) {
    // The host answers at once when it reads the hello; the wait is on the host alone.
    const auto chunk = SessionIO::read(session);
    if (!chunk) break;
    if (got.empty() && chunk->front() == SessionWire::terminalTaken) return Answer::taken;
    got.insert(got.end(), chunk->begin(), chunk->end());
    const std::string_view text(reinterpret_cast<const char*>(got.data()), got.size());
    if (text.size() > refusal.size() || refusal.substr(0, text.size()) != text) break;
  }
  const std::string_view text(reinterpret_cast<const char*>(got.data()), got.size());
  if (text == refusal) return Answer::refused;
  SessionIO::write(1, got.data(), got.size(), SessionIO::Target::terminal);
  return Answer::ended;
}

void followSizes(int session, const WindowSizePipe& sizes,
                 std::vector<std::uint8_t> (*sizeFrame)()) {
  std::vector<pollfd> sources{{session, POLLIN, 0}, {sizes.readEnd(), POLLIN, 0}};
  constexpr short readable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  std::uint8_t ignored[512];
  for (;;) {
    if (!SessionIO::wait(sources, -1)) continue;
    // The host sends nothing more on the connection; its end is the end of the attach.
    if ((sources[0].revents & readable) &&
        !SessionIO::read(session, ignored, sizeof ignored).hasData())
      return;
    if (sources[1].revents & readable) {
      sizes.drain();
      // A size frame is a few bytes on a connection that carries nothing else: it always fits.
      if (!SessionIO::write(session, sizeFrame())) return;
    }
  }
}

}  // namespace TerminalHandOver

}  // namespace pevra
