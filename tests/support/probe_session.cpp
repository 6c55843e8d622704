/*
 * Builds the probe's command line, with the report option ahead of the test's options, and hands
 * it to a HostProcess. The member initializers rely on declaration order: folder exists before
 * paths and report use it, and report exists before the host's words are built from it.
 */
#include "support/probe_session.h"

namespace pevra {

namespace {

std::vector<std::string> probeWords(const ProbeReport& report,
                                    const std::vector<std::string>& options) {
  std::vector<std::string> words = probeCommand({});
  for (const std::string& word : report.option()) words.push_back(word);
  words.insert(words.end(), options.begin(), options.end());
  return words;
}

}  // namespace

ProbeSession::ProbeSession(const std::vector<std::string>& probeOptions,
                           std::optional<std::vector<std::string>> environment)
    : paths(folder.session()),
      report(folder.file("report")),
      host(paths, probeWords(report, probeOptions), std::move(environment)) {}

// The probe's "ready" line is waited for only once the host serves, and that wait gets the full
// time again.
bool ProbeSession::ready(int milliseconds) const {
  return host.waitUntilServing(milliseconds) && report.waitFor("ready", milliseconds);
}

}  // namespace pevra
