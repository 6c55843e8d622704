#include "readiness.h"

#include <sys/stat.h>

#include <string>

#include "platform/platform.h"
#include "session_io.h"

namespace pevra {

namespace Readiness {

namespace {

constexpr std::string_view listening = "listening\n";
constexpr std::string_view failed = "failed ";

// A failure message is a line of a few dozen bytes; the cut keeps the report one atomic write.
constexpr std::size_t longestMessage = 480;

void report(Descriptor& channel, const std::string& text) {
  if (!channel) return;
  // A starter that has gone only fails this write: socket writes never raise SIGPIPE, and the
  // host ignores it for pipes.
  SessionIO::writeNow(channel.get(), reinterpret_cast<const std::uint8_t*>(text.data()),
                      text.size());
  channel.reset();
}

}  // namespace

Descriptor adopt(int fd) {
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0) return Descriptor();
  if (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode)) return Descriptor();
  platform::setCloseOnExec(fd);
  platform::setNonBlocking(fd);
  return Descriptor(fd);
}

void reportListening(Descriptor& channel) {
  report(channel, std::string(listening));
}

void reportFailure(Descriptor& channel, std::string_view message) {
  std::string text(failed);
  text += message.substr(0, longestMessage);
  text += '\n';
  report(channel, text);
}

Report decode(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes == listening) return {Report::Kind::listening, {}};
  if (bytes.substr(0, failed.size()) == failed) {
    std::string_view message = bytes.substr(failed.size());
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    return {Report::Kind::failed, std::string(message)};
  }
  // Anything else did not come from a host of this kind; it is as good as no report.
  return {Report::Kind::failed, {}};
}

}  // namespace Readiness

}  // namespace pevra
