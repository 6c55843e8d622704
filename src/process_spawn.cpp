/*
 * Builds one posix_spawn call from chained steps: the constructor initializes the file actions and
 * attributes, each step adds to them or to the saved flags, signal sets and environment, and
 * start() applies the attributes and spawns. The first nonzero error from any step is kept in
 * error_ and makes every start() return it without spawning. The destructor releases only what
 * initialized successfully.
 */
#include "process_spawn.h"

#include <signal.h>

#include <cerrno>

#include "platform/platform.h"

extern char** environ;

namespace pevra {

Spawn::Spawn() {
  ::sigemptyset(&defaults_);
  ::sigemptyset(&mask_);
  note(::posix_spawn_file_actions_init(&actions_));
  // error_ was zero before this, so it now holds exactly the init result; zero means the actions
  // exist.
  actionsMade_ = error_ == 0;
  const int made = ::posix_spawnattr_init(&attributes_);
  note(made);
  // Checked on its own result, since error_ may already hold a failure of the actions' init.
  attributesMade_ = made == 0;
}

Spawn::~Spawn() {
  if (actionsMade_) ::posix_spawn_file_actions_destroy(&actions_);
  if (attributesMade_) ::posix_spawnattr_destroy(&attributes_);
}

// Only the first failure is kept; later ones, often consequences of it, do not overwrite it.
void Spawn::note(int error) {
  if (error_ == 0) error_ = error;
}

Spawn& Spawn::open(int fd, const std::string& path, int flags, mode_t mode) {
  if (actionsMade_)
    note(::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, mode));
  return *this;
}

Spawn& Spawn::duplicate(int from, int to) {
  if (actionsMade_) note(::posix_spawn_file_actions_adddup2(&actions_, from, to));
  return *this;
}

Spawn& Spawn::cleanSignals() {
  platform::fillEverySignal(defaults_);
  ::sigemptyset(&mask_);
  flags_ |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  return *this;
}

Spawn& Spawn::newSession() {
  flags_ |= platform::newSessionFlag();
  return *this;
}

Spawn& Spawn::onlyActionDescriptors(int limit) {
  if (actionsMade_ && !platform::closeOtherDescriptors(actions_, flags_, limit)) note(EINVAL);
  return *this;
}

Spawn& Spawn::environment(std::vector<std::string> entries) {
  environment_ = std::move(entries);
  return *this;
}

Spawn::Result Spawn::start(const std::vector<std::string>& command, bool searchPath) {
  // A remembered step failure wins over everything, even an empty command.
  if (error_ != 0) return {0, error_};
  if (command.empty()) return {0, EINVAL};
  if (const int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults_))
    return {0, error};
  if (const int error = ::posix_spawnattr_setsigmask(&attributes_, &mask_)) return {0, error};
  if (const int error = ::posix_spawnattr_setflags(&attributes_, flags_)) return {0, error};

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  // Without environment(), the child gets the caller's current environ.
  char** environmentVector = ::environ;
  if (environment_) {
    envp.reserve(environment_->size() + 1);
    // The pointers go into the Spawn's own strings, which stay alive across the spawn call.
    for (std::string& entry : *environment_) envp.push_back(entry.data());
    envp.push_back(nullptr);
    environmentVector = envp.data();
  }

  pid_t child = 0;
  const int error =
      searchPath
          ? ::posix_spawnp(&child, argv[0], &actions_, &attributes_, argv.data(), environmentVector)
          : ::posix_spawn(&child, argv[0], &actions_, &attributes_, argv.data(), environmentVector);
  if (error != 0) return {0, error};
  return {child, 0};
}

}  // namespace pevra
