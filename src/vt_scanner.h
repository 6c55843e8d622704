// VTScanner: cuts a program's terminal output into tokens (see vt_token.h).
//
// It delimits and classifies 7-bit escape sequences that begin with ESC and interprets nothing:
// runs of other bytes (C0 controls, C1 bytes and UTF-8 included) are text. A sequence may arrive
// split over any number of `feed` calls; its first part waits in the scanner. Text is delivered
// in runs, one token per run per call, never byte by byte.
//
// Every byte the program writes passes through here, so `feed` finds text with memchr, hands
// sequences that lie wholly inside the call to the callback as views of the caller's bytes, and
// copies only the part of a sequence that is still unfinished at the end of a call. A scanner is
// a value: copies are independent. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "callback_ref.h"
#include "vt_token.h"

namespace pevra {

class VTScanner {
 public:
  // A sequence still unfinished after this many bytes plus one is given up and becomes text, so
  // a scanner never holds more than this between two bytes.
  static constexpr std::size_t pendingLimit = 65536;

  VTScanner() = default;

  // Feeds `count` bytes at `bytes`. `deliver` is called with each token, in stream order, before
  // `feed` returns; the view it gets, and the bytes behind it, are valid only during that call.
  template <class Callback>
  void feed(const std::uint8_t* bytes, std::size_t count, Callback&& deliver) {
    feedBytes(bytes, count, Sink::to(deliver));
  }
  template <class Callback>
  void feed(std::span<const std::uint8_t> bytes, Callback&& deliver) {
    feedBytes(bytes.data(), bytes.size(), Sink::to(deliver));
  }
  template <class Callback>
  void feed(std::uint8_t byte, Callback&& deliver) {
    feedBytes(&byte, 1, Sink::to(deliver));
  }

  // The same as `feed`, but `deliver` sees only the sequences: for consumers that ignore text,
  // such as the mode tracker, which need not be called for every run between them.
  template <class Callback>
  void feedSequences(const std::uint8_t* bytes, std::size_t count, Callback&& deliver) {
    feedBytes(bytes, count, Sink::to(deliver), false);
  }
  template <class Callback>
  void feedSequences(std::uint8_t byte, Callback&& deliver) {
    feedBytes(&byte, 1, Sink::to(deliver), false);
  }

  // True when no sequence is partly collected: every byte fed so far has been delivered or
  // dropped.
  bool isBetweenSequences() const { return state_ == State::ground; }

  // How many bytes of an unfinished sequence the scanner holds.
  std::size_t pendingSize() const { return pending_.size(); }

 private:
  enum class State : std::uint8_t { ground, escape, escapeIntermediate, csi, osc, string };

  // The caller's callback: one indirect call per token, no allocation.
  using Sink = CallbackRef<const VTTokenView&>;

  class Pass;

  void feedBytes(const std::uint8_t* bytes, std::size_t count, Sink deliver, bool text = true);

  State state_ = State::ground;
  // The bytes of a sequence that began in an earlier call, from its ESC on; empty in ground.
  std::vector<std::uint8_t> pending_;
  // In osc and string: the last byte collected was ESC.
  bool sawEscape_ = false;
};

}  // namespace pevra
