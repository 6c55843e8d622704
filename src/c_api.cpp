// The C interface: thin wrappers that keep every C++ exception (in practice only running out of
// memory) on this side of the boundary.
#include <cstring>
#include <string>

#include "pevra-session/pevra_session.h"
#include "pevra-session/session_control.h"
#include "pevra-session/session_paths.h"

using namespace pevra;

// Opaque handle for C callers, owning one SessionPaths; it is made only by pevra_session_paths_new
// and must be released with pevra_session_paths_free.
struct pevra_session_paths {
  SessionPaths paths;
};

namespace {

// Copies as much of `text` as fits, NUL-terminated, and returns the full length so the caller can
// tell it was cut: "abcdef" into size 4 writes "abc\0" and returns 6. With no buffer or size 0
// nothing is written, so a caller can ask for the length first.
long copyOut(const std::string& text, char* buffer, std::size_t size) {
  if (size > 0 && buffer != nullptr) {
    const std::size_t count = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
  }
  return static_cast<long>(text.size());
}

}  // namespace

extern "C" {

// Null when either argument is null, when named() rejects the folder or name, or when allocation
// throws.
pevra_session_paths* pevra_session_paths_new(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr) return nullptr;
  try {
    auto paths = SessionPaths::named(std::filesystem::path(folder), name);
    if (!paths) return nullptr;
    return new pevra_session_paths{std::move(*paths)};
  } catch (...) {
    return nullptr;
  }
}

void pevra_session_paths_free(pevra_session_paths* paths) {
  delete paths;
}

// The string belongs to the handle and is valid only until pevra_session_paths_free.
const char* pevra_session_paths_socket(const pevra_session_paths* paths) {
  return paths ? paths->paths.socket().c_str() : nullptr;
}

const char* pevra_session_paths_note(const pevra_session_paths* paths) {
  return paths ? paths->paths.note().c_str() : nullptr;
}

// -1 for a null handle, when running() gives nothing, or when an exception is caught; otherwise
// the program name's full length.
long pevra_session_running(const pevra_session_paths* paths, char* buffer, size_t size) {
  if (paths == nullptr) return -1;
  try {
    const auto program = SessionControl::running(paths->paths);
    return program ? copyOut(*program, buffer, size) : -1;
  } catch (...) {
    return -1;
  }
}

// Any exception is swallowed, since this call has no result to report failure with.
void pevra_session_end(const pevra_session_paths* paths, int32_t milliseconds) {
  if (paths == nullptr) return;
  try {
    SessionControl::end(paths->paths, milliseconds);
  } catch (...) {
  }
}

long pevra_session_helper(const char* bundled, const char* folder, int keeping, char* buffer,
                          size_t size) {
  if (bundled == nullptr || folder == nullptr) return -1;
  try {
    const auto installed = SessionControl::helper(bundled, folder, keeping != 0);
    return installed ? copyOut(installed->string(), buffer, size) : -1;
  } catch (...) {
    return -1;
  }
}

// Each of title, directory and state queries the host anew, so two calls connect twice and may see
// different states.
long pevra_session_title(const pevra_session_paths* paths, char* buffer, size_t size) {
  if (paths == nullptr) return -1;
  try {
    const auto state = SessionControl::state(paths->paths);
    return state && state->title ? copyOut(*state->title, buffer, size) : -1;
  } catch (...) {
    return -1;
  }
}

long pevra_session_directory(const pevra_session_paths* paths, char* buffer, size_t size) {
  if (paths == nullptr) return -1;
  try {
    const auto state = SessionControl::state(paths->paths);
    return state && state->directory ? copyOut(*state->directory, buffer, size) : -1;
  } catch (...) {
    return -1;
  }
}

long pevra_session_state(const pevra_session_paths* paths, char* buffer, size_t size) {
  if (paths == nullptr) return -1;
  try {
    const auto state = SessionControl::state(paths->paths);
    return state ? copyOut(state->json(), buffer, size) : -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
