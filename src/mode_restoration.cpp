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

// An operating-system command ends with BEL or ESC \; one that ends otherwise was cut off by the
// ESC that opened the next sequence.
bool isCutOff(std::span<const std::uint8_t> raw) {
  if (raw.empty()) return false;
  if (raw.back() == bel) return false;
  return !(raw.size() >= 2 && raw[raw.size() - 2] == esc && raw.back() == backslash);
}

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
  return out;
}

bool TerminalModes::isQuestion(const VTTokenView& token) {
  switch (token.kind) {
    case VTToken::Kind::text:
    case VTToken::Kind::escape:
      return false;
    case VTToken::Kind::string:
      return true;
    case VTToken::Kind::osc:
      return std::memchr(token.raw.data(), '?', token.raw.size()) != nullptr;
    case VTToken::Kind::csi:
      break;
  }
  if (token.raw.empty()) return false;
  std::span<const std::uint8_t> raw = token.raw;
  switch (raw.back()) {
    case 'c':  // device attributes, every form
    case 'n':  // status and cursor-position reports
    case 't':  // window operations, reports among them
      return true;
    case 'p':  // mode requests, with or without a marker
      return token.intermediates().contains('$');
    case 'q':  // terminal version
      return raw.size() >= 3 && raw[2] == '>';
    case 'S':  // graphics attributes
    case 'u':  // keyboard flags
      return raw.size() >= 3 && raw[2] == '?';
    default:
      return false;
  }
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
  // An empty span may have no data at all, and memchr must never be given a null pointer.
  const bool anyEnquiry = !bytes.empty() && std::memchr(first, enq, bytes.size()) != nullptr;
  // The tokens that are kept mostly follow one another in `bytes`, so they are handed over in
  // runs rather than one by one.
  const std::uint8_t* runStart = nullptr;
  const std::uint8_t* runEnd = nullptr;
  auto flush = [&] {
    if (runStart != runEnd) take({runStart, runEnd});
    runStart = runEnd = nullptr;
  };
  // Text with its ENQ bytes left out: an ENQ replayed to a terminal would make it send its
  // answerback to the program again.
  auto takeText = [&](std::span<const std::uint8_t> text) {
    const std::uint8_t* at = text.data();
    const std::uint8_t* const stop = at + text.size();
    while (at != stop) {
      const void* found = std::memchr(at, enq, static_cast<std::size_t>(stop - at));
      const std::uint8_t* until = found ? static_cast<const std::uint8_t*>(found) : stop;
      if (until != at) take({at, until});
      at = found ? until + 1 : stop;
    }
  };
  VTScanner scanner;
  auto keep = [&](const VTTokenView& token) {
    const bool isText = token.kind == VTToken::Kind::text;
    if (isText ? anyEnquiry : isQuestion(token)) {
      flush();
      if (isText) takeText(token.raw);
      return;
    }
    // An operating-system command cut off by the ESC of the next sequence was ended by that ESC.
    // The replay may leave that sequence out (a question, or one the scanner dropped), and the
    // command would then run on into what follows — even into a query the terminal answers into
    // the program — so it is replayed with an end of its own.
    if (token.kind == VTToken::Kind::osc && isCutOff(token.raw)) {
      flush();
      take(token.raw);
      take(stringEnd);
      return;
    }
    const std::uint8_t* data = token.raw.data();
    if (data == runEnd) {
      runEnd += token.raw.size();
      return;
    }
    flush();
    std::less<const std::uint8_t*> before;
    if (!before(data, first) && !before(last, data + token.raw.size())) {
      runStart = data;
      runEnd = data + token.raw.size();
    } else {
      // A sequence that spans two stretches was gathered by the scanner, not read in place.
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
