#include "process_signals.h"

#include <signal.h>

#include "platform/platform.h"

namespace pevra {

namespace ProcessSignals {

namespace {

void unblockEverything() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void resetForProgram() {
  // Dispositions first: a signal that was blocked and is pending then arrives at its default
  // action, as it would have in the program.
  platform::defaultEverySignal();
  unblockEverything();
}

void resetForHost() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    // The C library refuses the signals it keeps for itself; the host neither uses nor passes them
    // on (the program's start resets them), so they stay as they are.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      ::signal(signal, SIG_DFL);
  }
  unblockEverything();
}

void unblock(int signal) {
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, signal);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace ProcessSignals

}  // namespace pevra
