// The C interface: thin wrappers that keep every C++ exception (in practice only running out of
// memory) on this side of the boundary and record why a call failed for the calling thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "pevra-session/pevra_session.h"
#include "pevra-session/session_control.h"
#include "pevra-session/session_list.h"
#include "pevra-session/session_paths.h"
#include "platform/platform.h"
#include "session_io.h"
#include "session_wire.h"

using namespace pevra;

static_assert(PEVRA_SESSION_PROTOCOL == SessionWire::version,
              "version.h must announce the protocol the library speaks");

struct pevra_session_paths {
  SessionPaths paths;
};

struct pevra_session_list {
  std::vector<SessionEntry> sessions;
};

namespace {

thread_local int lastError = PEVRA_SESSION_OK;

// Records the outcome and passes the result through, so that each return says both.
template <typename Result>
Result outcome(int error, Result result) {
  lastError = error;
  return result;
}

long copyOut(const std::string& text, char* buffer, std::size_t size) {
  if (size > 0 && buffer != nullptr) {
    const std::size_t count = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
  }
  return static_cast<long>(text.size());
}

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// Why nothing answers at a session's paths: a folder that is there but not private is worth
// telling apart from a session that is simply not running.
int absence(const SessionPaths& paths) {
  const std::string folder = platform::folderOf(paths.note());
  if (exists(folder) && !SessionIO::isPrivateFolder(folder)) return PEVRA_SESSION_ERROR_FOLDER;
  return PEVRA_SESSION_ERROR_NOT_RUNNING;
}

const SessionEntry* at(const pevra_session_list* list, std::size_t index) {
  return list != nullptr && index < list->sessions.size() ? &list->sessions[index] : nullptr;
}

// The three state questions share their outcomes: nothing answers (a reason as for running), an
// answer without the member asked for (-1 and PEVRA_SESSION_OK), or the text.
template <typename Member>
long stateText(const pevra_session_paths* paths, char* buffer, size_t size, Member member) {
  if (paths == nullptr) return outcome(PEVRA_SESSION_ERROR_ARGUMENT, -1L);
  try {
    const auto state = SessionControl::state(paths->paths);
    if (!state) return outcome(absence(paths->paths), -1L);
    const std::optional<std::string> text = member(*state);
    return outcome(PEVRA_SESSION_OK, text ? copyOut(*text, buffer, size) : -1L);
  } catch (...) {
    return outcome(PEVRA_SESSION_ERROR_MEMORY, -1L);
  }
}

}  // namespace

extern "C" {

int pevra_session_last_error(void) {
  return lastError;
}

const char* pevra_session_error_text(int error) {
  switch (error) {
    case PEVRA_SESSION_OK:
      return "no error";
    case PEVRA_SESSION_ERROR_ARGUMENT:
      return "an argument is missing or out of range";
    case PEVRA_SESSION_ERROR_MEMORY:
      return "memory ran out";
    case PEVRA_SESSION_ERROR_NAME:
      return "the session name is not valid";
    case PEVRA_SESSION_ERROR_FOLDER:
      return "the session folder is not private to this user";
    case PEVRA_SESSION_ERROR_NOT_RUNNING:
      return "no session is running there";
    case PEVRA_SESSION_ERROR_OTHER_VERSION:
      return "the session was started by another version of pevra-session";
    case PEVRA_SESSION_ERROR_UNREADABLE:
      return "the executable to install cannot be read";
    case PEVRA_SESSION_ERROR_INSTALL:
      return "the executable could not be installed in the folder";
    default:
      return "unknown error";
  }
}

const char* pevra_session_version(void) {
  return PEVRA_SESSION_VERSION;
}

int pevra_session_protocol(void) {
  return SessionWire::version;
}

pevra_session_paths* pevra_session_paths_new(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr)
    return outcome<pevra_session_paths*>(PEVRA_SESSION_ERROR_ARGUMENT, nullptr);
  try {
    auto paths = SessionPaths::named(std::filesystem::path(folder), name);
    if (!paths) {
      const bool noFolder =
          SessionPaths::problem(folder, name) == SessionPaths::Problem::emptyFolder;
      return outcome<pevra_session_paths*>(
          noFolder ? PEVRA_SESSION_ERROR_ARGUMENT : PEVRA_SESSION_ERROR_NAME, nullptr);
    }
    return outcome(PEVRA_SESSION_OK, new pevra_session_paths{std::move(*paths)});
  } catch (...) {
    return outcome<pevra_session_paths*>(PEVRA_SESSION_ERROR_MEMORY, nullptr);
  }
}

void pevra_session_paths_free(pevra_session_paths* paths) {
  delete paths;
}

const char* pevra_session_paths_socket(const pevra_session_paths* paths) {
  return paths ? paths->paths.socket().c_str() : nullptr;
}

const char* pevra_session_paths_note(const pevra_session_paths* paths) {
  return paths ? paths->paths.note().c_str() : nullptr;
}

long pevra_session_running(const pevra_session_paths* paths, char* buffer, size_t size) {
  if (paths == nullptr) return outcome(PEVRA_SESSION_ERROR_ARGUMENT, -1L);
  try {
    const auto session = SessionControl::find(paths->paths);
    if (!session) return outcome(absence(paths->paths), -1L);
    if (!session->current()) return outcome(PEVRA_SESSION_ERROR_OTHER_VERSION, -1L);
    return outcome(PEVRA_SESSION_OK, copyOut(session->note.program, buffer, size));
  } catch (...) {
    return outcome(PEVRA_SESSION_ERROR_MEMORY, -1L);
  }
}

void pevra_session_end(const pevra_session_paths* paths, int32_t milliseconds) {
  if (paths == nullptr) {
    lastError = PEVRA_SESSION_ERROR_ARGUMENT;
    return;
  }
  try {
    SessionControl::end(paths->paths, milliseconds);
    lastError = PEVRA_SESSION_OK;
  } catch (...) {
    lastError = PEVRA_SESSION_ERROR_MEMORY;
  }
}

long pevra_session_helper(const char* bundled, const char* folder, int keeping, char* buffer,
                          size_t size) {
  if (bundled == nullptr || folder == nullptr) return outcome(PEVRA_SESSION_ERROR_ARGUMENT, -1L);
  try {
    const auto installed = SessionControl::helper(bundled, folder, keeping != 0);
    if (installed) return outcome(PEVRA_SESSION_OK, copyOut(installed->string(), buffer, size));
    // Told apart after the fact, so that the installation itself stays one operation.
    const bool readable = ::access(bundled, R_OK) == 0 && !std::filesystem::is_directory(bundled);
    return outcome(readable ? PEVRA_SESSION_ERROR_INSTALL : PEVRA_SESSION_ERROR_UNREADABLE, -1L);
  } catch (...) {
    return outcome(PEVRA_SESSION_ERROR_MEMORY, -1L);
  }
}

pevra_session_list* pevra_session_list_new(const char* folder) {
  if (folder == nullptr) return outcome<pevra_session_list*>(PEVRA_SESSION_ERROR_ARGUMENT, nullptr);
  try {
    if (exists(folder) && !SessionIO::isPrivateFolder(folder))
      return outcome<pevra_session_list*>(PEVRA_SESSION_ERROR_FOLDER, nullptr);
    return outcome(PEVRA_SESSION_OK, new pevra_session_list{SessionControl::list(folder)});
  } catch (...) {
    return outcome<pevra_session_list*>(PEVRA_SESSION_ERROR_MEMORY, nullptr);
  }
}

void pevra_session_list_free(pevra_session_list* list) {
  delete list;
}

size_t pevra_session_list_count(const pevra_session_list* list) {
  return list ? list->sessions.size() : 0;
}

const char* pevra_session_list_name(const pevra_session_list* list, size_t index) {
  const SessionEntry* session = at(list, index);
  return session ? session->name.c_str() : nullptr;
}

const char* pevra_session_list_program(const pevra_session_list* list, size_t index) {
  const SessionEntry* session = at(list, index);
  return session ? session->note.program.c_str() : nullptr;
}

const char* pevra_session_list_socket(const pevra_session_list* list, size_t index) {
  const SessionEntry* session = at(list, index);
  return session ? session->paths.socket().c_str() : nullptr;
}

const char* pevra_session_list_note(const pevra_session_list* list, size_t index) {
  const SessionEntry* session = at(list, index);
  return session ? session->paths.note().c_str() : nullptr;
}

int32_t pevra_session_list_host(const pevra_session_list* list, size_t index) {
  const SessionEntry* session = at(list, index);
  return session ? session->note.host : -1;
}

int pevra_session_list_version(const pevra_session_list* list, size_t index) {
  const SessionEntry* session = at(list, index);
  return session ? session->note.version : -1;
}

int64_t pevra_session_list_started(const pevra_session_list* list, size_t index) {
  const SessionEntry* session = at(list, index);
  return session ? session->started : -1;
}

long pevra_session_title(const pevra_session_paths* paths, char* buffer, size_t size) {
  return stateText(paths, buffer, size, [](const SessionState& state) { return state.title; });
}

long pevra_session_directory(const pevra_session_paths* paths, char* buffer, size_t size) {
  return stateText(paths, buffer, size, [](const SessionState& state) { return state.directory; });
}

long pevra_session_state(const pevra_session_paths* paths, char* buffer, size_t size) {
  return stateText(paths, buffer, size, [](const SessionState& state) {
    return std::optional<std::string>(state.json());
  });
}

}  // extern "C"
