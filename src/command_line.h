// CommandLine: the executable's entry. It splits the command line and hands it to the command its
// first word names (src/commands/, one file per command). The three roles of a session are `run`
// (the launch trampoline the host starts on the pseudo-terminal), `host` and `attach`; the other
// commands serve people and scripts at a shell: help, version, new, list, running and end.
//
// The command lines of `run`, `host` and `attach` with --socket/--note/--program behave exactly as
// they always have: misuse of them is exit status 64 with nothing printed. The newer commands and
// options say what is wrong on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pevra {

namespace CommandLine {

inline constexpr int success = 0;
inline constexpr int failure = 1;        // no such session, none could be reached, or output failed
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

  // Whether `name` is one of the option words. Like option(), it looks at words, not at what an
  // earlier option took as its value.
  bool flag(const std::string& name) const;
};

// Nothing when there is no command word.
std::optional<Parse> split(int argc, const char* const* argv);

// The path of the running executable, or `argv0` when the platform cannot tell.
std::string ownPath(const char* argv0);

// Runs the whole entry and gives the exit status. `run` does not return when it succeeds.
int main(int argc, const char* const* argv);

}  // namespace CommandLine

}  // namespace pevra
