// SessionNesting: whether a client is about to attach to the very session it runs in.
//
// A program inside a session (a shell typing `attach` for its own session, a script, an
// application's terminal view nested in itself) descends from that session's host. Attached, it
// would take the session's view away and then relay the session's own output back into it as
// input, without end. The attach client asks here, after connecting and before its hello, and
// refuses. Nothing is marked in the program's environment: the process tree alone tells.
#pragma once

namespace pevra {

namespace SessionNesting {

// True when the process at the other end of the connected socket `session` is this process's
// parent, grandparent or any further ancestor. False when the platform cannot tell.
bool isAncestorPeer(int session);

}  // namespace SessionNesting

}  // namespace pevra
