// The program that the peer benchmarks run inside each session system.
//
//   benchprog stream TAG BYTES   print "<<ready>>", wait for a line of input, write BYTES of
//                                coloured log output, print "<<done>>", then idle
//   benchprog fill TAG BYTES     write BYTES of coloured log output, print "<<full>>", then idle
//   benchprog idle TAG [FILE]    print "<<ready>>" (and create FILE, if given), then idle
//
// TAG only makes the process easy to find among the machine's others. Idling is pause(): the
// program takes no time and makes no wake-ups until a signal ends it. It stays after "<<done>>"
// because a system that redraws (tmux) drops the last screen of a program that has ended.
//
// The log text is built once into a buffer and written in 64 KiB pieces, as `cat` of a log file
// would, so that this program is never what limits the throughput. No line contains '<', so the
// markers cannot appear inside the log.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { pattern = 4 << 20, piece = 64 << 10 };

static uint64_t state = 0x9e3779b97f4a7c15u;

static uint32_t next(uint32_t below) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return (uint32_t)(state % below);
}

static const char* const levels[] = {"\x1b[32mINFO \x1b[0m", "\x1b[36mDEBUG\x1b[0m",
                                     "\x1b[33mWARN \x1b[0m", "\x1b[1;31mERROR\x1b[0m"};
static const char* const sources[] = {"http.server", "db.pool", "scheduler", "cache", "auth",
                                      "worker.queue", "storage.s3", "metrics"};
static const char* const words[] = {
    "request",  "completed", "for",     "user",    "session",  "retrying", "connection",
    "timeout",  "after",     "bytes",   "written", "flushed",  "segment",  "index",
    "accepted", "closed",    "upstream", "latency", "rebalanced", "partition", "snapshot",
    "compacted", "queued",   "job",     "lease",   "renewed",  "checksum", "verified"};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

// Appends one log line of 80 to 120 visible characters (SGR sequences not counted) and its LF.
static size_t line(char* out) {
  size_t visible = 80 + next(41);
  char* p = out;
  unsigned ms = next(86400000);
  p += sprintf(p, "\x1b[2m2024-05-%02u %02u:%02u:%02u.%03u\x1b[0m ", 1 + next(28), ms / 3600000,
               ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  size_t shown = 24;
  p += sprintf(p, "%s ", levels[next(8) < 6 ? 0 : 1 + next(3)]);
  shown += 6;
  const char* source = sources[next(COUNT(sources))];
  p += sprintf(p, "\x1b[35m%-12s\x1b[0m ", source);
  shown += 13;
  while (shown < visible) {
    char word[48];
    int n;
    switch (next(6)) {
      case 0: n = snprintf(word, sizeof word, "id:%08x", next(0x7fffffff)); break;
      case 1: n = snprintf(word, sizeof word, "%u.%ums", next(900), next(10)); break;
      default: n = snprintf(word, sizeof word, "%s", words[next(COUNT(words))]); break;
    }
    size_t room = visible - shown;
    if ((size_t)n + 1 > room) n = (int)(room > 1 ? room - 1 : 0);
    memcpy(p, word, (size_t)n);
    p += n;
    shown += (size_t)n;
    if (shown < visible) {
      *p++ = ' ';
      shown += 1;
    }
  }
  *p++ = '\n';
  return (size_t)(p - out);
}

static int put(const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(1, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    length -= (size_t)n;
  }
  return 0;
}

static char buffer[pattern + 512];
static size_t filled;

// Builds the log text once, ending at a line end, before anything is timed.
static void prepare(void) {
  while (filled < pattern) filled += line(buffer + filled);
  const char* end = memrchr(buffer, '\n', filled);
  filled = (size_t)(end - buffer) + 1;
}

// Writes `total` bytes of log lines, cut at a line end, so the last line is whole.
static int logOutput(unsigned long long total) {
  unsigned long long sent = 0;
  size_t at = 0;
  while (sent < total) {
    size_t n = filled - at < piece ? filled - at : piece;
    int last = n >= total - sent;
    if (last) {
      n = (size_t)(total - sent);
      const char* end = memrchr(buffer + at, '\n', n);
      if (end != NULL) n = (size_t)(end - (buffer + at)) + 1;
    }
    if (put(buffer + at, n) != 0) return -1;
    sent += n;
    at += n;
    if (at == filled) at = 0;
    if (last) break;
  }
  return 0;
}

static _Noreturn void idle(void) {
  for (;;) pause();
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "stream") == 0) {
    unsigned long long total = strtoull(argv[3], NULL, 10);
    prepare();
    if (put("<<ready>>\n", 10) != 0) return 1;
    char key;
    while (read(0, &key, 1) < 0 && errno == EINTR) {
    }
    if (logOutput(total) != 0) return 1;
    if (put("\x1b[0m<<done>>\n", 13) != 0) return 1;
    idle();
  }
  if (argc >= 4 && strcmp(argv[1], "fill") == 0) {
    prepare();
    if (logOutput(strtoull(argv[3], NULL, 10)) != 0) return 1;
    if (put("\x1b[0m<<full>>\n", 13) != 0) return 1;
    idle();
  }
  if (argc >= 3 && strcmp(argv[1], "idle") == 0) {
    if (put("<<ready>>\n", 10) != 0) return 1;
    if (argc >= 4) {
      int fd = open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    idle();
  }
  fprintf(stderr, "usage: benchprog stream TAG BYTES | fill TAG BYTES | idle TAG [FILE]\n");
  return 64;
}
