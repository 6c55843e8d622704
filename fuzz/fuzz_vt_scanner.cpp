// The scanner gives the same tokens whatever the call boundaries (text aside, which each call
// delivers on its own), agrees token for token with a plain byte-by-byte reading of its rules,
// and never holds more than its limit. The first input byte picks the splits; when it is 0xFF a
// run of about 65536 copies of the middle byte is put in the middle, so that sequences that end
// right at the limit, or are given up past it, come up too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/reference_scanner.h"
#include "vt_scanner.h"

using namespace pevra;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<VTToken> joinText(const std::vector<VTToken>& tokens) {
  std::vector<VTToken> joined;
  for (const VTToken& token : tokens) {
    if (token.kind == VTToken::Kind::text && !joined.empty() &&
        joined.back().kind == VTToken::Kind::text) {
      joined.back().raw.insert(joined.back().raw.end(), token.raw.begin(), token.raw.end());
    } else {
      joined.push_back(token);
    }
  }
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::uint8_t> stream(data + 1, data + size);
  const bool inflate = control == 0xFF;
  if (inflate && !stream.empty()) {
    const std::size_t middle = stream.size() / 2;
    const std::size_t count = VTScanner::pendingLimit - 8 + stream[0] % 16;
    stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(middle), count, stream[middle]);
  }

  VTScanner whole;
  std::vector<VTToken> once;
  whole.feed(stream, [&once](const VTTokenView& token) { once.emplace_back(token); });
  check(whole.pendingSize() <= VTScanner::pendingLimit);

  VTScanner split;
  VTScanner sequencesOnly;
  ReferenceScanner reference;
  std::vector<VTToken> pieces;
  std::minstd_rand random(control);
  const std::size_t longest = inflate ? 20000 : (control & 0x10) != 0 ? 8 : 512;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t count = std::min<std::size_t>(1 + random() % longest, stream.size() - at);
    std::vector<VTToken> tokens;
    split.feed(stream.data() + at, count,
               [&tokens](const VTTokenView& token) { tokens.emplace_back(token); });
    check(tokens == reference.feed(stream.data() + at, count));
    std::vector<VTToken> sequences;
    sequencesOnly.feedSequences(stream.data() + at, count, [&sequences](const VTTokenView& token) {
      sequences.emplace_back(token);
    });
    pieces.insert(pieces.end(), tokens.begin(), tokens.end());
    std::erase_if(tokens, [](const VTToken& token) { return token.kind == VTToken::Kind::text; });
    check(sequences == tokens);
    check(split.pendingSize() <= VTScanner::pendingLimit);
    check(split.pendingSize() == reference.pendingSize());
    check(split.isBetweenSequences() == reference.isBetweenSequences());
    check(sequencesOnly.pendingSize() == split.pendingSize());
    at += count;
  }
  check(joinText(pieces) == joinText(once));
  check(split.isBetweenSequences() == whole.isBetweenSequences());
  return 0;
}
