// HostStart: starting a session's host in the background and learning, as soon as the host
// knows, whether it listens or why it does not.
//
// The attach client uses it when nobody answers on the session's socket; an application's command
// that starts a session without a view uses it to return once the session can be reached. The
// host runs detached (a session of its own, /dev/null on 0, 1 and 2, nothing else of the caller)
// and reports through the readiness channel of readiness.h. A host that says nothing (one of an
// older version) is still found by trying its socket every 30 ms, for at most 100 tries.
// Blocks the calling thread for at most those 3 seconds; keeps no state; prints nothing.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pevra-session/session_paths.h"

namespace pevra {

namespace HostStart {

// The host option that starts the program at once instead of waiting for the first view.
inline constexpr std::string_view atOnceOption = "--no-wait";

struct Outcome {
  // The host process could be spawned at all.
  bool spawned = false;
  // Its process id. The caller is its parent: a caller that outlives the host collects it (or
  // lets SIGCHLD be ignored), or an ended host stays a zombie until the caller ends.
  pid_t host = 0;
  // A host answers on the session's socket: the one started here, or one that another caller
  // started at the same moment and that this host found already running.
  bool listening = false;
  // Why not, when not listening: the spawn's error, the host's own set-up failure (the texts of
  // SessionHost::Failure), or a note that the host said nothing in time.
  std::string failure;
};

// Starts `executable host --socket … --note … --program <program> -- <arguments>` and waits for
// its report. With `forClient` the host starts its program when the first view has been admitted
// (at that view's size) or after about a second without one; without it, the program starts at
// once, before the host reports that it listens.
Outcome start(const SessionPaths& paths, const std::string& program,
              const std::vector<std::string>& arguments, const std::string& executable,
              bool forClient);

}  // namespace HostStart

}  // namespace pevra
