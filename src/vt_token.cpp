/*
 * Reads a token's fields from its raw bytes on demand: counting and indexing a control sequence's
 * parameters, picking intermediate bytes out of a borrowed span, and splitting an operating-system
 * command's number from its text. Only list and bytes allocate.
 */
#include "vt_token.h"

#include <algorithm>

namespace pevra {

namespace {

bool isIntermediate(std::uint8_t byte) {
  return byte >= 0x20 && byte <= 0x2F;
}

}  // namespace

// Counts semicolons instead of walking the iterator: "1;;5" has two, so three entries, the empty
// middle one included.
std::size_t VTParameters::size() const {
  if (area_.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(area_.begin(), area_.end(), ';'));
}

// Walks from the first piece on each call; an index past the last entry leaves the loop and yields
// nothing.
VTParameters::Entry VTParameters::at(std::size_t index) const {
  for (Iterator it = begin(); it != end(); ++it, --index) {
    if (index == 0) return *it;
  }
  return std::nullopt;
}

std::vector<VTParameters::Entry> VTParameters::list() const {
  std::vector<Entry> entries;
  entries.reserve(size());
  for (Entry entry : *this) entries.push_back(entry);
  return entries;
}

bool VTIntermediates::contains(std::uint8_t byte) const {
  return isIntermediate(byte) &&
         std::find(candidates_.begin(), candidates_.end(), byte) != candidates_.end();
}

// Bytes outside 0x20-0x2F are skipped; a second match or any other intermediate returns false at
// once.
bool VTIntermediates::isOnly(std::uint8_t byte) const {
  std::size_t count = 0;
  for (std::uint8_t candidate : candidates_) {
    if (!isIntermediate(candidate)) continue;
    if (candidate != byte || ++count > 1) return false;
  }
  return count == 1;
}

std::vector<std::uint8_t> VTIntermediates::bytes() const {
  std::vector<std::uint8_t> found;
  std::copy_if(candidates_.begin(), candidates_.end(), std::back_inserter(found), isIntermediate);
  return found;
}

namespace {

// The length of the number that opens an operating-system command's payload, with its `;`; 0
// when there is none.
std::size_t commandLength(std::span<const std::uint8_t> payload) {
  std::size_t at = 0;
  while (at < payload.size() && payload[at] >= '0' && payload[at] <= '9') ++at;
  // More than six digits is no command. For example, "2;title" gives 2, "52" gives 2, and "2x"
  // gives 0.
  if (at == 0 || at > 6) return 0;
  if (at == payload.size()) return at;
  return payload[at] == ';' ? at + 1 : 0;
}

}  // namespace

std::optional<std::int64_t> VTTokenView::command() const {
  if (kind != VTToken::Kind::osc) return std::nullopt;
  const std::span<const std::uint8_t> text = payload();
  const std::size_t length = commandLength(text);
  if (length == 0) return std::nullopt;
  std::int64_t number = 0;
  // Stops before the counted `;`. When the digits end the payload, length is the digit count
  // alone.
  for (std::size_t at = 0; at < length && text[at] != ';'; ++at)
    number = number * 10 + (text[at] - '0');
  return number;
}

std::span<const std::uint8_t> VTTokenView::commandText() const {
  const std::span<const std::uint8_t> text = payload();
  return kind == VTToken::Kind::osc ? text.subspan(commandLength(text)) : text;
}

bool VTTokenView::operator==(const VTTokenView& other) const {
  // Compares kind and bytes, not addresses, so views of different buffers holding the same bytes
  // are equal.
  return kind == other.kind &&
         std::equal(raw.begin(), raw.end(), other.raw.begin(), other.raw.end());
}

}  // namespace pevra
