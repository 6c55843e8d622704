// ClientFeed: what the host still owes its admitted client, served as the client takes it.
//
// A client is owed its replay and then every byte the program writes after the admission point.
// Rather than queue a copy of the output for each client, the feed keeps the rest of the replay
// and a position in the whole output; the live bytes are served straight out of the session
// memory, which holds the recent output anyway. So a client that reads slowly costs the host no
// memory beyond its replay, and writing to the client never waits: every write takes what the
// socket takes now, and the host's loop asks for room for the rest.
//
// A client that keeps reading is never given up for being slow. The host stops reading the program
// while its client is far behind (SessionHost::mostBehind) and still taking bytes, so a program
// faster than its view waits for it as it would on a terminal of its own, and the view sees every
// byte. A client that has taken nothing for `holdBound` holds nothing back: the host reads and
// keeps the program's output again, and the client is caught up or given up as below. Should the
// bytes a client is owed be trimmed from the memory all the same (a trim may keep less than that,
// see session_memory.h), it is caught up: the host restarts its feed with CAN, a terminal reset
// and a fresh replay, as if it had attached again. A client is given up only when it has taken
// nothing at all for `stallBound` while bytes waited for it; the program goes on then.
//
// The host owns one feed and the client's descriptor; the feed holds no descriptor. One thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "session_io.h"
#include "session_memory.h"

namespace pevra {

class ClientFeed {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a client with bytes waiting for it may take none before it is given up.
  static constexpr std::chrono::milliseconds stallBound{2000};
  // How long a client that takes nothing may still hold the program back.
  static constexpr std::chrono::milliseconds holdBound{500};

  enum class Served : std::uint8_t {
    // Everything owed has gone out, or the socket took what it could; see waiting().
    ok,
    // The bytes the client is owed have been trimmed from the memory; see restart().
    behind,
    // The connection failed.
    failed,
  };

  // A new client: `replay` goes first, then the output from `position` (a position in the whole
  // output, as SessionMemory counts it) on.
  void begin(std::vector<std::uint8_t> replay, std::uint64_t position, Clock::time_point now);
  // The same client, caught up after it fell behind: what it was still owed is replaced by
  // `replay` and the output from `position`. Its stall is still counted from its last progress.
  void restart(std::vector<std::uint8_t> replay, std::uint64_t position);
  // No client.
  void clear();

  // True while bytes wait for the client.
  bool waiting(const SessionMemory& memory) const {
    return replaySent_ < replay_.size() || position_ < memory.appended();
  }

  // Writes what the non-blocking descriptor `fd` (the client's socket or the terminal it handed
  // over, which `target` tells) takes now of what the client is owed.
  Served serve(int fd, SessionIO::Target target, const SessionMemory& memory,
               Clock::time_point now);

  // The client has taken everything it was owed at `now`: a stall is counted from here. The host
  // calls this before it appends output to the memory while nothing was waiting.
  void caughtUp(Clock::time_point now) { progress_ = now; }

  // The moment at which a client that has taken nothing since its last progress is given up.
  Clock::time_point stallDeadline() const { return progress_ + stallBound; }

  // True while the client has taken bytes within the last `holdBound`: only such a client may hold
  // the program back.
  bool keepingUp(Clock::time_point now) const { return now - progress_ < holdBound; }

  // How much of the program's output, past the admission point, the client has still to take.
  std::uint64_t behindBy(const SessionMemory& memory) const {
    return memory.appended() - position_;
  }

  // True when the bytes the client is owed have been trimmed from the memory.
  bool behind(const SessionMemory& memory) const { return position_ < memory.recentFrom(); }

 private:
  std::vector<std::uint8_t> replay_;
  std::size_t replaySent_ = 0;
  std::uint64_t position_ = 0;
  Clock::time_point progress_{};
  // The last write found the descriptor full.
  bool full_ = false;
};

}  // namespace pevra
