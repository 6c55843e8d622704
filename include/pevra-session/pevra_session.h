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
 * Why a call failed: every function that can fail records the outcome of its call for the calling
 * thread, PEVRA_SESSION_OK included, and pevra_session_last_error() gives it until the thread's
 * next such call, like errno. pevra_session_error_text() words it.
 *
 * No function throws, prints or exits. Every function blocks the calling thread and may be called
 * from any thread; a handle may be shared between threads as long as nobody frees it meanwhile. */
#ifndef PEVRA_SESSION_PEVRA_SESSION_H
#define PEVRA_SESSION_PEVRA_SESSION_H

#include <pevra-session/version.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The outcome of a call. The values are fixed; later versions only add new ones. */
typedef enum pevra_session_error {
  PEVRA_SESSION_OK = 0,
  PEVRA_SESSION_ERROR_ARGUMENT = 1,      /* a pointer argument was NULL, or an index out of range */
  PEVRA_SESSION_ERROR_MEMORY = 2,        /* memory ran out */
  PEVRA_SESSION_ERROR_NAME = 3,          /* not a valid session name: empty, ".", "..", with "/" */
  PEVRA_SESSION_ERROR_FOLDER = 4,        /* the folder exists but is not private to this user */
  PEVRA_SESSION_ERROR_NOT_RUNNING = 5,   /* no session answers at these paths */
  PEVRA_SESSION_ERROR_OTHER_VERSION = 6, /* the session speaks another protocol: end it */
  PEVRA_SESSION_ERROR_UNREADABLE = 7,    /* the executable to install cannot be read */
  PEVRA_SESSION_ERROR_INSTALL = 8        /* no executable copy could be made in the folder */
} pevra_session_error;

/* The outcome of the calling thread's last call that can fail. */
int pevra_session_last_error(void);

/* A short English sentence for an error value, without a final full stop; a static text, also
 * for values this version does not know. */
const char* pevra_session_error_text(int error);

/* The version of the library loaded ("0.2.0"), and the protocol version of the sessions it talks
 * to; compare with PEVRA_SESSION_VERSION and PEVRA_SESSION_PROTOCOL of the headers. */
const char* pevra_session_version(void);
int pevra_session_protocol(void);

typedef struct pevra_session_paths pevra_session_paths;

/* The socket and note paths of the session `name` in `folder`: `folder`/`name`.sock and
 * `folder`/`name`.json while that socket path has at most 100 bytes. A longer one moves both files
 * to the per-user fallback folder as `name`-DIGEST.sock and `name`-DIGEST.json, where DIGEST is the
 * 64-bit FNV-1a hash of `folder` (trailing slashes left out) in 16 lowercase hexadecimal digits, so
 * that applications with different long folders never share a session. The fallback folder is
 * "$XDG_RUNTIME_DIR/pevra-session" when XDG_RUNTIME_DIR is an absolute path to a folder private
 * to this user, else "/tmp/pevra-session-<uid>". NULL when an argument is NULL or `folder` is
 * empty (PEVRA_SESSION_ERROR_ARGUMENT), when `name` is empty, "." or "..", or holds "/", or the
 * socket path would exceed 103 bytes even in the fallback folder (PEVRA_SESSION_ERROR_NAME), or
 * when memory runs out. Nothing is created on disk. */
pevra_session_paths* pevra_session_paths_new(const char* folder, const char* name);

/* Releases a handle; NULL is allowed. */
void pevra_session_paths_free(pevra_session_paths* paths);

/* The two paths, valid until the handle is freed. */
const char* pevra_session_paths_socket(const pevra_session_paths* paths);
const char* pevra_session_paths_note(const pevra_session_paths* paths);

/* The program name of a running session, or -1 when no session of the current protocol version
 * of this user answers at `paths`: PEVRA_SESSION_ERROR_NOT_RUNNING, _OTHER_VERSION when one of
 * another version does, _FOLDER when the folder is someone else's or open to others. */
long pevra_session_running(const pevra_session_paths* paths, char* buffer, size_t size);

/* Asks the session to end, waiting up to `milliseconds` for its host to close the connection and
 * up to 3 seconds for the host process to go; a host that still answers and is still the one its
 * note names is then killed and its files removed. */
void pevra_session_end(const pevra_session_paths* paths, int32_t milliseconds);

/* Installs the executable `bundled` into `folder` as "pevra-session-<content hash>", reusing an
 * identical copy; `keeping` 0 removes the other "pevra-session-" entries of `folder`. The text
 * result is the installed copy's path, or -1: PEVRA_SESSION_ERROR_UNREADABLE when `bundled`
 * cannot be read, _INSTALL when no executable copy could be made. */
long pevra_session_helper(const char* bundled, const char* folder, int keeping, char* buffer,
                          size_t size);

/* The sessions running in a folder, as `pevra-session list` shows them: each one's note reads
 * and its socket answers this user. Sessions of another protocol version are included (see
 * pevra_session_list_version); they can be ended but not attached to. */
typedef struct pevra_session_list pevra_session_list;

/* A snapshot of the sessions in `folder`, ordered by name; a missing folder gives an empty list.
 * NULL when `folder` is NULL, is not private to this user (PEVRA_SESSION_ERROR_FOLDER) or memory
 * runs out. Release it with pevra_session_list_free. */
pevra_session_list* pevra_session_list_new(const char* folder);

/* Releases a list; NULL is allowed. */
void pevra_session_list_free(pevra_session_list* list);

size_t pevra_session_list_count(const pevra_session_list* list);

/* The fields of the session at `index` (0 to count - 1). Texts stay valid until the list is
 * freed; an index out of range gives NULL, or -1 for the numbers. `started` is when the host
 * published its note, in seconds since 1970 (UTC). */
const char* pevra_session_list_name(const pevra_session_list* list, size_t index);
const char* pevra_session_list_program(const pevra_session_list* list, size_t index);
const char* pevra_session_list_socket(const pevra_session_list* list, size_t index);
const char* pevra_session_list_note(const pevra_session_list* list, size_t index);
int32_t pevra_session_list_host(const pevra_session_list* list, size_t index);
int pevra_session_list_version(const pevra_session_list* list, size_t index);
int64_t pevra_session_list_started(const pevra_session_list* list, size_t index);

/* The window title that the session's program last set (OSC 0 or 2), or -1 when no session of
 * this user answers at `paths`, its host is too old to be asked (PEVRA_SESSION_ERROR_NOT_RUNNING
 * or _FOLDER, as for pevra_session_running), or no title is known (PEVRA_SESSION_OK). Asking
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
