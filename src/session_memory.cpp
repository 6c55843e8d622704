#include "session_memory.h"

#include <cstring>

namespace {
constexpr std::uint8_t lineFeed = 0x0A;
}

SessionMemory::SessionMemory(std::int64_t limit) : limit_(limit) {}

void SessionMemory::append(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  nowScanner_.feed(bytes, count, [this](const VTTokenView& token) { now_.note(token); });
  recent_.insert(recent_.end(), bytes, bytes + count);
  if (recent_.size() > 2 * static_cast<std::uint64_t>(limit_)) trim();
}

void SessionMemory::trim() {
  const std::size_t size = recent_.size();
  const std::size_t keep = static_cast<std::size_t>(limit_);
  std::size_t cut = size - keep;
  // Cut at the start of the first line that begins within the last `limit` bytes, so that the
  // replay does not open in the middle of a line.
  if (keep > 0) {
    const void* lineEnd = std::memchr(recent_.data() + cut, lineFeed, keep);
    if (lineEnd != nullptr) {
      cut =
          static_cast<std::size_t>(static_cast<const std::uint8_t*>(lineEnd) - recent_.data()) + 1;
    }
  }
  auto noteStart = [this](const VTTokenView& token) { start_.note(token); };
  startScanner_.feed(recent_.data(), cut, noteStart);
  // A sequence that straddles the cut goes whole, and `start` takes in its effect.
  while (!startScanner_.isBetweenSequences() && cut < size) {
    startScanner_.feed(recent_[cut], noteStart);
    ++cut;
  }
  recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(cut));
}

std::vector<std::uint8_t> SessionMemory::showing() const {
  std::vector<std::uint8_t> shown = start_.restoring();
  TerminalModes::replayable(recent_, shown);
  return shown;
}
