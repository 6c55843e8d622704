// session_example: what an application that embeds the terminal view does with pevra-session's
// library. It lists the running sessions of a folder, ends one, and installs the helper.
//
//   session_example list FOLDER
//   session_example end FOLDER NAME [MILLISECONDS]
//   session_example install BUNDLED FOLDER [--keep]
//
// Exit status: 0 on success, 1 when there was nothing to list or the helper could not be
// installed, 64 for a command line it does not understand.
#include <pevra-session/session_control.h>
#include <pevra-session/session_paths.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr int misuse = 64;

// Every note file names a session; the session runs when its host still answers.
int list(const std::filesystem::path& folder) {
  std::error_code error;
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".json") continue;
    const std::string name = entry.path().stem().string();
    const auto paths = pevra::SessionPaths::named(folder, name);
    if (!paths) continue;
    if (const auto program = pevra::SessionControl::running(*paths)) {
      std::printf("%s\t%s\n", name.c_str(), program->c_str());
      ++found;
    }
  }
  return found > 0 ? 0 : 1;
}

int end(const std::filesystem::path& folder, const std::string& name, std::int32_t milliseconds) {
  const auto paths = pevra::SessionPaths::named(folder, name);
  if (!paths) return misuse;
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
