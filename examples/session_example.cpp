// session_example: what an application that embeds the terminal view does with pevra-session's
// library. It lists the running sessions of a folder, ends one, and installs the helper.
//
//   session_example list FOLDER
//   session_example end FOLDER NAME [MILLISECONDS]
//   session_example install BUNDLED FOLDER [--keep]
//
// Exit status: 0 on success, 1 when there was nothing to list, no such session, or the helper
// could not be installed, 64 for a command line it does not understand.
#include <pevra-session/session_control.h>
#include <pevra-session/session_list.h>
#include <pevra-session/session_paths.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int misuse = 64;

int list(const std::filesystem::path& folder) {
  const auto sessions = pevra::SessionControl::list(folder);
  for (const pevra::SessionEntry& session : sessions)
    std::printf("%s\t%s\t%d%s\n", session.name.c_str(), session.note.program.c_str(),
                static_cast<int>(session.note.host), session.current() ? "" : "\tother version");
  return sessions.empty() ? 1 : 0;
}

int end(const std::filesystem::path& folder, const std::string& name, std::int32_t milliseconds) {
  const auto paths = pevra::SessionPaths::named(folder, name);
  if (!paths) return misuse;
  if (!pevra::SessionControl::find(*paths)) return 1;
  pevra::SessionControl::end(*paths, milliseconds);
  return 0;
}

int install(const std::filesystem::path& bundled, const std::filesystem::path& folder,
            bool keeping) {
  const auto installed = pevra::SessionControl::helper(bundled, folder, keeping);
  if (!installed) return 1;
  std::printf("%s\n", installed->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "list" && argc == 3) return list(argv[2]);
  if (command == "end" && (argc == 4 || argc == 5))
    return end(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 1000);
  if (command == "install" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "--keep")))
    return install(argv[2], argv[3], argc == 5);
  std::fprintf(stderr,
               "usage: %s list FOLDER | end FOLDER NAME [MILLISECONDS] | "
               "install BUNDLED FOLDER [--keep]\n",
               argc > 0 ? argv[0] : "session_example");
  return misuse;
}
