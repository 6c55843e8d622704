#include "support/temporary_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace pevra {

TemporaryFolder::TemporaryFolder() {
  char pattern[] = "/tmp/pevra-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  ::chmod(path_.c_str(), 0700);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // A test may have made the folder a link or taken its permissions; removal must still work.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::file(const std::string& name) const {
  return path_ + "/" + name;
}

SessionPaths TemporaryFolder::session(const std::string& name) const {
  return SessionPaths::at(file(name + ".sock"), file(name + ".json"));
}

}  // namespace pevra
