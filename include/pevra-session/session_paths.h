// SessionPaths: where one session lives on disk, its socket and its note file.
//
// The executable receives both paths ready-made (SessionPaths::at); an application that names
// sessions derives them from a folder and a session name (SessionPaths::named), so that it, the
// helper executable and the control operations agree on where a session lives. Nothing here
// touches the file system; named() and problem() read the environment only for the fallback
// folder below.
//
// The naming rule. The session NAME in FOLDER is FOLDER/NAME.sock and FOLDER/NAME.json while that
// socket path has at most 100 UTF-8 bytes (a Unix-domain address holds 103). A longer one moves
// both files to the fallback folder, defaultFolder(), as NAME-DIGEST.sock and NAME-DIGEST.json,
// where DIGEST is the 64-bit FNV-1a hash of FOLDER's path (trailing slashes left out) in 16
// lowercase hexadecimal digits: two applications with different long folders and the same name
// get two sessions, and each application finds its own again. A name that is empty, "." or "..",
// or holds "/" or a NUL byte, or whose socket path would exceed 103 bytes even in the fallback
// folder, names no session: named() gives nothing and problem() says why.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pevra {

class SessionPaths {
 public:
  // Why a folder and a name give no session paths.
  enum class Problem {
    emptyName,        // ""
    reservedName,     // "." or "..", which name folders, not files
    separatorInName,  // a "/", which would put the files in another folder
    nulInName,        // a NUL byte, which no file name can hold
    emptyFolder,      // "" as the folder, which is no place at all
    tooLong,          // the socket path does not fit even in the fallback folder
  };

  // The two paths exactly as given, socket first.
  static SessionPaths at(std::string socket, std::string note);

  // The paths of the session `name` in `folder` by the naming rule above; nothing when the name
  // is invalid or fits nowhere.
  static std::optional<SessionPaths> named(const std::filesystem::path& folder,
                                           std::string_view name);

  // Why named() gives nothing for these arguments; nothing when it gives paths.
  static std::optional<Problem> problem(const std::filesystem::path& folder, std::string_view name);

  // The per-user folder for sessions that have no folder of their own, and the fallback folder of
  // the naming rule: "$XDG_RUNTIME_DIR/pevra-session" when XDG_RUNTIME_DIR is an absolute path to
  // a folder private to this user (the login manager's per-user folder, which nobody else can
  // reach and which goes away at logout), else "/tmp/pevra-session-<real uid>". The host creates
  // the last component (mode 0700) when it starts.
  static std::filesystem::path defaultFolder();

  const std::string& socket() const { return socket_; }
  const std::string& note() const { return note_; }

  bool operator==(const SessionPaths&) const = default;

 private:
  SessionPaths(std::string socket, std::string note)
      : socket_(std::move(socket)), note_(std::move(note)) {}

  std::string socket_;
  std::string note_;
};

}  // namespace pevra
