// TerminalModes::restoring: the bytes that put a fresh terminal into a record's modes.
#include <charconv>
#include <string_view>

#include "terminal_modes.h"

namespace pevra {

namespace {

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

}  // namespace pevra
