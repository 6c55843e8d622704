#include "pevra-session/session_paths.h"

#include <unistd.h>

#include "platform/platform.h"

namespace pevra {

namespace {

// Socket paths longer than this move to the fallback folder, which keeps them well within the
// 103 bytes a Unix-domain address can hold.
constexpr std::size_t longestSocketInFolder = 100;

}  // namespace

SessionPaths::SessionPaths(std::string socket, std::string note)
    : socket_(std::move(socket)), note_(std::move(note)) {}

SessionPaths::SessionPaths(const std::filesystem::path& folder, const std::string& name) {
  std::string where = folder.string();
  socket_ = platform::appendComponent(where, name + ".sock");
  if (socket_.size() > longestSocketInFolder) {
    where = "/tmp/pevra-session-" + std::to_string(::getuid());
    socket_ = platform::appendComponent(where, name + ".sock");
  }
  note_ = platform::appendComponent(where, name + ".json");
}

}  // namespace pevra
