// CommandLine: the executable's entry. It splits the command line, checks each command's options
// and runs the chosen role: `run` (the launch trampoline the host starts on the pseudo-terminal),
// `host` or `attach`. It prints no usage text; misuse is exit status 64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pevra {

namespace CommandLine {

inline constexpr int misuse = 64;        // EX_USAGE
inline constexpr int setUpFailed = 70;   // EX_SOFTWARE: the host could not set up
inline constexpr int notExecuted = 127;  // `run` could not execute the program

// The split command line. `words` excludes the executable's own name and the command word.
struct Parse {
  std::string command;
  std::vector<std::string> words;
  std::size_t split = 0;             // index of the first "--" in words, or words.size()
  std::vector<std::string> options;  // words before split
  std::vector<std::string> program;  // words after split

  // The word after the first occurrence of `name` in `options`; nothing when `name` is missing
  // or is the last option word.
  std::optional<std::string> option(const std::string& name) const;
};

// Nothing when there is no command word.
std::optional<Parse> split(int argc, const char* const* argv);

// The path of the running executable, or `argv0` when the platform cannot tell.
std::string ownPath(const char* argv0);

// Runs the whole entry and gives the exit status. `run` does not return when it succeeds.
int main(int argc, const char* const* argv);

}  // namespace CommandLine

}  // namespace pevra
