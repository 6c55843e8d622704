// SessionControl::helper: installs the executable under a name derived from its contents, so that
// every build of the helper gets its own name and a running host is never overwritten in place.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pevra-session/session_control.h"
#include "platform/platform.h"

namespace pevra {

namespace SessionControl {

namespace {

constexpr const char* prefix = "pevra-session-";
constexpr mode_t folderMode = 0700;
constexpr mode_t copyMode = 0755;

// 64-bit FNV-1a.
std::uint64_t contentHash(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3;
  }
  return hash;
}

std::string installedName(const std::vector<std::uint8_t>& bytes) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(contentHash(bytes)));
  return prefix + std::string(digits);
}

// Removes every other copy, and the temporary files of any caller, which share the prefix.
void removeOthers(const std::string& folder, const std::string& keep) {
  const auto names = platform::listDirectory(folder);
  if (!names) return;
  const std::string_view start(prefix);
  for (const std::string& name : *names) {
    if (name.starts_with(start) && name != keep)
      platform::removeEntry(platform::appendComponent(folder, name));
  }
}

}  // namespace

std::optional<std::filesystem::path> helper(const std::filesystem::path& bundled,
                                            const std::filesystem::path& folder, bool keeping) {
  const auto bytes = platform::readFile(bundled.string());
  if (!bytes) return std::nullopt;
  const std::string where = folder.string();
  const std::string name = installedName(*bytes);
  const std::string target = platform::appendComponent(where, name);

  platform::createDirectories(where, folderMode);
  // Cleaning comes before the identical-copy check, so that it happens on every call.
  if (!keeping) removeOthers(where, name);

  if (platform::isExecutableFile(target)) {
    const auto installed = platform::readFile(target);
    if (installed && *installed == *bytes) return std::filesystem::path(target);
  }

  // A temporary file per process keeps concurrent installers apart; the rename then replaces the
  // target in one step, so a host being started never sees a half-written copy.
  const std::string temporary = target + "." + std::to_string(::getpid()) + ".new";
  if (!platform::writeFile(temporary, *bytes) || !platform::setPermissions(temporary, copyMode)) {
    platform::removeEntry(temporary);
    return std::nullopt;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) platform::removeEntry(temporary);

  if (!platform::isExecutableFile(target)) return std::nullopt;
  return std::filesystem::path(target);
}

}  // namespace SessionControl

}  // namespace pevra
