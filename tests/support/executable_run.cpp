/*
 * Runs the built executable as a child with standard input from /dev/null and its standard output
 * and error on two close-on-exec pipes. It reads both pipes to their ends, then reaps the child
 * and turns its wait status into one number. The parent closes the pipes' write ends right after
 * spawning, so each read end reports end-of-file once the child and anything it left running have
 * closed theirs.
 */
#include "support/executable_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace pevra {

namespace {

// Gives argv/envp-style pointers into `words`, ending with a null. They stay valid only while
// `words` lives unchanged, which is why argv and envp are built after the last change to words and
// variables.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> result;
  for (auto& word : words) result.push_back(word.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

Outcome runExecutable(const std::vector<std::string>& arguments,
                      const std::optional<std::vector<std::string>>& environment) {
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of the child except where dup2 places them on descriptors 1 and
  // 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> words{PEVRA_EXECUTABLE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Without a given environment, envp is built from an empty list and left unused; the child
  // inherits `environ` instead.
  std::vector<std::string> variables = environment.value_or(std::vector<std::string>{});
  auto argv = pointers(words);
  auto envp = pointers(variables);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, PEVRA_EXECUTABLE, &actions, nullptr, argv.data(),
                                    environment ? envp.data() : environ);
  // Closing the write ends in the parent is what lets the reads below end; while the parent held
  // them, no read end would report end-of-file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");

  // Both pipes at once: a command that fills one while the test waits on the other must not hang.
  Outcome outcome;
  pollfd sources[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    // A failed poll, such as one interrupted by a signal, is simply tried again.
    if (::poll(sources, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (sources[i].fd < 0 || sources[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(sources[i].fd, buffer, sizeof buffer);
      // A read of 0 (end-of-file) or an error closes that pipe and drops it from the poll, because
      // poll skips a negative fd.
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(sources[i].fd);
        sources[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9), for example, gives 137, as a shell reports it.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace pevra
