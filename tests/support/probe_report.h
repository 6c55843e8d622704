// ProbeReport: the lines that the probe program (tests/probe/probe.c) appends to its report file,
// read back by a test. The probe writes each line with one write, so a line read here is never
// half of one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pevra {

class ProbeReport {
 public:
  explicit ProbeReport(std::string path) : path_(std::move(path)) {}

  // The "--report" option that makes the probe write here.
  std::vector<std::string> option() const { return {"--report", path_}; }
  const std::string& path() const { return path_; }

  // Every complete line so far.
  std::vector<std::string> lines() const;

  // The complete lines that start with `prefix`, in order.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const;

  // Waits until a line starting with `prefix` appears and gives the first such line.
  std::optional<std::string> waitFor(const std::string& prefix, int milliseconds = 5000) const;

  // Waits until there are `count` lines starting with `prefix`; gives the ones there are.
  std::vector<std::string> waitForCount(const std::string& prefix, std::size_t count,
                                        int milliseconds = 5000) const;

  // Every byte the probe has read from its input so far, from its "input" lines.
  std::string input() const;

 private:
  std::string path_;
};

}  // namespace pevra
