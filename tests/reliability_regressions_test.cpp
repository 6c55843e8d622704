// Faults that fuzzing and the soak found, each kept as the smallest case that shows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "session_memory.h"
#include "terminal_modes.h"
#include "vt_scanner.h"

namespace pevra {

namespace {

// The first client of a session whose program has written nothing yet is sent the replay of an
// empty memory. The replay filter passed the empty output's data pointer, which is null, to
// memchr; under the sanitizers that ended the host. Only the sanitizer build can see it fail.
TEST(ReliabilityRegressions, TheReplayOfAnEmptyMemoryIsEmpty) {
  const SessionMemory fresh(524288);
  EXPECT_TRUE(fresh.showing().empty());
  EXPECT_TRUE(TerminalModes::replayable(std::vector<std::uint8_t>{}).empty());

  // A limit of 0 cuts everything as it arrives, so the memory is empty again after output.
  SessionMemory forgetting(0);
  const std::vector<std::uint8_t> line{'s', 'e', 'e', 'n', '\n'};
  forgetting.append(line);
  EXPECT_TRUE(forgetting.showing().empty());
}

// An operating-system command cut off by the ESC of a control sequence that CAN then cancels:
// once the cancelled sequence was left out of the replay, the command ran on into the '?' and the
// BEL after it and became a colour query, which the attaching terminal would have answered into
// the program's input. Found by the long fuzzing run (the input, minimised, with limit 32).
TEST(ReliabilityRegressions, ALeftOutSequenceDoesNotTurnTheReplayIntoAQuery) {
  SessionMemory memory(32);
  memory.append(std::vector<std::uint8_t>{0x1b, ']', 0x1b, '[', 0x18, '?', 0x07});
  const std::vector<std::uint8_t> shown = memory.showing();
  VTScanner scanner;
  scanner.feed(shown.data(), shown.size(), [](const VTTokenView& token) {
    EXPECT_FALSE(TerminalModes::isQuestion(token))
        << std::string(token.raw.begin(), token.raw.end());
  });
}

}  // namespace

}  // namespace pevra
