#include "vt_token.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint8_t semicolon = 0x3B;
constexpr std::uint8_t colon = 0x3A;

bool isIntermediate(std::uint8_t byte) {
  return byte >= 0x20 && byte <= 0x2F;
}
bool isMarker(std::uint8_t byte) {
  return byte >= 0x3C && byte <= 0x3F;
}
bool isParameterByte(std::uint8_t byte) {
  return byte >= 0x30 && byte <= 0x3B;
}

const std::uint8_t* pieceEnd(const std::uint8_t* at, const std::uint8_t* stop) {
  const void* found = std::memchr(at, semicolon, static_cast<std::size_t>(stop - at));
  return found ? static_cast<const std::uint8_t*>(found) : stop;
}

}  // namespace

VTParameters::Entry VTParameters::Iterator::operator*() const {
  const std::uint8_t* end = pieceEnd(at_, stop_);
  if (at_ == end || *at_ == colon) return std::nullopt;
  std::int64_t value = 0;
  for (const std::uint8_t* p = at_; p != end && *p != colon; ++p) {
    // The area holds only 0x30-0x3B, and colons end the loop, so every byte here is a digit.
    value = std::min<std::int64_t>(value * 10 + (*p - '0'), cap);
  }
  return value;
}

VTParameters::Iterator& VTParameters::Iterator::operator++() {
  const std::uint8_t* end = pieceEnd(at_, stop_);
  at_ = end == stop_ ? nullptr : end + 1;
  return *this;
}

VTParameters::Iterator VTParameters::begin() const {
  if (area_.empty()) return end();
  return Iterator(area_.data(), area_.data() + area_.size());
}

std::size_t VTParameters::size() const {
  if (area_.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(area_.begin(), area_.end(), semicolon));
}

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

bool VTIntermediates::empty() const {
  return std::none_of(candidates_.begin(), candidates_.end(), isIntermediate);
}

bool VTIntermediates::contains(std::uint8_t byte) const {
  return isIntermediate(byte) &&
         std::find(candidates_.begin(), candidates_.end(), byte) != candidates_.end();
}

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

std::optional<std::uint8_t> VTTokenView::final() const {
  if ((kind != VTToken::Kind::csi && kind != VTToken::Kind::escape) || raw.empty()) {
    return std::nullopt;
  }
  return raw.back();
}

std::optional<std::uint8_t> VTTokenView::marker() const {
  if (kind != VTToken::Kind::csi || raw.size() < 3 || !isMarker(raw[2])) return std::nullopt;
  return raw[2];
}

VTParameters VTTokenView::parameters() const {
  if (kind != VTToken::Kind::csi || raw.size() < 3) return VTParameters();
  std::size_t start = isMarker(raw[2]) ? 3 : 2;
  std::size_t stop = start;
  while (stop < raw.size() && isParameterByte(raw[stop])) ++stop;
  return VTParameters(raw.subspan(start, stop - start));
}

VTIntermediates VTTokenView::intermediates() const {
  if ((kind != VTToken::Kind::csi && kind != VTToken::Kind::escape) || raw.size() < 2) {
    return VTIntermediates();
  }
  return VTIntermediates(raw.first(raw.size() - 1));
}

bool VTTokenView::operator==(const VTTokenView& other) const {
  return kind == other.kind &&
         std::equal(raw.begin(), raw.end(), other.raw.begin(), other.raw.end());
}
