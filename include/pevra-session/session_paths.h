// SessionPaths: where one session lives on disk, its socket and its note file.
//
// The executable receives both paths ready-made; an application that names sessions derives them
// from a folder and a session name, so that it, the helper executable and the control operations
// agree on where a session lives. Nothing here touches the file system.
#pragma once

#include <filesystem>
#include <string>

namespace pevra {

class SessionPaths {
 public:
  // The two paths as given, socket first.
  SessionPaths(std::string socket, std::string note);

  // `folder`/`name`.sock and `folder`/`name`.json. When the socket path would exceed 100 UTF-8
  // bytes, both files move to the per-user fallback folder "/tmp/pevra-session-<uid>", because a
  // Unix-domain socket path has a hard length limit and the note always sits beside its socket.
  SessionPaths(const std::filesystem::path& folder, const std::string& name);

  const std::string& socket() const { return socket_; }
  const std::string& note() const { return note_; }

  bool operator==(const SessionPaths&) const = default;

 private:
  std::string socket_;
  std::string note_;
};

}  // namespace pevra
