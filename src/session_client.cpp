// Placeholder until the attach client lands; replaced by the client's own source.
#include "session_client.h"

namespace SessionClient {
std::int32_t attach(const SessionPaths&, const std::string&, const std::vector<std::string>&,
                    const std::string&) {
  return 1;
}
}  // namespace SessionClient
