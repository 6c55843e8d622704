// TerminalModes: the terminal settings a program has switched on through escape sequences, which
// a terminal that attaches later would not otherwise know about.
//
// It follows DEC private modes (mouse reporting, bracketed paste, the alternate screen, ...),
// cursor visibility, the keypad mode, the key-modifier level, the keyboard-enhancement flag
// stacks of both screens, autowrap, origin mode, reverse video, insert mode, the scrolling region,
// the G0 character set and the current graphic rendition; and, outside the screen, the window
// title and the working directory the program announced, which a view shows as its tab label.
// It keeps no cursor position or screen contents. It is fed one token at a time through `note`
// and turned back into bytes by `restoring`; `replayable` filters remembered output for a replay
// (replay_filter.cpp, which also says what a replay leaves out, and why).
//
// A value with public fields that only `note` changes; copies are independent. Every list is
// bounded and stored in place, so `note` does a bounded amount of work and, once warm, no
// allocation per token.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "bounded_list.h"
#include "callback_ref.h"
#include "vt_token.h"

namespace pevra {

// A set of DEC private mode numbers drawn from the modes the tracker keeps (`numbers`); other
// numbers are never members. Iterates in ascending order.
class ModeSet {
 public:
  static constexpr std::array<std::int64_t, 17> numbers = {1,    47,   66,   1000, 1002, 1003,
                                                           1004, 1005, 1006, 1015, 1016, 1047,
                                                           1049, 2004, 2027, 2031, 2048};

  constexpr ModeSet() = default;
  constexpr ModeSet(std::initializer_list<std::int64_t> modes) {
    for (std::int64_t mode : modes) insert(mode);
  }
  static constexpr ModeSet all() {
    ModeSet every;
    every.bits_ = (std::uint32_t{1} << numbers.size()) - 1;
    return every;
  }

  // Adds `mode` if it is one of `numbers`; returns whether it is.
  constexpr bool insert(std::int64_t mode) {
    int index = indexOf(mode);
    if (index >= 0) bits_ |= std::uint32_t{1} << index;
    return index >= 0;
  }
  constexpr void erase(std::int64_t mode) {
    int index = indexOf(mode);
    if (index >= 0) bits_ &= ~(std::uint32_t{1} << index);
  }
  constexpr void clear() { bits_ = 0; }
  constexpr bool contains(std::int64_t mode) const {
    int index = indexOf(mode);
    return index >= 0 && (bits_ >> index & 1) != 0;
  }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr std::size_t size() const { return static_cast<std::size_t>(std::popcount(bits_)); }
  constexpr bool intersects(const ModeSet& other) const { return (bits_ & other.bits_) != 0; }
  constexpr ModeSet common(const ModeSet& other) const { return fromBits(bits_ & other.bits_); }
  constexpr ModeSet without(const ModeSet& other) const { return fromBits(bits_ & ~other.bits_); }
  std::vector<std::int64_t> list() const { return {begin(), end()}; }

  class Iterator {
   public:
    using value_type = std::int64_t;
    using difference_type = std::ptrdiff_t;
    constexpr Iterator() = default;
    constexpr std::int64_t operator*() const { return numbers[std::countr_zero(rest_)]; }
    constexpr Iterator& operator++() {
      rest_ &= rest_ - 1;
      return *this;
    }
    constexpr Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    constexpr bool operator==(const Iterator&) const = default;

   private:
    friend class ModeSet;
    constexpr explicit Iterator(std::uint32_t rest) : rest_(rest) {}
    std::uint32_t rest_ = 0;
  };
  constexpr Iterator begin() const { return Iterator(bits_); }
  constexpr Iterator end() const { return Iterator(0); }

  constexpr bool operator==(const ModeSet&) const = default;

 private:
  static constexpr int indexOf(std::int64_t mode) {
    for (std::size_t index = 0; index < numbers.size(); ++index) {
      if (numbers[index] == mode) return static_cast<int>(index);
    }
    return -1;
  }
  static constexpr ModeSet fromBits(std::uint32_t bits) {
    ModeSet set;
    set.bits_ = bits;
    return set;
  }

  std::uint32_t bits_ = 0;
};

class TerminalModes {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::size_t keyboardDepth = 16;
  static constexpr std::size_t styleCount = 24;
  // A title or directory longer than this is not kept: the field becomes unknown. It bounds what
  // each copy of the record holds and what the host answers to a state query.
  static constexpr std::size_t labelLimit = 4096;
  // Titles saved by XTWINOPS 22 and not yet restored by 23; xterm keeps as many.
  static constexpr std::size_t titleDepth = 10;

  // The DEC private modes the tracker records in `on`; setting any other (but 5, 6, 7 and 25,
  // which have fields of their own) is ignored.
  static constexpr ModeSet kept = ModeSet::all();
  // The modes that put the terminal on its alternate screen.
  static constexpr ModeSet otherScreen{47, 1047, 1049};

  ModeSet on;
  bool cursorHidden = false;
  bool keypadApplication = false;
  // Absent when never set or set to 0.
  std::optional<std::int64_t> modifyOtherKeys;
  BoundedList<std::int64_t, keyboardDepth> keyboardMain;
  BoundedList<std::int64_t, keyboardDepth> keyboardOther;
  bool wrapOff = false;
  bool origin = false;
  bool reversed = false;
  bool inserting = false;
  // The last scrolling-region sequence that named a margin, as written.
  std::optional<Bytes> region;
  // The last G0 designation other than ESC ( B, as written (three bytes).
  std::optional<Bytes> characterSet;
  // The graphic-rendition sequences since the last rendition reset, as written, oldest first.
  BoundedList<Bytes, styleCount> styles;
  // The window title set by OSC 0 or OSC 2, as written between the command's number and its end;
  // empty when unknown or cleared. Kept through ESC c and ESC [ ! p: the title is the window's,
  // not the screen's.
  Bytes title;
  // The titles saved by ESC [ 22 ; 0 t or ESC [ 22 ; 2 t, oldest first, each as in `title`.
  BoundedList<Bytes, titleDepth> savedTitles;
  // The title as the last OSC 0 or OSC 2 wrote it, and how many of those there were. A replay
  // that holds one of them leaves the view with that title, whatever an XTWINOPS 23 after it
  // restored (the replay does not repeat window operations); the session memory compares the two
  // to put the real title back after such a replay.
  Bytes titleWritten;
  std::uint64_t titleWrites = 0;
  // The working directory announced by OSC 7, as written (a file: URL); empty when unknown. Kept
  // through resets like the title.
  Bytes directory;

  // Applies one token; tokens must come in stream order. Unknown or malformed ones change
  // nothing.
  void note(const VTTokenView& token) {
    if (token.kind == VTToken::Kind::csi) {
      noteControl(token);
    } else if (token.kind == VTToken::Kind::escape) {
      noteEscape(token.raw);
    } else if (token.kind == VTToken::Kind::osc) {
      noteCommand(token);
    }
  }
  void note(const VTToken& token) { note(token.view()); }

  bool onOtherScreen() const { return on.intersects(otherScreen); }

  // The bytes that put a fresh terminal into these modes: nothing for fields at their initial
  // values, and nothing that resets or clears the terminal.
  Bytes restoring() const;

  // Whether `token` asks the terminal to report something; a replay must not repeat it, or the
  // attaching terminal would answer the program a second time. Told by the form of the request,
  // never by a `?` in free text (replay_filter.cpp).
  static bool isQuestion(const VTTokenView& token);
  static bool isQuestion(const VTToken& token) { return isQuestion(token.view()); }

  // Whether `token` acts outside the screen, so that replaying it would repeat the act on every
  // attach: a clipboard write, a desktop notification, a passthrough to an outer terminal
  // (replay_filter.cpp). Live output still carries it.
  static bool isSideEffect(const VTTokenView& token);
  static bool isSideEffect(const VTToken& token) { return isSideEffect(token.view()); }

  // Whether a replay keeps the sequence `token` (not for `text`, which loses only the bytes
  // below): neither a question nor a side effect.
  static bool isReplayed(const VTTokenView& token) {
    return !isQuestion(token) && !isSideEffect(token);
  }

  // The bytes a replay removes from text: ENQ, which would make the terminal send its answerback
  // to the program again, and BEL, which would ring a burst of old bells on every attach.
  static bool isLeftOutOfText(std::uint8_t byte) { return byte == 0x05 || byte == 0x07; }

  // `bytes` less its questions and side effects, the ENQ and BEL bytes of its text, and an
  // unfinished sequence at its end. The second form appends to `into`.
  static Bytes replayable(const Bytes& bytes);
  static void replayable(std::span<const std::uint8_t> bytes, Bytes& into);

  // Receives the replayable bytes in order, a piece at a time, never an empty one. A piece is
  // valid only during the call; most point into the filtered bytes themselves.
  using Pieces = CallbackRef<std::span<const std::uint8_t>>;

  // The same filter, handing over what it keeps as it goes rather than in one array: it works
  // through `bytes` a stretch (`replayStretch` unless told otherwise; at least 1) at a time and
  // passes on what each stretch kept before it scans the next, so a sender can have the start of
  // a long replay on its way while the rest is still being filtered, and no copy of the whole is
  // made. The pieces together are the same whatever the stretch.
  static constexpr std::size_t replayStretch = 65536;
  template <class Callback>
  static void replayable(std::span<const std::uint8_t> bytes, Callback&& take,
                         std::size_t stretch = replayStretch) {
    replayableInPieces(bytes, Pieces::to(take), stretch);
  }
  static void replayableInPieces(std::span<const std::uint8_t> bytes, Pieces take,
                                 std::size_t stretch);

  bool operator==(const TerminalModes&) const = default;

 private:
  void noteControl(const VTTokenView& token);
  void noteMarked(std::uint8_t marker, std::uint8_t finalByte, const VTTokenView& token);
  void noteEscape(std::span<const std::uint8_t> raw);
  void noteCommand(const VTTokenView& token);
  void noteTitleStack(const VTTokenView& token);
  void notePrivateMode(std::int64_t mode, bool set);
  void noteRendition(const VTTokenView& token);
  void reset();

  BoundedList<std::int64_t, keyboardDepth>& currentKeyboard() {
    return onOtherScreen() ? keyboardOther : keyboardMain;
  }
  void pushKeyboard(std::int64_t flags);
  void popKeyboard(std::int64_t count);
  void setKeyboard(std::int64_t flags, std::int64_t how);
};

}  // namespace pevra
