#include "vt_scanner.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace pevra {

namespace {

constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t bel = 0x07;
constexpr std::uint8_t can = 0x18;
constexpr std::uint8_t sub = 0x1A;
constexpr std::uint8_t backslash = 0x5C;

bool isIntermediate(std::uint8_t byte) {
  return byte >= 0x20 && byte <= 0x2F;
}
bool isCsiFinal(std::uint8_t byte) {
  return byte >= 0x40 && byte <= 0x7E;
}

// Eight bytes at a time, for the short runs between sequences and inside them, where a loop
// that exits after a varying number of bytes costs more in mispredicted branches than the work.
constexpr std::uint64_t everyByte(std::uint8_t byte) {
  return 0x0101010101010101u * byte;
}

std::uint64_t load(const std::uint8_t* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The high bit of every byte of `word` that is not zero, and of no other.
std::uint64_t nonZeroBytes(std::uint64_t word) {
  const std::uint64_t low = everyByte(0x7F);
  return (((word & low) + low) | word) & ~low;
}

// The index of the first byte, in memory order, whose high bit `flags` has set.
std::size_t firstFlagged(std::uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(flags)) / 8;
  }
}

}  // namespace

// The bookkeeping of one feed call. A sequence that begins in this call is tracked by its start
// index in the caller's bytes and delivered as a view of them; only a sequence that began in an
// earlier call (or whose ESC did) is collected in `pending_`.
//
// Where the bytes of the sequence being collected live, between any two steps of a pass:
//
// - `start_ != inPending`: the sequence opened in this call, at `p_[start_]`, and its bytes so far
//   are exactly `p_[start_, i_)`. `pending_` is empty and unused; nothing is copied. When the call
//   ends in the middle of the sequence, `run` copies that range into `pending_` once, and the next
//   call starts in the other mode.
// - `start_ == inPending`: the sequence opened in an earlier call, and its bytes so far are exactly
//   `pending_`; every byte this call adds is appended to it (`collectTo`, `collectOne`). Once such
//   a sequence ends, the next one that opens at an ESC of this call (`openAt`) is tracked in the
//   first mode; one that a cut-off opens stays in this mode, its ESC already in `pending_`.
// - In ground there is no sequence: `pending_` is empty unless `carried_` is set, and the text run
//   is `p_[textStart_, i_)`.
// - `carried_`: a sequence that began in an earlier call was given up as too long. Its bytes stay
//   in `pending_` as the head of the current text run, and `flushText` delivers `pending_` followed
//   by `p_[textStart_, to)` as one text token, then empties `pending_`. It is set only in ground,
//   and cleared by the next flush, which comes before the next ESC is handled or the call ends.
//
// So a token's view points into the caller's bytes exactly when its sequence opened in this call
// (and for text, when no given-up head is carried); otherwise it points into `pending_`, which the
// scanner may change as soon as the callback returns. Consumers that join tokens rely on this: the
// replay filter merges a kept token into the run before it only when the token's first byte is
// the byte right after the run's last, which holds only for views into the same caller's bytes
// with nothing dropped between them; a view into `pending_` is never adjacent to a run in the
// caller's bytes, since the two are different objects, and is handed on by itself.
class VTScanner::Pass {
 public:
  Pass(VTScanner& scanner, const std::uint8_t* bytes, std::size_t count, Sink deliver, bool text)
      : s_(scanner), p_(bytes), n_(count), deliver_(deliver), text_(text) {}

  void run() {
    while (i_ < n_) {
      switch (s_.state_) {
        case State::ground:
          ground();
          break;
        case State::escape:
          escape();
          break;
        case State::escapeIntermediate:
          escapeIntermediate();
          break;
        case State::csi:
          csi();
          break;
        case State::osc:
        case State::string:
          controlString();
          break;
      }
    }
    if (s_.state_ == State::ground) {
      flushText(n_);
    } else if (start_ != inPending) {
      s_.pending_.assign(p_ + start_, p_ + n_);
    }
  }

 private:
  static constexpr std::size_t inPending = std::numeric_limits<std::size_t>::max();

  std::size_t length() const { return start_ == inPending ? s_.pending_.size() : i_ - start_; }

  std::span<const std::uint8_t> collected() const {
    if (start_ == inPending) return s_.pending_;
    return {p_ + start_, i_ - start_};
  }

  // Takes the bytes up to `to` into the sequence being collected.
  void collectTo(std::size_t to) {
    if (start_ == inPending) s_.pending_.insert(s_.pending_.end(), p_ + i_, p_ + to);
    i_ = to;
  }
  void collectOne() {
    if (start_ == inPending) s_.pending_.push_back(p_[i_]);
    ++i_;
  }

  void toGround() {
    s_.pending_.clear();
    s_.state_ = State::ground;
    s_.sawEscape_ = false;
    textStart_ = i_;
  }

  void emit(VTToken::Kind kind) {
    deliver_(VTTokenView{kind, collected()});
    toGround();
  }

  // The ESC at index `at` opens a new sequence; whatever was being collected is dropped.
  void openAt(std::size_t at) {
    s_.pending_.clear();
    start_ = at;
    s_.state_ = State::escape;
    i_ = at + 1;
  }

  void flushText(std::size_t to) {
    if (carried_) {
      s_.pending_.insert(s_.pending_.end(), p_ + textStart_, p_ + to);
      if (text_) deliver_(VTTokenView{VTToken::Kind::text, s_.pending_});
      s_.pending_.clear();
      carried_ = false;
    } else if (text_ && to > textStart_) {
      deliver_(VTTokenView{VTToken::Kind::text, {p_ + textStart_, to - textStart_}});
    }
  }

  // Stays in ground until a sequence is left partly collected or the bytes run out. The
  // sequences that lie wholly inside the call, most of them, are read straight through here.
  void ground() {
    while (i_ < n_) {
      std::size_t at = findEscape(i_);
      if (at == n_) {
        i_ = n_;
        return;
      }
      flushText(at);
      if (!readWhole(at)) {
        openAt(at);
        return;
      }
    }
  }

  std::size_t findEscape(std::size_t from) const {
    // Runs between sequences are often a few bytes long: look at those before paying for a call.
    std::size_t at = from;
    for (int word = 0; word < 2 && n_ - at >= 8; ++word, at += 8) {
      std::uint64_t escapes = ~nonZeroBytes(load(p_ + at) ^ everyByte(esc)) & everyByte(0x80);
      if (escapes != 0) return at + firstFlagged(escapes);
    }
    const void* found = std::memchr(p_ + at, esc, n_ - at);
    return found ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - p_) : n_;
  }

  // Delivers the control sequence or two-byte escape that opens at `at` when it ends within this
  // call with nothing but parameter and intermediate bytes before its final byte; otherwise
  // returns false and leaves it to the state machine.
  bool readWhole(std::size_t at) {
    if (at + 1 == n_) return false;
    std::uint8_t second = p_[at + 1];
    if (second == '[') {
      // Its final byte may be its 65537th.
      const std::size_t stop = n_ - at > pendingLimit ? at + pendingLimit + 1 : n_;
      std::size_t end = at + 2;
      // Parameter and intermediate bytes are exactly those whose top three bits are 001.
      for (; stop - end >= 8; end += 8) {
        std::uint64_t others = nonZeroBytes((load(p_ + end) & everyByte(0xE0)) ^ everyByte(0x20));
        if (others != 0) {
          end += firstFlagged(others);
          return isCsiFinal(p_[end]) && deliverWhole(VTToken::Kind::csi, at, end + 1);
        }
      }
      for (; end < stop; ++end) {
        if ((p_[end] & 0xE0) != 0x20) {
          return isCsiFinal(p_[end]) && deliverWhole(VTToken::Kind::csi, at, end + 1);
        }
      }
      return false;
    }
    if (second == ']' || second == 'P' || second == 'X' || second == '^' || second == '_' ||
        second == esc || isIntermediate(second)) {
      return false;
    }
    return deliverWhole(VTToken::Kind::escape, at, at + 2);
  }

  bool deliverWhole(VTToken::Kind kind, std::size_t from, std::size_t to) {
    deliver_(VTTokenView{kind, {p_ + from, to - from}});
    i_ = to;
    textStart_ = to;
    return true;
  }

  void escape() {
    std::uint8_t byte = p_[i_];
    if (byte == esc) {
      openAt(i_);
      return;
    }
    collectOne();
    switch (byte) {
      case 'P':
      case 'X':
      case '^':
      case '_':
        s_.state_ = State::string;
        s_.sawEscape_ = false;
        return;
      case '[':
        s_.state_ = State::csi;
        return;
      case ']':
        s_.state_ = State::osc;
        s_.sawEscape_ = false;
        return;
      default:
        if (isIntermediate(byte)) {
          s_.state_ = State::escapeIntermediate;
        } else {
          emit(VTToken::Kind::escape);
        }
    }
  }

  void escapeIntermediate() {
    std::uint8_t byte = p_[i_];
    if (byte == esc) {
      openAt(i_);
      return;
    }
    collectOne();
    if (isIntermediate(byte)) {
      giveUpIfTooLong();
    } else {
      emit(VTToken::Kind::escape);
    }
  }

  void csi() {
    while (i_ < n_) {
      std::uint8_t byte = p_[i_];
      if (isCsiFinal(byte)) {
        collectOne();
        emit(VTToken::Kind::csi);
        return;
      }
      if (byte == can || byte == sub) {
        // CAN and SUB cancel a control sequence, as on DEC terminals, and go with it.
        ++i_;
        toGround();
        return;
      }
      if (byte == esc) {
        openAt(i_);
        return;
      }
      collectOne();
      if (giveUpIfTooLong()) return;
    }
  }

  void controlString() {
    VTToken::Kind kind = s_.state_ == State::osc ? VTToken::Kind::osc : VTToken::Kind::string;
    if (s_.sawEscape_) {
      s_.sawEscape_ = false;
      if (p_[i_] == backslash) {
        collectOne();
        emit(kind);
        return;
      }
      cutOff(kind);
      return;
    }
    // The payload up to the next possible terminator is taken in one step, but never more than
    // fits under the limit.
    std::size_t room = pendingLimit - length();
    std::size_t windowEnd = n_ - i_ > room ? i_ + room + 1 : n_;
    std::size_t at = i_;
    if (kind == VTToken::Kind::string) {
      const void* found = std::memchr(p_ + i_, esc, windowEnd - i_);
      at = found ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - p_)
                 : windowEnd;
    } else {
      while (at < windowEnd && p_[at] != esc && p_[at] != bel) ++at;
    }
    collectTo(at);
    if (at == windowEnd) {
      giveUpIfTooLong();
      return;
    }
    std::uint8_t byte = p_[at];
    collectOne();
    if (byte == bel) {
      emit(kind);
      return;
    }
    s_.sawEscape_ = true;
    giveUpIfTooLong();
  }

  // An ESC followed by anything but a backslash ends the string without it; that ESC then opens
  // the next sequence, and the current byte is handled as the byte after it.
  void cutOff(VTToken::Kind kind) {
    if (start_ == inPending) {
      s_.pending_.pop_back();
      deliver_(VTTokenView{kind, s_.pending_});
      s_.pending_.assign(1, esc);
    } else {
      deliver_(VTTokenView{kind, {p_ + start_, i_ - 1 - start_}});
      start_ = i_ - 1;
    }
    s_.state_ = State::escape;
  }

  // Returns whether the sequence was given up.
  bool giveUpIfTooLong() {
    if (length() <= pendingLimit) return false;
    if (start_ == inPending) {
      // The bytes lie partly in an earlier call: they stay in `pending_` as the head of the text
      // run until it ends.
      s_.state_ = State::ground;
      s_.sawEscape_ = false;
      textStart_ = i_;
      carried_ = true;
    } else {
      std::size_t runStart = start_;
      toGround();
      textStart_ = runStart;
    }
    return true;
  }

  VTScanner& s_;
  const std::uint8_t* p_;
  std::size_t n_;
  Sink deliver_;
  // Whether text tokens are delivered at all.
  bool text_;
  std::size_t i_ = 0;
  std::size_t textStart_ = 0;
  // The text run begins with given-up bytes held in `pending_`.
  bool carried_ = false;
  // Where the sequence being collected begins in this call's bytes, or `inPending`.
  std::size_t start_ = inPending;
};

void VTScanner::feedBytes(const std::uint8_t* bytes, std::size_t count, Sink deliver, bool text) {
  if (count == 0) return;
  Pass(*this, bytes, count, deliver, text).run();
}

}  // namespace pevra
