// Spawn: one process start through posix_spawn, with its file actions and attributes owned.
//
// A Spawn collects what the child should get (descriptors opened or duplicated onto given numbers,
// clean signal dispositions and mask, a session of its own, nothing inherited beyond what the file
// actions set up) and then starts the child once or more. The file actions and attributes are
// released when the Spawn goes away. A step that the platform refuses is remembered, and every
// later start() reports that error instead of starting anything, so callers may chain the steps
// and check once. Not for use from more than one thread at a time.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pevra {

class Spawn {
 public:
  // What start() gives: the child's process id, or the error number that kept it from starting.
  struct Result {
    pid_t process = 0;
    int error = 0;
    explicit operator bool() const { return process > 0; }
  };

  Spawn();
  ~Spawn();
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // Opens `path` in the child on descriptor `fd`.
  Spawn& open(int fd, const std::string& path, int flags, mode_t mode = 0);
  // Duplicates the child's descriptor `from` onto `to`.
  Spawn& duplicate(int from, int to);
  // Starts the child with every signal at its default disposition and nothing blocked, whatever
  // the caller ignores or blocks, which would otherwise pass to it.
  Spawn& cleanSignals();
  // Starts the child as the leader of a new session (and so of a new process group).
  Spawn& newSession();
  // Lets the child inherit no descriptor except those the file actions set up, all of which must
  // be below `limit`.
  Spawn& onlyActionDescriptors(int limit = 3);
  // Gives the child exactly these "NAME=value" entries as its environment instead of the
  // caller's.
  Spawn& environment(std::vector<std::string> entries);

  // Starts `command[0]` with `command` as its arguments. With `searchPath`, a first word without
  // a slash is looked up along PATH (the execvp rule). An empty command gives EINVAL.
  Result start(const std::vector<std::string>& command, bool searchPath);

 private:
  void note(int error);

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actionsMade_ = false;
  bool attributesMade_ = false;
  short flags_ = 0;
  sigset_t defaults_;
  sigset_t mask_;
  std::optional<std::vector<std::string>> environment_;
  int error_ = 0;
};

}  // namespace pevra
