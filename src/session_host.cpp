// Placeholder until the host lands; replaced by the host's own sources.
#include "session_host.h"

SessionHost::SessionHost(SessionPaths, std::string, std::vector<std::string>, std::optional<std::string>) {}

std::int32_t SessionHost::run() {
  throw Failure(Failure::Variant::socket, "not built yet");
}
