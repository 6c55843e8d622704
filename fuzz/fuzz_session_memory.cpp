// Appended in chunks of any size with any limit, the memory never holds more than twice its
// limit, keeps exactly the last bytes appended, never replays a question, a side effect or an
// ENQ or BEL byte of text, and makes the same replay whether it filters the memory in one stretch
// or in many. The first two input bytes pick the limit and the chunk sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "session_memory.h"

using namespace pevra;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t limit = data[0] % 64;
  std::minstd_rand random(data[1]);
  data += 2;
  size -= 2;

  SessionMemory memory(limit);
  for (std::size_t at = 0; at < size;) {
    const std::size_t count = std::min<std::size_t>(1 + random() % 200, size - at);
    memory.append(data + at, count);
    at += count;
    const std::vector<std::uint8_t>& recent = memory.recent();
    check(recent.size() <= static_cast<std::size_t>(2 * limit));
    check(std::equal(recent.begin(), recent.end(), data + at - recent.size()));
  }

  const std::vector<std::uint8_t> shown = memory.showing();
  // Filtered a few bytes at a time, so that sequences of every kind lie across the borders of the
  // stretches, the replay comes out the same.
  std::vector<std::uint8_t> pieces = memory.start().restoring();
  TerminalModes::replayable(
      memory.recent(),
      [&pieces](std::span<const std::uint8_t> piece) {
        pieces.insert(pieces.end(), piece.begin(), piece.end());
      },
      1 + random() % 16);
  // showing() may end with the program's title, when the replayed output would leave a stale one
  // (session_memory.h); the filtered stretches are all that comes before it.
  check(pieces.size() <= shown.size() && std::equal(pieces.begin(), pieces.end(), shown.begin()));
  static constexpr std::uint8_t retitle[] = {0x1b, ']', '2', ';'};
  const std::size_t rest = shown.size() - pieces.size();
  check(rest == 0 || (rest >= sizeof retitle + 2 &&
                      std::equal(retitle, retitle + sizeof retitle,
                                 shown.begin() + static_cast<std::ptrdiff_t>(pieces.size())) &&
                      shown[shown.size() - 2] == 0x1b && shown.back() == '\\'));
  // Handed over in pieces as it is made, the replay is the same bytes.
  std::vector<std::uint8_t> handed;
  memory.show([&handed](std::span<const std::uint8_t> piece) {
    handed.insert(handed.end(), piece.begin(), piece.end());
  });
  check(handed == shown);
  // Read back, the replay holds nothing that a replay leaves out: no question, no side effect,
  // no ENQ or BEL in its text.
  VTScanner scanner;
  scanner.feed(shown, [](const VTTokenView& token) {
    if (token.kind == VTToken::Kind::text) {
      for (std::uint8_t byte : token.raw) check(!TerminalModes::isLeftOutOfText(byte));
    } else {
      check(TerminalModes::isReplayed(token));
    }
  });
  return 0;
}
