// What a replay leaves out of the remembered output (declared in terminal_modes.h).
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

#include "terminal_modes.h"

namespace pevra {

namespace {

constexpr std::uint8_t esc = 0x1B;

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

bool isControlQuestion(const VTTokenView& token) {
  const std::span<const std::uint8_t> raw = token.raw;
  if (raw.empty()) return false;
  const std::optional<std::uint8_t> marker = token.marker();
  switch (raw.back()) {
    case 'c':  // device attributes, every form
    case 'n':  // status and cursor-position reports
    case 't':  // window operations: reports, and moves and resizes that act outside the screen
      return true;
    case 'p':  // DECRQM mode requests, with or without a marker
      return token.intermediates().contains('$');
    case 'q':  // XTVERSION
      return marker == '>';
    case 'S':  // XTSMGRAPHICS
    case 'm':  // XTQMODKEYS (the unmarked and > forms set renditions and key modifiers)
      return marker == '?';
    case 'u':  // keyboard flags, and DECRQTSR terminal state
      return marker == '?' || token.intermediates().contains('$');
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

}  // namespace

bool TerminalModes::isQuestion(const VTTokenView& token) {
  switch (token.kind) {
    case VTToken::Kind::text:
      return false;
    case VTToken::Kind::escape:
      // DECID, the old form of the device-attributes request.
      return token.raw.size() == 2 && token.raw[0] == esc && token.raw[1] == 'Z';
    case VTToken::Kind::osc:
      return isCommandQuestion(token);
    case VTToken::Kind::csi:
      return isControlQuestion(token);
    case VTToken::Kind::string:
      break;
  }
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

bool TerminalModes::isSideEffect(const VTTokenView& token) {
  if (token.kind == VTToken::Kind::string) {
    // tmux's passthrough hands its content to the terminal outside unexamined: a clipboard write
    // or a question, as often as not.
    return token.raw.size() >= 2 && token.raw[1] == 'P' && startsWith(token.payload(), "tmux;");
  }
  if (token.kind != VTToken::Kind::osc) return false;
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

}  // namespace pevra
