#include "session_memory.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pevra {

namespace {
constexpr std::uint8_t lineFeed = 0x0A;
}

SessionMemory::SessionMemory(std::int64_t limit) : limit_(limit) {}

void SessionMemory::append(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  // The modes change only with sequences, so the scanners need not hand over the text.
  nowScanner_.feedSequences(bytes, count, [this](const VTTokenView& token) { now_.note(token); });
  recent_.insert(recent_.end(), bytes, bytes + count);
  appended_ += count;
  if (recent_.size() > 2 * static_cast<std::uint64_t>(limit_)) trim();
  keepCheckpoint();
}

void SessionMemory::keepCheckpoint() {
  const std::uint64_t spacing = std::max<std::uint64_t>(static_cast<std::uint64_t>(limit_) / 4, 1);
  const std::uint64_t last = checkpoints_.empty() ? cut_ : checkpoints_.back().offset;
  if (limit_ == 0 || appended_ - last < spacing) return;
  // The slot is reused, and with it the storage its copies already hold.
  Checkpoint& checkpoint = checkpoints_.emplaceSlot();
  checkpoint.offset = appended_;
  checkpoint.modes = now_;
  checkpoint.scanner = nowScanner_;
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
  // Start from the last checkpoint at or before the cut, if one lies within `recent`.
  std::size_t from = 0;
  for (std::size_t index = checkpoints_.size(); index-- > 0;) {
    const Checkpoint& checkpoint = checkpoints_[index];
    if (checkpoint.offset < cut_) break;
    if (checkpoint.offset - cut_ <= cut) {
      from = static_cast<std::size_t>(checkpoint.offset - cut_);
      start_ = checkpoint.modes;
      startScanner_ = checkpoint.scanner;
      break;
    }
  }
  auto noteStart = [this](const VTTokenView& token) { start_.note(token); };
  startScanner_.feedSequences(recent_.data() + from, cut - from, noteStart);
  // A sequence that straddles the cut goes whole, and `start` takes in its effect.
  while (!startScanner_.isBetweenSequences() && cut < size) {
    startScanner_.feedSequences(recent_[cut], noteStart);
    ++cut;
  }
  recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(cut));
  cut_ += cut;
  while (!checkpoints_.empty() && checkpoints_.front().offset < cut_) checkpoints_.popFront();
}

std::vector<std::uint8_t> SessionMemory::showing() const {
  std::vector<std::uint8_t> shown = start_.restoring();
  TerminalModes::replayable(recent_, shown);
  const TerminalModes::Bytes retitle = titleAfterReplay();
  shown.insert(shown.end(), retitle.begin(), retitle.end());
  return shown;
}

TerminalModes::Bytes SessionMemory::titleAfterReplay() const {
  // The prefix sets `start`'s title; a title command in `recent` then sets its own.
  const TerminalModes::Bytes& shown =
      now_.titleWrites != start_.titleWrites ? now_.titleWritten : start_.title;
  if (shown == now_.title) return {};
  static constexpr std::string_view introducer = "\x1b]2;";
  static constexpr std::string_view terminator = "\x1b\\";
  TerminalModes::Bytes retitle(introducer.begin(), introducer.end());
  retitle.insert(retitle.end(), now_.title.begin(), now_.title.end());
  retitle.insert(retitle.end(), terminator.begin(), terminator.end());
  return retitle;
}

}  // namespace pevra
