#include "session_nesting.h"

#include <unistd.h>

#include "platform/platform.h"

namespace pevra {

namespace SessionNesting {

namespace {

// Far deeper than any real process tree; only a cycle in what the platform reports (which would
// be its fault) makes the walk end here.
constexpr int deepest = 4096;

}  // namespace

bool isAncestorPeer(int session) {
  const auto peer = platform::peerProcessId(session);
  // A peer in another process namespace is reported as 0: it cannot be an ancestor we can see.
  if (!peer || *peer <= 1) return false;
  pid_t process = ::getppid();
  for (int depth = 0; depth < deepest && process > 1; ++depth) {
    if (process == *peer) return true;
    const auto parent = platform::parentProcess(process);
    if (!parent) return false;
    process = *parent;
  }
  return false;
}

}  // namespace SessionNesting

}  // namespace pevra
