/* pevra_session.h: the C interface to the session control operations, for applications written
 * in C or in any language that can call C (Swift, Rust, Go, Python's ctypes).
 *
 * A session is named by a pevra_session_paths handle, which the caller creates from a folder and
 * a session name and releases with pevra_session_paths_free. Texts are NUL-terminated UTF-8.
 * Results that are texts go into a buffer the caller owns: each such function returns the full
 * length of the text in bytes (without the terminating NUL), writes as much of it as fits into
 * `buffer` followed by a NUL (nothing when `size` is 0, and `buffer` may then be NULL), and returns
 * -1 when there is no text. A result not smaller than `size` means the text was cut: call again
 * with a buffer of at least that length plus one.
 *
 * No function throws, prints or exits. Every function blocks the calling thread and may be called
 * from any thread; a handle may be shared between threads as long as nobody frees it meanwhile. */
#ifndef PEVRA_SESSION_PEVRA_SESSION_H
#define PEVRA_SESSION_PEVRA_SESSION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pevra_session_paths pevra_session_paths;

/* The socket and note paths of the session `name` in `folder`: `folder`/`name`.sock and
 * `folder`/`name`.json while that socket path has at most 100 bytes. A longer one moves both files
 * to the per-user fallback folder as `name`-DIGEST.sock and `name`-DIGEST.json, where DIGEST is the
 * 64-bit FNV-1a hash of `folder` (trailing slashes left out) in 16 lowercase hexadecimal digits, so
 * that applications with different long folders never share a session. The fallback folder is
 * "$XDG_RUNTIME_DIR/pevra-session" when XDG_RUNTIME_DIR is an absolute path to a folder private
 * to this user, else "/tmp/pevra-session-<uid>". NULL when an argument is NULL, `folder` is empty,
 * `name` is empty, "." or "..", or holds "/", or the socket path would exceed 103 bytes even in the
 * fallback folder, or memory runs out. Nothing is created on disk. */
pevra_session_paths* pevra_session_paths_new(const char* folder, const char* name);

/* Releases a handle; NULL is allowed. */
void pevra_session_paths_free(pevra_session_paths* paths);

/* The two paths, valid until the handle is freed. */
const char* pevra_session_paths_socket(const pevra_session_paths* paths);
const char* pevra_session_paths_note(const pevra_session_paths* paths);

/* The program name of a running session, or -1 when no session of the current protocol version
 * of this user answers at `paths`. */
long pevra_session_running(const pevra_session_paths* paths, char* buffer, size_t size);

/* Asks the session to end, waiting up to `milliseconds` for its host to close the connection and
 * up to 3 seconds for the host process to go; a host that still answers and is still the one its
 * note names is then killed and its files removed. */
void pevra_session_end(const pevra_session_paths* paths, int32_t milliseconds);

/* Installs the executable `bundled` into `folder` as "pevra-session-<content hash>", reusing an
 * identical copy; `keeping` 0 removes the other "pevra-session-" entries of `folder`. The text
 * result is the installed copy's path, or -1 when no executable copy could be made. */
long pevra_session_helper(const char* bundled, const char* folder, int keeping, char* buffer,
                          size_t size);

/* The window title that the session's program last set (OSC 0 or 2), or -1 when no session of
 * this user answers at `paths`, its host is too old to be asked, or no title is known. Asking
 * does not disturb the session or its attached view; it waits at most one second. */
long pevra_session_title(const pevra_session_paths* paths, char* buffer, size_t size);

/* The working directory that the session's program last announced (OSC 7), as a path, or -1 as
 * for pevra_session_title. */
long pevra_session_directory(const pevra_session_paths* paths, char* buffer, size_t size);

/* The whole state as one compact JSON object, {"title":"…","directory":"…"} with the unknown
 * members left out (later versions may add members), or -1 when no session answers. */
long pevra_session_state(const pevra_session_paths* paths, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* PEVRA_SESSION_PEVRA_SESSION_H */
