#include "pevra-session/session_paths.h"

#include <unistd.h>

#include <cstdlib>

#include "content_hash.h"
#include "platform/platform.h"
#include "session_io.h"

namespace pevra {

namespace {

// Socket paths in the given folder longer than this move to the fallback folder, which keeps them
// well within the 103 bytes a Unix-domain address can hold.
constexpr std::size_t longestSocketInFolder = 100;

// The folder's path as the digest sees it: "/a/b/" and "/a/b" are one folder.
std::string folderText(const std::filesystem::path& folder) {
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<SessionPaths::Problem> nameProblem(std::string_view name) {
  using Problem = SessionPaths::Problem;
  if (name.empty()) return Problem::emptyName;
  if (name == "." || name == "..") return Problem::reservedName;
  if (name.find('/') != std::string_view::npos) return Problem::separatorInName;
  if (name.find('\0') != std::string_view::npos) return Problem::nulInName;
  return std::nullopt;
}

// The folder the files go in and the stem of their names, or nothing when they fit nowhere.
struct Placement {
  std::string folder;
  std::string stem;
};

std::optional<Placement> place(const std::filesystem::path& folder, std::string_view name) {
  Placement placement{folder.string(), std::string(name)};
  if (platform::appendComponent(placement.folder, placement.stem + ".sock").size() <=
      longestSocketInFolder)
    return placement;
  const std::string original = folderText(folder);
  placement.folder = SessionPaths::defaultFolder().string();
  placement.stem +=
      "-" + ContentHash::hex(ContentHash::fnv1a(original.data(), original.size()), true);
  if (platform::appendComponent(placement.folder, placement.stem + ".sock").size() >
      SessionIO::maximumSocketPath)
    return std::nullopt;
  return placement;
}

}  // namespace

SessionPaths SessionPaths::at(std::string socket, std::string note) {
  return SessionPaths(std::move(socket), std::move(note));
}

std::optional<SessionPaths::Problem> SessionPaths::problem(const std::filesystem::path& folder,
                                                           std::string_view name) {
  if (const auto bad = nameProblem(name)) return bad;
  if (folder.empty()) return Problem::emptyFolder;
  if (!place(folder, name)) return Problem::tooLong;
  return std::nullopt;
}

std::optional<SessionPaths> SessionPaths::named(const std::filesystem::path& folder,
                                                std::string_view name) {
  if (nameProblem(name) || folder.empty()) return std::nullopt;
  const auto placement = place(folder, name);
  if (!placement) return std::nullopt;
  return SessionPaths(platform::appendComponent(placement->folder, placement->stem + ".sock"),
                      platform::appendComponent(placement->folder, placement->stem + ".json"));
}

std::filesystem::path SessionPaths::defaultFolder() {
  // getenv is safe here as long as nobody changes the environment meanwhile, which a library
  // cannot prevent and no application does from several threads.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && SessionIO::isPrivateFolder(runtime))
    return std::filesystem::path(runtime) / "pevra-session";
  return "/tmp/pevra-session-" + std::to_string(::getuid());
}

}  // namespace pevra
