// ProbeSession: the usual subject of a host test, a real `pevra-session host` in a private
// temporary folder whose program is the probe, reporting to a file in the same folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/probe_report.h"
#include "support/temporary_folder.h"

namespace pevra {

struct ProbeSession {
  // Starts the host with the probe and `probeOptions` (the report option is added).
  explicit ProbeSession(const std::vector<std::string>& probeOptions,
                        std::optional<std::vector<std::string>> environment = std::nullopt);

  // True once the host serves and the probe has reported its start-up.
  bool ready(int milliseconds = 5000) const;

  TemporaryFolder folder;
  SessionPaths paths;
  ProbeReport report;
  HostProcess host;
};

}  // namespace pevra
