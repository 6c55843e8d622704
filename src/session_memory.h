// SessionMemory: what a terminal that attaches to a running session is shown of it.
//
// It keeps the program's most recent output, `recent`, with the modes in force at its first byte
// (`start`) and after the last byte the program wrote (`now`). The host owns one and appends
// every chunk it reads from the pseudo-terminal, then sends `showing()` to each admitted client.
// `recent` grows to twice `limit` and is then cut back to at most `limit` bytes, at the start of
// a line where one begins close enough and never inside an escape sequence, so a trim happens
// only once per `limit` bytes.
//
// `start` must be the modes after every cut byte. Rather than scan all the cut bytes a second
// time, the memory keeps a few checkpoints of `now` (with its scanner) taken every quarter of
// `limit` as output arrives; a trim starts from the last checkpoint before the cut and scans only
// the bytes after it. A scanner's state and the modes it leads to do not depend on how the bytes
// were split into calls, so the result is the same as scanning every cut byte. One thread at a
// time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bounded_list.h"
#include "terminal_modes.h"
#include "vt_scanner.h"

namespace pevra {

class SessionMemory {
 public:
  // `limit` must be 0 or more.
  explicit SessionMemory(std::int64_t limit);

  // Takes the next chunk of the program's output, in the order it was written.
  void append(const std::uint8_t* bytes, std::size_t count);
  void append(const std::vector<std::uint8_t>& bytes) { append(bytes.data(), bytes.size()); }

  // The replay for an attaching terminal: the modes (and window labels) at the start of `recent`,
  // then `recent` less its questions, side effects, ENQ and BEL bytes and an unfinished sequence
  // at its end (replay_filter.cpp), then, only when that would leave the view with a stale title,
  // the program's title.
  std::vector<std::uint8_t> showing() const;

  // The same replay handed to `take` a piece at a time as it is made, for a sender that wants
  // the first bytes on their way before the last are filtered. A piece is valid only during the
  // call.
  template <class Callback>
  void show(Callback&& take) const {
    const TerminalModes::Bytes prefix = start_.restoring();
    if (!prefix.empty()) take(std::span<const std::uint8_t>(prefix));
    TerminalModes::replayable(recent_, take);
    const TerminalModes::Bytes retitle = titleAfterReplay();
    if (!retitle.empty()) take(std::span<const std::uint8_t>(retitle));
  }

  // The most bytes a trim leaves in `recent`.
  std::int64_t limit() const { return limit_; }
  // The remembered output, oldest byte first.
  const std::vector<std::uint8_t>& recent() const { return recent_; }
  // The modes after every byte cut from the front of `recent`.
  const TerminalModes& start() const { return start_; }
  // The modes after every byte appended.
  const TerminalModes& now() const { return now_; }

  // Positions in the whole output, for a reader that follows it: how many bytes were ever
  // appended; where `recent` begins; and where the sequence still unfinished at the end begins
  // (the end itself when there is none). The replay leaves that sequence out, so a reader that
  // goes on from `unfinishedFrom()` receives it whole.
  std::uint64_t appended() const { return appended_; }
  std::uint64_t recentFrom() const { return cut_; }
  std::uint64_t unfinishedFrom() const {
    const std::uint64_t held = nowScanner_.isBetweenSequences() ? 0 : nowScanner_.pendingSize();
    return std::max(cut_, appended_ - std::min<std::uint64_t>(held, appended_));
  }

 private:
  // The modes and scanner state after the first `offset` bytes ever appended.
  struct Checkpoint {
    std::uint64_t offset = 0;
    TerminalModes modes;
    VTScanner scanner;
  };
  // Enough checkpoints, a quarter of `limit` apart, to reach back past any cut.
  static constexpr std::size_t checkpointCount = 8;

  // The program's title again when the replay would leave the view with another one: a title
  // that a window operation (left out of every replay) restored after the last one written in
  // `recent`, as vim does when it ends. Empty when the replay leaves the right title.
  TerminalModes::Bytes titleAfterReplay() const;

  void trim();
  void keepCheckpoint();

  std::int64_t limit_;
  std::vector<std::uint8_t> recent_;
  TerminalModes start_;
  // Has been fed exactly the bytes cut from `recent`.
  VTScanner startScanner_;
  TerminalModes now_;
  // Has been fed every byte appended.
  VTScanner nowScanner_;
  // How many bytes were ever appended, and how many of them have been cut.
  std::uint64_t appended_ = 0;
  std::uint64_t cut_ = 0;
  BoundedList<Checkpoint, checkpointCount> checkpoints_;
};

}  // namespace pevra
