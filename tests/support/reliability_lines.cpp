/*
 * Builds the numbered lines that the soak program writes, and checks a received stream against
 * them. line() gives the exact bytes of one line from its number, offset() gives where that line
 * starts in the whole output, and command() starts a Perl program that prints the same lines
 * without end. LineCheck::feed() gathers the first 13 bytes until a line number can be read, then
 * passes them and every later byte to follow(). follow() compares the bytes with the line under
 * way, one span at a time, and moves on to the next line at each line's end. fail() keeps only the
 * first error, and once there is an error ok() stops all further checking.
 */
#include "support/reliability_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pevra {

namespace NumberedLines {

namespace {

// Perl's $l is these 62 letters written twice, so a substring that starts at any of the 62
// positions and holds up to 52 letters stays inside it, just as the modulo in line() wraps round.
constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::uint64_t letterCount = 62;
constexpr std::uint64_t lengthCycle = 53;  // payload lengths run 0...52

// The same rule as line() below, in Perl. Output is buffered by Perl and written in blocks.
constexpr const char* script =
    "system('stty', 'raw', '-echo');"
    "my $l = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789' x 2;"
    "for (my $n = 0;; ++$n) {"
    "  print sprintf('%012d ', $n), substr($l, ($n * 31) % 62, $n % 53), \"\\n\";"
    "}";

}  // namespace

std::vector<std::string> command() {
  return {"/usr/bin/perl", "-e", script};
}

std::string line(std::uint64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%012llu ", static_cast<unsigned long long>(number));
  std::string text(digits);
  const std::uint64_t first = (number * 31) % letterCount;
  for (std::uint64_t k = 0; k < number % lengthCycle; ++k)
    text.push_back(letters[(first + k) % letterCount]);
  text.push_back('\n');
  return text;
}

std::uint64_t offset(std::uint64_t number) {
  // Every line is 14 bytes plus its payload; the payload lengths repeat every 53 lines.
  const std::uint64_t cycles = number / lengthCycle;
  const std::uint64_t rest = number % lengthCycle;
  const std::uint64_t cycleSum = (lengthCycle - 1) * lengthCycle / 2;
  return 14 * number + cycles * cycleSum + (rest == 0 ? 0 : rest * (rest - 1) / 2);
}

}  // namespace NumberedLines

namespace {

// Printable ASCII is kept as it is and every other byte is written as \xNN, so control bytes show
// up in failure messages.
std::string shown(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      text.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      text += escaped;
    }
  }
  return text;
}

std::optional<std::uint64_t> numberAt(const std::string& text) {
  // Reads a number only when there are 12 decimal digits followed by a space; anything else gives
  // nothing.
  if (text.size() < 13 || text[12] != ' ') return std::nullopt;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return number;
}

}  // namespace

std::optional<std::uint64_t> LineCheck::start() const {
  if (!firstLine_) return std::nullopt;
  return NumberedLines::offset(*firstLine_);
}

std::optional<std::uint64_t> LineCheck::end() const {
  if (!firstLine_) return std::nullopt;
  // lineNumber_ is the line under way and inLine_ is how many of its bytes have arrived, so this
  // points just past the last byte that was checked.
  return NumberedLines::offset(lineNumber_) + inLine_;
}

void LineCheck::fail(const std::string& what) {
  if (error_.empty()) error_ = what;
}

void LineCheck::feed(const std::uint8_t* bytes, std::size_t count) {
  // Once a check has failed, every later byte is ignored, so error() keeps describing the first
  // fault.
  if (!ok() || count == 0) return;
  if (firstLine_) {
    follow(bytes, count);
    return;
  }
  // The first bytes must be a whole line's start: the replay is cut only at a line feed.
  const std::size_t wanted = 13 - head_.size();
  const std::size_t taken = count < wanted ? count : wanted;
  head_.append(reinterpret_cast<const char*>(bytes), taken);
  if (head_.size() < 13) return;
  const auto number = numberAt(head_);
  if (!number) {
    fail("the stream does not begin with a whole line: \"" + shown(head_) + "\"");
    return;
  }
  // The head is checked again through follow(), so verified_ counts its 13 bytes too, and the rest
  // of this chunk follows on from them.
  firstLine_ = lineNumber_ = *number;
  expected_ = NumberedLines::line(lineNumber_);
  const std::string head = std::move(head_);
  head_.clear();
  follow(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  follow(bytes + taken, count - taken);
}

void LineCheck::follow(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0 && ok()) {
    // A span never runs past the end of the line under way, so a chunk that crosses lines is
    // checked one line at a time.
    const std::size_t span = std::min(count, expected_.size() - inLine_);
    if (std::memcmp(bytes, expected_.data() + inLine_, span) != 0) {
      // Say what came instead: another line's number tells a gap, a repeat or a step back.
      std::size_t at = 0;
      while (bytes[at] == static_cast<std::uint8_t>(expected_[inLine_ + at])) ++at;
      const std::string got(reinterpret_cast<const char*>(bytes), std::min<std::size_t>(count, 40));
      char where[96];
      std::snprintf(where, sizeof where, "line %llu, byte %zu: expected \"",
                    static_cast<unsigned long long>(lineNumber_), inLine_ + at);
      fail(std::string(where) + shown(expected_.substr(inLine_)) + "\", got \"" + shown(got) +
           "\" (" + std::to_string(verified_) + " bytes were in place)");
      return;
    }
    verified_ += span;
    inLine_ += span;
    bytes += span;
    count -= span;
    // At the end of a line the next line's bytes are built, which keeps memory use to a single
    // line.
    if (inLine_ == expected_.size()) {
      ++lineNumber_;
      expected_ = NumberedLines::line(lineNumber_);
      inLine_ = 0;
    }
  }
}

}  // namespace pevra
