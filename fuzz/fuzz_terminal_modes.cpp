// Whatever tokens a program's output holds, a mode record stays within its stated forms, and the
// bytes `restoring()` makes put a fresh record into the same modes, title and directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "terminal_modes.h"
#include "vt_scanner.h"

using namespace pevra;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The tokens `bytes` holds when scanned alone, and whether the scanner ends between sequences.
std::vector<VTToken> tokensOf(std::span<const std::uint8_t> bytes, bool& finished) {
  std::vector<VTToken> tokens;
  VTScanner scanner;
  scanner.feed(bytes, [&tokens](const VTTokenView& token) { tokens.emplace_back(token); });
  finished = scanner.isBetweenSequences();
  return tokens;
}

// `bytes` is exactly one control sequence with final byte `finalByte`.
bool isOneSequence(const std::vector<std::uint8_t>& bytes, std::uint8_t finalByte) {
  bool finished = false;
  std::vector<VTToken> tokens = tokensOf(bytes, finished);
  return finished && tokens.size() == 1 && tokens[0].kind == VTToken::Kind::csi &&
         tokens[0].raw == bytes && bytes.back() == finalByte && !tokens[0].marker() &&
         tokens[0].intermediates().empty();
}

// The bounds, after every token.
void checkBounds(const TerminalModes& modes) {
  for (std::int64_t mode : modes.on) check(TerminalModes::kept.contains(mode));
  check(modes.on.size() <= TerminalModes::kept.size());
  check(modes.keyboardMain.size() <= 16 && modes.keyboardOther.size() <= 16);
  check(modes.styles.size() <= 24);
  check(modes.title.size() <= TerminalModes::labelLimit);
  check(modes.directory.size() <= TerminalModes::labelLimit);
  check(modes.savedTitles.size() <= TerminalModes::titleDepth);
}

// The forms of the stored sequences, at the end.
void checkForms(const TerminalModes& modes) {
  for (const std::vector<std::uint8_t>& style : modes.styles) check(isOneSequence(style, 'm'));
  if (modes.region) {
    check(isOneSequence(*modes.region, 'r'));
    bool named = false;
    for (const auto& entry : VTToken(VTToken::Kind::csi, *modes.region).parameters()) {
      named = named || entry.has_value();
    }
    check(named);
  }
  if (modes.characterSet) {
    const std::vector<std::uint8_t>& designation = *modes.characterSet;
    check(designation.size() == 3 && designation[0] == 0x1B && designation[1] == '(' &&
          designation[2] != 'B');
  }
  if (modes.modifyOtherKeys) check(*modes.modifyOtherKeys > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TerminalModes modes;
  VTScanner scanner;
  scanner.feed(data, size, [&modes](const VTTokenView& token) {
    modes.note(token);
    checkBounds(modes);
  });
  checkForms(modes);

  // Two records do not come back, by design: pushes for the alternate screen's stack go to the
  // main one when no screen mode is on, and flags combined by ESC [ = ... u can exceed the
  // largest parameter a sequence can carry.
  bool readable = true;
  for (std::int64_t flags : modes.keyboardMain) readable = readable && flags <= 1000000;
  for (std::int64_t flags : modes.keyboardOther) readable = readable && flags <= 1000000;
  if (readable && (modes.keyboardOther.empty() || modes.onOtherScreen())) {
    TerminalModes restored;
    VTScanner again;
    again.feed(modes.restoring(), [&restored](const VTTokenView& token) { restored.note(token); });
    check(again.isBetweenSequences());
    // The title comes back; the saved titles and the count of titles written are history that a
    // restore does not repeat.
    check(restored.title == modes.title && restored.directory == modes.directory);
    restored.savedTitles = modes.savedTitles;
    restored.titleWritten = modes.titleWritten;
    restored.titleWrites = modes.titleWrites;
    check(restored == modes);
  }
  return 0;
}
