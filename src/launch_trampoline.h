// The `run` trampoline: what the host starts on a new pseudo-terminal. It makes descriptor 0 its
// controlling terminal, puts every signal at its default with nothing blocked (process_signals.h),
// and replaces itself with the program.
#pragma once

#include <string>
#include <vector>

namespace pevra {

// Never returns when the program starts. Otherwise writes "<program> could not be started
// (<reason>).\r\n" to standard error and gives exit status 127.
int launchTrampoline(const std::vector<std::string>& program);

}  // namespace pevra
