// The replay filter: what a replay leaves out of the remembered output, and the pass that leaves
// it out (declared in terminal_modes.h).
//
// A replay re-sends what the program wrote to a terminal that did not see it the first time. Two
// kinds of sequence must not reach that terminal again:
//
// - questions, which the terminal would answer into the program as if it had asked once more
//   (device attributes, cursor and mode reports, colour and capability queries);
// - side effects, which act outside the screen and would act again on every attach: a clipboard
//   written with an old copy, a desktop notification fired again, a sequence passed through to an
//   outer terminal unexamined.
//
// Both are told by the form of the sequence (ECMA-48, xterm's control sequences), never by a `?`
// somewhere in free text: a title or a link that holds one is replayed. Everything else,
// including every setting that shapes the screen, is replayed as written.
#include <algorithm>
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

// Where the next byte that text loses (ENQ or BEL) stands in a buffer, for tokens asked about in
// the order they lie in it. Each byte is searched for again only once a token begins past where
// it was last found, so each byte of the buffer is looked at at most once for each, by memchr,
// however many text tokens there are; and a text token that ends before both is known to be
// clean by one comparison, without a look at its bytes.
class NextLeftOut {
 public:
  NextLeftOut(const std::uint8_t* first, const std::uint8_t* last)
      : last_(last), enquiry_(first), bell_(first), next_(first) {}

  // Whether [from, to) holds ENQ or BEL; `from` never goes back between calls, `to` <= last.
  bool within(const std::uint8_t* from, const std::uint8_t* to) {
    if (next_ < from || !searched_) {
      if (enquiry_ < from || !searched_) enquiry_ = find(enq, from);
      if (bell_ < from || !searched_) bell_ = find(bel, from);
      next_ = std::min(enquiry_, bell_);
      searched_ = true;
    }
    return next_ < to;
  }

 private:
  const std::uint8_t* find(std::uint8_t byte, const std::uint8_t* from) const {
    const void* hit = std::memchr(from, byte, static_cast<std::size_t>(last_ - from));
    return hit != nullptr ? static_cast<const std::uint8_t*>(hit) : last_;
  }

  const std::uint8_t* last_;
  const std::uint8_t* enquiry_;
  const std::uint8_t* bell_;
  const std::uint8_t* next_;
  bool searched_ = false;
};

// An operating-system command asks when one of its `;`-separated fields is exactly `?`:
// OSC 4 ; n ; ? , OSC 10 ; ? , OSC 52 ; c ; ? . A title (OSC 0, 1, 2) is free text, where `?` is
// a character like any other.
bool isCommandQuestion(const VTTokenView& token) {
  const std::optional<std::int64_t> number = token.command();
  if (!number || *number <= 2) return false;
  const std::span<const std::uint8_t> text = token.payload();
  auto field = text.begin();
  while (true) {
    const auto end = std::find(field, text.end(), ';');
    if (end - field == 1 && *field == '?') return true;
    if (end == text.end()) return false;
    field = end + 1;
  }
}

// The intermediate and final bytes of a device control string, after its parameters:
// ESC P 1 $ q ... gives "$q".
struct ControlStringForm {
  std::span<const std::uint8_t> intermediates;
  std::optional<std::uint8_t> finalByte;
};

ControlStringForm controlStringForm(std::span<const std::uint8_t> payload) {
  std::size_t at = 0;
  while (at < payload.size() && payload[at] >= 0x30 && payload[at] <= 0x3F) ++at;
  const std::size_t intermediates = at;
  while (at < payload.size() && payload[at] >= 0x20 && payload[at] <= 0x2F) ++at;
  ControlStringForm form{payload.subspan(intermediates, at - intermediates), std::nullopt};
  if (at < payload.size() && payload[at] >= 0x40 && payload[at] <= 0x7E)
    form.finalByte = payload[at];
  return form;
}

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A control sequence asks by its final byte, with its private marker (the byte right after ESC [)
// or its intermediates. Renditions (final m) come first: they are most of what programs write.
bool isControlQuestion(const VTTokenView& token) {
  const std::span<const std::uint8_t> raw = token.raw;
  if (raw.empty()) return false;
  const auto marked = [raw](std::uint8_t marker) { return raw.size() >= 3 && raw[2] == marker; };
  switch (raw.back()) {
    case 'm':  // XTQMODKEYS (the unmarked and > forms set renditions and key modifiers)
    case 'S':  // XTSMGRAPHICS
      return marked('?');
    case 'c':  // device attributes, every form
    case 'n':  // status and cursor-position reports
    case 't':  // window operations: reports, and moves and resizes that act outside the screen
      return true;
    case 'p':  // DECRQM mode requests, with or without a marker
      return token.intermediates().contains('$');
    case 'q':  // XTVERSION
      return marked('>');
    case 'u':  // keyboard flags, and DECRQTSR terminal state
      return marked('?') || token.intermediates().contains('$');
    case 'x':  // DECREQTPARM (with an intermediate it is DECSACE, a setting)
      return token.intermediates().empty();
    case 'w':  // DECRQPSR presentation state
      return token.intermediates().contains('$');
    case 'y':  // DECRQCRA checksum of a rectangle
      return token.intermediates().contains('*');
    case '|':  // DECRQLP locator position, XTREPORTSGR
      return token.intermediates().contains('\'') || token.intermediates().contains('#');
    case 'R':  // XTREPORTCOLORS
      return token.intermediates().contains('#');
    default:
      return false;
  }
}

// DECID, the old form of the device-attributes request.
bool isIdentityQuestion(const VTTokenView& token) {
  return token.raw.size() == 2 && token.raw[0] == esc && token.raw[1] == 'Z';
}

bool isStringQuestion(const VTTokenView& token) {
  if (token.raw.size() < 2 || token.raw[1] != 'P') {
    // APC carries kitty's graphics commands, which the terminal acknowledges into the program;
    // SOS and PM have no use a replay needs. None of them is replayed.
    return true;
  }
  // XTGETTCAP (DCS + q), DECRQSS (DCS $ q) and their kind: a final q after intermediates. A
  // sixel image is a DCS with final q and no intermediates, and is replayed.
  const ControlStringForm form = controlStringForm(token.payload());
  return form.finalByte == 'q' && !form.intermediates.empty();
}

// tmux's passthrough hands its content to the terminal outside unexamined: a clipboard write or
// a question, as often as not.
bool isStringSideEffect(const VTTokenView& token) {
  return token.raw.size() >= 2 && token.raw[1] == 'P' && startsWith(token.payload(), "tmux;");
}

bool isCommandSideEffect(const VTTokenView& token) {
  switch (token.command().value_or(-1)) {
    case 9:     // desktop notification (iTerm2), progress (ConEmu)
    case 52:    // clipboard write: every attach would put an old copy over the user's own
    case 99:    // desktop notification (kitty)
    case 777:   // desktop notification (rxvt-unicode, foot, ghostty)
    case 5522:  // clipboard (kitty)
      return true;
    default:
      return false;
  }
}

// Whether a replay leaves the sequence `token` out, a question or a side effect: one look at its
// kind, in the same unit as the filter's loop so that the common case costs a switch.
bool leftOut(const VTTokenView& token) {
  switch (token.kind) {
    case VTToken::Kind::csi:
      return isControlQuestion(token);
    case VTToken::Kind::text:
      return false;
    case VTToken::Kind::escape:
      return isIdentityQuestion(token);
    case VTToken::Kind::osc:
      return isCommandQuestion(token) || isCommandSideEffect(token);
    case VTToken::Kind::string:
      return isStringQuestion(token) || isStringSideEffect(token);
  }
  return false;
}

}  // namespace

bool TerminalModes::isQuestion(const VTTokenView& token) {
  switch (token.kind) {
    case VTToken::Kind::csi:
      return isControlQuestion(token);
    case VTToken::Kind::text:
      return false;
    case VTToken::Kind::escape:
      return isIdentityQuestion(token);
    case VTToken::Kind::osc:
      return isCommandQuestion(token);
    case VTToken::Kind::string:
      return isStringQuestion(token);
  }
  return false;
}

bool TerminalModes::isSideEffect(const VTTokenView& token) {
  switch (token.kind) {
    case VTToken::Kind::osc:
      return isCommandSideEffect(token);
    case VTToken::Kind::string:
      return isStringSideEffect(token);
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
  NextLeftOut nextLeftOut(first, last);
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
      const bool clean =
          inPlace ? !nextLeftOut.within(data, end) : std::none_of(data, end, isLeftOutOfText);
      if (!clean) {
        flush();
        takeText(token.raw);
        return;
      }
    } else if (leftOut(token)) {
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
