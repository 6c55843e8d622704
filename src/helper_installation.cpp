// SessionControl::helper: installs the executable under a name derived from its contents, so that
// every build of the helper gets its own name and a running host is never overwritten in place.
#include <unistd.h>

#include <string>
#include <string_view>

#include "content_hash.h"
#include "pevra-session/session_control.h"
#include "platform/platform.h"

namespace pevra {

namespace SessionControl {

namespace {

constexpr std::string_view prefix = "pevra-session-";
constexpr mode_t folderMode = 0700;
constexpr mode_t copyMode = 0755;

std::string installedName(const std::vector<std::uint8_t>& bytes) {
  return std::string(prefix) +
         ContentHash::hex(ContentHash::fnv1a(bytes.data(), bytes.size()), false);
}

// True for the names this operation gives copies: the prefix and 1 to 16 lowercase hexadecimal
// digits (the hash without its leading zeros). Nothing else in the folder is ever removed: not
// "pevra-session-data", not a wrapper script, not another caller's temporary file.
bool isCopyName(std::string_view name) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  return !digits.empty() && digits.size() <= 16 &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes every other copy: regular files only, so that a folder or a link that happens to carry
// such a name stays with whatever it holds.
void removeOthers(const std::string& folder, const std::string& keep) {
  const auto names = platform::listDirectory(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (isCopyName(name) && name != keep)
      platform::removeRegularFile(platform::appendComponent(folder, name));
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

  // A private temporary file per call, made exclusively and never through a link, keeps
  // concurrent installers (threads of one process as well) from writing into each other's copy.
  // Its name starts with a dot, so no cleaning removes it while it is being written. The rename
  // then replaces the target in one step, so a host being started never sees a half-written copy.
  const auto temporary = platform::writeTemporaryFile(where, "." + name + ".", *bytes, copyMode);
  if (!temporary) return std::nullopt;
  if (::rename(temporary->c_str(), target.c_str()) != 0) ::unlink(temporary->c_str());

  if (!platform::isExecutableFile(target)) return std::nullopt;
  return std::filesystem::path(target);
}

}  // namespace SessionControl

}  // namespace pevra
