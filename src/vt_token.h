// VTToken: one piece of a program's terminal output, as the scanner cut it.
//
// A token is a run of ordinary bytes (`text`) or one whole escape sequence of one of four
// families. `VTToken` owns its bytes and is the form everyone keeps; `VTTokenView` borrows them
// and is what the scanner hands to its callback, valid only during that call, so that the hot
// path (mode tracking, the replay filter) never copies a sequence. Both derive the same fields
// from the raw bytes on demand; the view's forms of `parameters` and `intermediates` are lazy
// ranges that allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pevra {

// The parameters of a control sequence, read lazily from its parameter area (digits, colons and
// semicolons). Each entry is a number capped at 1000000, or nothing for an empty piece; whatever
// follows a colon in a piece (sub-parameters) is ignored. `n` semicolons give `n + 1` entries; an
// empty area gives none. Borrows the bytes it reads.
class VTParameters {
 public:
  using Entry = std::optional<std::int64_t>;
  static constexpr std::int64_t cap = 1000000;

  VTParameters() = default;
  explicit VTParameters(std::span<const std::uint8_t> area) : area_(area) {}

  class Iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Entry operator*() const {
      // The area holds only 0x30-0x3B: digits, then the colon and the semicolon, which end a
      // number (a colon starts the sub-parameters, which are not reported).
      const std::uint8_t* at = at_;
      if (at == stop_ || *at > '9') return std::nullopt;
      std::int64_t value = 0;
      for (; at != stop_ && *at <= '9'; ++at) {
        value = value * 10 + (*at - '0');
        if (value > cap) value = cap;
      }
      return value;
    }
    Iterator& operator++() {
      const std::uint8_t* at = at_;
      while (at != stop_ && *at != ';') ++at;
      at_ = at == stop_ ? nullptr : at + 1;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class VTParameters;
    Iterator(const std::uint8_t* at, const std::uint8_t* stop) : at_(at), stop_(stop) {}
    // `at_` is the start of the current piece; nullptr once past the last one.
    const std::uint8_t* at_ = nullptr;
    const std::uint8_t* stop_ = nullptr;
  };

  Iterator begin() const {
    return area_.empty() ? Iterator() : Iterator(area_.data(), area_.data() + area_.size());
  }
  Iterator end() const { return Iterator(); }
  bool empty() const { return area_.empty(); }
  std::size_t size() const;
  // The entry at `index` (counting from 0), or nothing when the list is shorter or it is empty.
  Entry at(std::size_t index) const;
  std::vector<Entry> list() const;

 private:
  std::span<const std::uint8_t> area_;
};

// The intermediate bytes (0x20-0x2F) of a control or escape sequence, in order, read lazily:
// every byte but the last one qualifies wherever it stands. Borrows the bytes it reads.
class VTIntermediates {
 public:
  VTIntermediates() = default;
  explicit VTIntermediates(std::span<const std::uint8_t> candidates) : candidates_(candidates) {}

  bool empty() const {
    for (std::uint8_t candidate : candidates_) {
      if (candidate >= 0x20 && candidate <= 0x2F) return false;
    }
    return true;
  }
  bool contains(std::uint8_t byte) const;
  // True when there is exactly one intermediate and it is `byte`.
  bool isOnly(std::uint8_t byte) const;
  std::vector<std::uint8_t> bytes() const;

 private:
  std::span<const std::uint8_t> candidates_;
};

struct VTTokenView;

struct VTToken {
  enum class Kind : std::uint8_t { text, csi, osc, string, escape };

  VTToken(Kind kindValue, std::vector<std::uint8_t> rawBytes)
      : kind(kindValue), raw(std::move(rawBytes)) {}
  explicit VTToken(const VTTokenView& view);

  Kind kind;
  std::vector<std::uint8_t> raw;

  VTTokenView view() const;
  // The last byte of a `csi` or `escape` token.
  std::optional<std::uint8_t> final() const;
  std::vector<std::optional<std::int64_t>> parameters() const;
  // <, =, > or ? right after ESC [ of a `csi` token.
  std::optional<std::uint8_t> marker() const;
  std::vector<std::uint8_t> intermediates() const;

  bool operator==(const VTToken&) const = default;
};

struct VTTokenView {
  VTToken::Kind kind;
  std::span<const std::uint8_t> raw;

  std::optional<std::uint8_t> final() const {
    if ((kind != VTToken::Kind::csi && kind != VTToken::Kind::escape) || raw.empty()) return {};
    return raw.back();
  }
  VTParameters parameters() const {
    if (kind != VTToken::Kind::csi || raw.size() < 3) return VTParameters();
    std::size_t start = isMarker(raw[2]) ? 3 : 2;
    std::size_t stop = start;
    while (stop < raw.size() && raw[stop] >= 0x30 && raw[stop] <= 0x3B) ++stop;
    return VTParameters(raw.subspan(start, stop - start));
  }
  std::optional<std::uint8_t> marker() const {
    if (kind != VTToken::Kind::csi || raw.size() < 3 || !isMarker(raw[2])) return {};
    return raw[2];
  }
  VTIntermediates intermediates() const {
    if ((kind != VTToken::Kind::csi && kind != VTToken::Kind::escape) || raw.size() < 2) return {};
    return VTIntermediates(raw.first(raw.size() - 1));
  }
  // The text of an `osc` or `string` token: the bytes after its two-byte introducer and before
  // its terminator (ESC \, or BEL for an `osc`), or up to its end when it was cut off. Empty for
  // other kinds.
  std::span<const std::uint8_t> payload() const {
    if ((kind != VTToken::Kind::osc && kind != VTToken::Kind::string) || raw.size() < 2) return {};
    std::span<const std::uint8_t> rest = raw.subspan(2);
    if (rest.size() >= 2 && rest[rest.size() - 2] == 0x1B && rest.back() == 0x5C) {
      return rest.first(rest.size() - 2);
    }
    if (kind == VTToken::Kind::osc && !rest.empty() && rest.back() == 0x07) {
      return rest.first(rest.size() - 1);
    }
    return rest;
  }

  // For an `osc` token whose payload opens with a number (at most six digits) followed by `;` or
  // its end, as in OSC 2 ; title: that number. Nothing otherwise.
  std::optional<std::int64_t> command() const;
  // The payload after the command's number and its `;`: the title of OSC 2 ; title. The whole
  // payload when there is no number.
  std::span<const std::uint8_t> commandText() const;

  bool operator==(const VTTokenView& other) const;

 private:
  static bool isMarker(std::uint8_t byte) { return byte >= 0x3C && byte <= 0x3F; }
};

inline VTTokenView VTToken::view() const {
  return VTTokenView{kind, raw};
}
inline VTToken::VTToken(const VTTokenView& from)
    : kind(from.kind), raw(from.raw.begin(), from.raw.end()) {}
inline std::optional<std::uint8_t> VTToken::final() const {
  return view().final();
}
inline std::vector<std::optional<std::int64_t>> VTToken::parameters() const {
  return view().parameters().list();
}
inline std::optional<std::uint8_t> VTToken::marker() const {
  return view().marker();
}
inline std::vector<std::uint8_t> VTToken::intermediates() const {
  return view().intermediates().bytes();
}

}  // namespace pevra
