#include "session_host.h"

#include "readiness.h"
#include "session_io.h"

namespace pevra {

SessionHost::SessionHost(SessionPaths sessionPaths, std::string programName,
                         std::vector<std::string> words, std::optional<std::string> starterPath,
                         Start start)
    : paths(std::move(sessionPaths)),
      program(std::move(programName)),
      arguments(std::move(words)),
      starter(std::move(starterPath)),
      readiness(Readiness::adopt(start.readiness)),
      awaitView(start.awaitView),
      buffer(SessionIO::readSize) {}

void SessionHost::dropClient() {
  // A handed terminal is released at once, so that its view belongs to whoever holds it next;
  // and before the connection closes, so that the shell that ran the client, which takes the
  // terminal back when the client ends, never shares it with the host.
  view.reset();
  client.reset();
  feed.clear();
  inbox.clear();
  sized = false;
  clientInputWaits = false;
}

}  // namespace pevra
