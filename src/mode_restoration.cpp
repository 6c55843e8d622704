#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string_view>

#include "terminal_modes.h"
#include "vt_scanner.h"

namespace pevra {

namespace {

constexpr std::uint8_t enq = 0x05;
constexpr std::uint8_t bel = 0x07;
constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t backslash = 0x5C;

// An operating-system command ends with BEL or ESC \, a control string with ESC \ alone; one that
// ends otherwise was cut off by the ESC that opened the next sequence.
bool isCutOff(const VTTokenView& token) {
  const std::span<const std::uint8_t> raw = token.raw;
  if (token.kind == VTToken::Kind::osc && !raw.empty() && raw.back() == bel) return false;
  return !(raw.size() >= 2 && raw[raw.size() - 2] == esc && raw.back() == backslash);
}

// Where the next `byte` stands in a buffer, for tokens asked about in the order they lie in it.
// The answer is searched for again only once a token begins past it, so each byte of the buffer
// is looked at once in all, by memchr, however many text tokens there are; and a text token that
// ends before it is known to be free of it without a look at its bytes.
class NextByte {
 public:
  NextByte(std::uint8_t byte, const std::uint8_t* last) : byte_(byte), last_(last) {}

  // Whether [from, to) holds the byte; `from` never goes back between calls, `to` ≤ last.
  bool within(const std::uint8_t* from, const std::uint8_t* to) {
    if (!searched_ || found_ < from) {
      const void* hit = std::memchr(from, byte_, static_cast<std::size_t>(last_ - from));
      found_ = hit != nullptr ? static_cast<const std::uint8_t*>(hit) : last_;
      searched_ = true;
    }
    return found_ < to;
  }

 private:
  std::uint8_t byte_;
  const std::uint8_t* last_;
  const std::uint8_t* found_ = nullptr;
  bool searched_ = false;
};

void put(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void putDecimal(std::vector<std::uint8_t>& out, std::int64_t value) {
  char digits[24];
  std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  put(out, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

void putSequence(std::vector<std::uint8_t>& out, std::string_view introducer, std::int64_t value,
                 std::string_view finalBytes) {
  put(out, introducer);
  putDecimal(out, value);
  put(out, finalBytes);
}

void putCommand(std::vector<std::uint8_t>& out, std::string_view introducer,
                std::span<const std::uint8_t> text) {
  put(out, introducer);
  put(out, text);
  put(out, "\x1b\\");
}

}  // namespace

std::vector<std::uint8_t> TerminalModes::restoring() const {
  Bytes out;
  for (std::int64_t flags : keyboardMain) putSequence(out, "\x1b[>", flags, "u");
  // The screen switch comes first so that the modes after it apply to the alternate screen, and
  // the keyboard flags of each screen are pushed while that screen is showing.
  for (std::int64_t mode : on.common(otherScreen)) putSequence(out, "\x1b[?", mode, "h");
  for (std::int64_t mode : on.without(otherScreen)) putSequence(out, "\x1b[?", mode, "h");
  for (std::int64_t flags : keyboardOther) putSequence(out, "\x1b[>", flags, "u");
  if (modifyOtherKeys) putSequence(out, "\x1b[>4;", *modifyOtherKeys, "m");
  if (keypadApplication) put(out, "\x1b=");
  if (cursorHidden) put(out, "\x1b[?25l");
  if (wrapOff) put(out, "\x1b[?7l");
  if (origin) put(out, "\x1b[?6h");
  if (reversed) put(out, "\x1b[?5h");
  if (inserting) put(out, "\x1b[4h");
  if (region) put(out, *region);
  if (characterSet) put(out, *characterSet);
  for (const Bytes& style : styles) put(out, style);
  // The window's labels last, each ended with ST as ECMA-48 has it.
  if (!title.empty()) putCommand(out, "\x1b]2;", title);
  if (!directory.empty()) putCommand(out, "\x1b]7;", directory);
  return out;
}

std::vector<std::uint8_t> TerminalModes::replayable(const Bytes& bytes) {
  Bytes out;
  replayable(bytes, out);
  return out;
}

void TerminalModes::replayable(std::span<const std::uint8_t> bytes, Bytes& into) {
  into.reserve(into.size() + bytes.size());
  replayable(bytes, [&into](std::span<const std::uint8_t> piece) {
    into.insert(into.end(), piece.begin(), piece.end());
  });
}

void TerminalModes::replayableInPieces(std::span<const std::uint8_t> bytes, Pieces take,
                                       std::size_t stretch) {
  stretch = std::max<std::size_t>(stretch, 1);
  static constexpr std::uint8_t stringEnd[] = {esc, backslash};
  const std::uint8_t* const first = bytes.data();
  const std::uint8_t* const last = first + bytes.size();
  NextByte nextEnquiry(enq, last);
  NextByte nextBell(bel, last);
  // The kept tokens mostly follow one another in `bytes`, so they are handed over in runs rather
  // than one by one. A token joins the run when its first byte is the byte after the run's last:
  // only then are the two adjacent in `bytes` with nothing left out between them. A token the
  // scanner gathered from two stretches lives in its own storage and can never be adjacent.
  const std::uint8_t* runStart = nullptr;
  const std::uint8_t* runEnd = nullptr;
  auto flush = [&] {
    if (runStart != runEnd) take({runStart, runEnd});
    runStart = runEnd = nullptr;
  };
  // Text with its ENQ and BEL bytes left out (isLeftOutOfText), a piece between each.
  auto takeText = [&](std::span<const std::uint8_t> text) {
    const std::uint8_t* at = text.data();
    const std::uint8_t* const stop = at + text.size();
    while (at != stop) {
      const std::uint8_t* until = std::find_if(at, stop, isLeftOutOfText);
      if (until != at) take({at, until});
      at = until == stop ? stop : until + 1;
    }
  };
  VTScanner scanner;
  auto keep = [&](const VTTokenView& token) {
    const std::uint8_t* const data = token.raw.data();
    const std::uint8_t* const end = data + token.raw.size();
    std::less<const std::uint8_t*> before;
    const bool inPlace = !before(data, first) && !before(last, end);
    if (token.kind == VTToken::Kind::text) {
      const bool clean = inPlace ? !nextEnquiry.within(data, end) && !nextBell.within(data, end)
                                 : std::none_of(data, end, isLeftOutOfText);
      if (!clean) {
        flush();
        takeText(token.raw);
        return;
      }
    } else if (!isReplayed(token)) {
      flush();
      return;
    } else if ((token.kind == VTToken::Kind::osc || token.kind == VTToken::Kind::string) &&
               isCutOff(token)) {
      // A command or string cut off by the ESC of the next sequence was ended by that ESC. The
      // replay may leave that sequence out (a question, or one the scanner dropped), and the
      // string would then run on into what follows — even into a query the terminal answers into
      // the program — so it is replayed with an end of its own.
      flush();
      take(token.raw);
      take(stringEnd);
      return;
    }
    if (data == runEnd) {
      runEnd = end;
      return;
    }
    flush();
    if (inPlace) {
      runStart = data;
      runEnd = end;
    } else {
      take(token.raw);
    }
  };
  for (const std::uint8_t* at = first; at != last;) {
    const std::size_t count = std::min<std::size_t>(stretch, static_cast<std::size_t>(last - at));
    scanner.feed(std::span<const std::uint8_t>(at, count), keep);
    at += count;
    flush();
  }
}

}  // namespace pevra
