// ProcessSignals: the signal state each role of the executable puts itself in at start.
//
// Every role inherits its signal mask and its ignored signals from whoever started it, and in the
// end from the application that ran `attach`: an application may block SIGINT or SIGTERM, ignore
// SIGCHLD or SIGUSR1, and its C library may leave signals of its own ignored (glibc's posix_spawn
// leaves its two internal real-time signals ignored in every child). Blocked and ignored signals
// survive exec, so without these resets they would reach the session's program. Each function
// changes only the calling process (for the mask, the calling thread) and reports nothing.
#pragma once

namespace pevra {

namespace ProcessSignals {

// For the program, just before the trampoline replaces itself with it: every signal at its default
// disposition and nothing blocked, as a terminal emulator starts a shell.
void resetForProgram();

// For the host, before it sets up the dispositions it wants: every signal it inherited ignored is
// back at its default, and nothing is blocked. Above all SIGCHLD: ignored, it makes the kernel
// discard the program's status, which the host exists to report. Handlers that a runtime installed
// in this process (a sanitizer's) stay; exec never passes handlers on, only ignored signals.
void resetForHost();

// Unblocks `signal` for the calling thread, for a process that handles it.
void unblock(int signal);

}  // namespace ProcessSignals

}  // namespace pevra
