// TemporaryFolder: a private folder (mode 0700, owned by the test's user) under /tmp that is
// removed with everything in it when the object goes away. Session tests put their socket and
// note files in one, so that tests never see each other's sessions.
#pragma once

#include <string>

#include "pevra-session/session_paths.h"

namespace pevra {

class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

  // `path()`/`name`.
  std::string file(const std::string& name) const;

  // `name`.sock and `name`.json in this folder.
  SessionPaths session(const std::string& name = "session") const;

 private:
  std::string path_;
};

}  // namespace pevra
