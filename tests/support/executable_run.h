// runExecutable(): runs the built pevra-session with some arguments the way a shell would, with
// standard input from /dev/null, and gives its exit status and everything it wrote. Command-line
// tests compare these byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pevra {

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

// `environment`, when given, replaces the test's own ("NAME=value" words).
Outcome runExecutable(const std::vector<std::string>& arguments,
                      const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace pevra
