// NumberedLines and LineCheck: a program output that proves itself, for soak tests.
//
// The program (a short Perl script, perl being part of every Debian system) writes line after
// line without pause, each "NNNNNNNNNNNN payload\n": a 12-digit line number, a space, a payload
// whose length and letters follow from the number, and a line feed. It puts its terminal in raw
// mode first, so the bytes reach the host exactly as written and typed input is not echoed into
// them. Because every line is a function of its number, any run of the output can be checked from
// its own bytes: where it starts, that it starts on a whole line, and that nothing is missing,
// repeated or out of order.
//
// LineCheck checks one client's bytes incrementally, so that gigabytes can be checked in constant
// memory. It is not thread-safe; one client, one LineCheck.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pevra {

namespace NumberedLines {

// The words after "--" that start the writing program.
std::vector<std::string> command();

// The exact bytes of line `number`, its line feed included.
std::string line(std::uint64_t number);

// Where line `number` starts in the whole output: the summed length of every line before it.
std::uint64_t offset(std::uint64_t number);

// The longest line there is.
constexpr std::size_t longestLine = 12 + 1 + 52 + 1;

}  // namespace NumberedLines

class LineCheck {
 public:
  // Takes the next bytes that the client received, in order.
  void feed(const std::uint8_t* bytes, std::size_t count);
  void feed(const std::vector<std::uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }

  // False from the first byte that is not where it belongs; error() then says what was wrong.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Bytes received and found in place.
  std::uint64_t verified() const { return verified_; }

  // Where in the whole output the client's bytes begin and end (past the last byte), once the
  // first line number has arrived.
  std::optional<std::uint64_t> start() const;
  std::optional<std::uint64_t> end() const;
  std::optional<std::uint64_t> firstLine() const { return firstLine_; }

 private:
  void fail(const std::string& what);
  void follow(const std::uint8_t* bytes, std::size_t count);

  std::string head_;  // the first bytes, until they hold a line number
  std::optional<std::uint64_t> firstLine_;
  std::uint64_t lineNumber_ = 0;
  std::string expected_;  // the line under way
  std::size_t inLine_ = 0;
  std::uint64_t verified_ = 0;
  std::string error_;
};

}  // namespace pevra
