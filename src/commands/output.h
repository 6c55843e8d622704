// Writing a command's answer to standard output: an answer that could not be written (a closed
// pipe, a full disk) is a failure, not a success with nothing shown.
#pragma once

#include <cstdio>
#include <string_view>

#include "command_line.h"

namespace pevra {

inline int answer(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return written && std::fflush(stdout) == 0 ? CommandLine::success : CommandLine::failure;
}

}  // namespace pevra
