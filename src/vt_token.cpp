#include "vt_token.h"

#include <algorithm>

namespace pevra {

namespace {

bool isIntermediate(std::uint8_t byte) {
  return byte >= 0x20 && byte <= 0x2F;
}

}  // namespace

std::size_t VTParameters::size() const {
  if (area_.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(area_.begin(), area_.end(), ';'));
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

bool VTTokenView::operator==(const VTTokenView& other) const {
  return kind == other.kind &&
         std::equal(raw.begin(), raw.end(), other.raw.begin(), other.raw.end());
}

}  // namespace pevra
