/*
 * Reads the probe's report file back on demand. Each call rereads the whole file and splits it
 * into complete lines, and the wait functions poll that through eventually() until enough matching
 * lines are there. input() turns the hex digit pairs of "input " lines back into bytes.
 */
#include "support/probe_report.h"

#include <fstream>
#include <sstream>

#include "support/deadline.h"

namespace pevra {

std::vector<std::string> ProbeReport::lines() const {
  std::ifstream file(path_, std::ios::binary);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string text = whole.str();
  std::vector<std::string> result;
  std::size_t from = 0;
  // Text after the last newline is left out, so a line still being written is never returned; a
  // missing file reads as empty and gives no lines.
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    result.push_back(text.substr(from, end - from));
  return result;
}

std::vector<std::string> ProbeReport::linesStartingWith(const std::string& prefix) const {
  std::vector<std::string> result;
  for (std::string& line : lines()) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    if (line.rfind(prefix, 0) == 0) result.push_back(std::move(line));
  }
  return result;
}

std::optional<std::string> ProbeReport::waitFor(const std::string& prefix, int milliseconds) const {
  const auto found = waitForCount(prefix, 1, milliseconds);
  // On timeout no line was found.
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<std::string> ProbeReport::waitForCount(const std::string& prefix, std::size_t count,
                                                   int milliseconds) const {
  std::vector<std::string> found;
  eventually(
      [&] {
        found = linesStartingWith(prefix);
        return found.size() >= count;
      },
      milliseconds);
  // On timeout this still gives the matches from the last try, which may be fewer than `count`.
  return found;
}

std::string ProbeReport::input() const {
  std::string bytes;
  for (const std::string& line : linesStartingWith("input ")) {
    // The digits start after the six characters of "input "; each pair is one byte, so "input
    // 410a" gives "A\n", and an odd trailing digit is dropped.
    for (std::size_t i = 6; i + 1 < line.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace pevra
