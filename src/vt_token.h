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
    Entry operator*() const;
    Iterator& operator++();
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

  Iterator begin() const;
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

  bool empty() const;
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

  std::optional<std::uint8_t> final() const;
  VTParameters parameters() const;
  std::optional<std::uint8_t> marker() const;
  VTIntermediates intermediates() const;

  bool operator==(const VTTokenView& other) const;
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
