/* Calls the C interface as a C application does, linked against the shared library: paths, a
 * live session answered by a socket this program listens on, ending it, and installing a helper.
 * Prints each failed check and exits 1 when any failed. */
#include <pevra-session/pevra_session.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* Counts failed checks across every check function; main turns any nonzero count into exit status
   1. */
static int failures = 0;

/* A failed check is printed with its file, line and expression text and counted, and the run goes
   on, so one run reports every failure; the do-while wrapper makes the macro a single statement,
   usable after an unbraced if. */
#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

/* A file that cannot be opened is silently skipped; the checks that read it later fail instead. */
static void writeText(const char* path, const char* text) {
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  fputs(text, file);
  fclose(file);
}

/* Binds a Unix-domain stream listener at the path so that a session there looks alive; the copy is
   cut one byte short so the zero memset put at the end of sun_path stays. Answers -1 when any step
   fails. */
static int listenAt(const char* path) {
  struct sockaddr_un address;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4) != 0)
    return -1;
  return listener;
}

/* lstat, so a socket or a link counts as present without being followed. */
static int exists(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

/* The socket and note paths are the folder joined with the name plus ".sock" and ".json"; a NULL
   or empty folder gives no handle. */
static void checkPaths(void) {
  pevra_session_paths* paths = pevra_session_paths_new("/var/s", "main");
  CHECK(paths != NULL);
  if (paths == NULL) return;
  CHECK(strcmp(pevra_session_paths_socket(paths), "/var/s/main.sock") == 0);
  CHECK(strcmp(pevra_session_paths_note(paths), "/var/s/main.json") == 0);
  pevra_session_paths_free(paths);
  CHECK(pevra_session_paths_new(NULL, "main") == NULL);
  /* A name that is no file name, or fits nowhere, gives no handle rather than a wrong path. */
  {
    /* 200 bytes of 'n' plus the terminator. */
    char tooLong[201];
    memset(tooLong, 'n', sizeof tooLong - 1);
    tooLong[sizeof tooLong - 1] = '\0';
    const char* const invalid[] = {"", ".", "..", "a/b", tooLong};
    for (size_t i = 0; i < sizeof invalid / sizeof invalid[0]; ++i)
      CHECK(pevra_session_paths_new("/var/s", invalid[i]) == NULL);
  }
  CHECK(pevra_session_paths_new("", "main") == NULL);
  /* Freeing NULL must do nothing, or this call ends the run. */
  pevra_session_paths_free(NULL);
}

static void checkSession(const char* folder) {
  char note[256];
  char text[256];
  char buffer[16];
  pevra_session_paths* paths = pevra_session_paths_new(folder, "live");
  int listener;
  if (paths == NULL) {
    CHECK(paths != NULL);
    return;
  }
  /* With no socket and no note yet, running answers -1. */
  CHECK(pevra_session_running(paths, buffer, sizeof buffer) == -1);

  listener = listenAt(pevra_session_paths_socket(paths));
  CHECK(listener >= 0);
  snprintf(note, sizeof note, "%s", pevra_session_paths_note(paths));
  /* The note names the program "vim", this process as host and version 1. */
  snprintf(text, sizeof text, "{\"program\":\"vim\",\"host\":%d,\"version\":1}", (int)getpid());
  writeText(note, text);

  /* 3 is strlen("vim"): the answer is the text's length without its terminator. */
  CHECK(pevra_session_running(paths, buffer, sizeof buffer) == 3);
  CHECK(strcmp(buffer, "vim") == 0);
  /* The required-size convention: a short buffer gets a cut, terminated text. */
  CHECK(pevra_session_running(paths, buffer, 2) == 3);
  CHECK(strcmp(buffer, "v") == 0);
  /* A NULL buffer of size 0 only asks for the length. */
  CHECK(pevra_session_running(paths, NULL, 0) == 3);

  /* The note names this very process, which `end` never waits for nor signals. */
  pevra_session_end(paths, 0);
  CHECK(exists(pevra_session_paths_socket(paths)));
  CHECK(exists(note));

  /* Once the note says host 1 and version 2, running answers -1 although the listener is still up. */
  writeText(note, "{\"program\":\"vim\",\"host\":1,\"version\":2}");
  CHECK(pevra_session_running(paths, buffer, sizeof buffer) == -1);

  /* Closing and unlinking here leaves the folder empty for the rmdir in main. */
  close(listener);
  unlink(pevra_session_paths_socket(paths));
  unlink(note);
  pevra_session_paths_free(paths);
}

/* Installs a copy of a three-byte file; the expected name is the one the C++ helper tests expect
   for the contents "abc". */
static void checkHelper(const char* folder) {
  char bundled[256];
  char copies[256];
  char expected[512];
  char buffer[512];
  long length;
  snprintf(bundled, sizeof bundled, "%s/bundled", folder);
  snprintf(copies, sizeof copies, "%s/copies", folder);
  snprintf(expected, sizeof expected, "%s/pevra-session-e71fa2190541574b", copies);
  writeText(bundled, "abc");

  /* The answer is the length of the installed path, which the buffer receives. */
  length = pevra_session_helper(bundled, copies, 0, buffer, sizeof buffer);
  CHECK(length == (long)strlen(expected));
  CHECK(strcmp(buffer, expected) == 0);
  CHECK(access(expected, X_OK) == 0);
  /* A second call, with 1 as its third argument and no buffer, still answers the path's full
     length. */
  CHECK(pevra_session_helper(bundled, copies, 1, NULL, 0) == (long)strlen(expected));

  snprintf(bundled, sizeof bundled, "%s/missing", folder);
  CHECK(pevra_session_helper(bundled, copies, 0, buffer, sizeof buffer) == -1);

  /* The copy goes first, since rmdir removes only an empty folder. */
  unlink(expected);
  rmdir(copies);
  snprintf(bundled, sizeof bundled, "%s/bundled", folder);
  unlink(bundled);
}

int main(void) {
  /* mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. */
  char folder[] = "/tmp/pevra-c-api-XXXXXX";
  if (mkdtemp(folder) == NULL) return 1;
  checkPaths();
  checkSession(folder);
  checkHelper(folder);
  /* rmdir fails if a check left files behind; that does not change the exit status. */
  rmdir(folder);
  if (failures == 0) printf("c_api: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
