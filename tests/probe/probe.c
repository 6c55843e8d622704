/* pevra_probe: the program that process tests start inside a session.
 *
 * It tells the test what it was given, as lines in a report file, so that tests never parse a
 * shell's output:
 *   fds 0 1 2            the descriptors open at start
 *   signals default      or "signals N ..." with the signals whose disposition is not the default
 *   SigBlk: HEX          the kernel's blocked and ignored signal sets, all 64 bits, as Linux's
 *   SigIgn: HEX          /proc/self/status gives them (the C library hides the signals it keeps
 *                        for itself from sigaction and sigprocmask); absent elsewhere
 *   tty yes|no           whether /dev/tty opens (a controlling terminal)
 *   leader yes|no        whether it leads its own session
 *   env NAME=value       one line per environment entry
 *   size R C W H         the window size at start, and again after each SIGWINCH
 *   input HEX            each read from standard input, in hexadecimal
 *   ready                once start-up is reported
 * and can be told how to behave:
 *   --report PATH   append the report lines to PATH (without it, nothing is reported)
 *   --raw           put its terminal in raw mode, so input arrives byte for byte
 *   --ignore-hup    ignore SIGHUP
 *   --no-read       never read standard input
 *   --say TEXT      write TEXT to standard output (may be given more than once)
 *   --flood N       write N bytes of output ("x", with a line feed every 80)
 * The output options act in the order given.
 *   --tick MS       write "tick N\r\n" every MS milliseconds, and report "tick N" after it
 *   --exit N        exit with status N once start-up is done
 *   --raise N       raise signal N once start-up is done
 * Without --exit or --raise it runs until its input ends. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

#ifdef __SANITIZE_ADDRESS__
/* A sanitizer build would install handlers of its own for these before main; the report is
 * about the dispositions the probe was started with. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
}
#endif

static int report = -1;
static int winchPipe[2] = {-1, -1};

static void writeAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    count -= (size_t)n;
  }
}

/* One line per write, so that a test reading the file never sees half a line of another. */
static void line(const char* text) {
  if (report < 0) return;
  char buffer[8192];
  const int length = snprintf(buffer, sizeof buffer, "%s\n", text);
  if (length > 0)
    writeAll(report, buffer, (size_t)length < sizeof buffer ? (size_t)length : sizeof buffer - 1);
}

static void reportSize(void) {
  struct winsize size;
  char text[128];
  if (ioctl(0, TIOCGWINSZ, &size) != 0) {
    line("size unknown");
    return;
  }
  snprintf(text, sizeof text, "size %u %u %u %u", size.ws_row, size.ws_col, size.ws_xpixel,
           size.ws_ypixel);
  line(text);
}

static void onWinch(int signal) {
  const int saved = errno;
  const char byte = (char)signal;
  if (write(winchPipe[1], &byte, 1) < 0) { /* a full pipe already holds a wake-up */
  }
  errno = saved;
}

static long long nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  const char* reportPath = NULL;
  int raw = 0, ignoreHup = 0, noRead = 0, exitCode = -1, raiseSignal = 0;
  long tick = 0;
  char text[4096];

  /* Descriptors first, before this program opens any of its own. */
  char fds[4096] = "fds";
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) {
      char number[16];
      snprintf(number, sizeof number, " %d", fd);
      strncat(fds, number, sizeof fds - strlen(fds) - 1);
    }
  }
  char signals[1024] = "signals";
  int allDefault = 1;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (sigaction(signal, NULL, &action) != 0) continue;
    if (action.sa_handler != SIG_DFL) {
      char number[16];
      snprintf(number, sizeof number, " %d", signal);
      strncat(signals, number, sizeof signals - strlen(signals) - 1);
      allDefault = 0;
    }
  }
  if (allDefault) strcat(signals, " default");

  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(word, "--report") && value)
      reportPath = argv[++i];
    else if (!strcmp(word, "--raw"))
      raw = 1;
    else if (!strcmp(word, "--ignore-hup"))
      ignoreHup = 1;
    else if (!strcmp(word, "--no-read"))
      noRead = 1;
    else if (!strcmp(word, "--say") && value)
      ++i;
    else if (!strcmp(word, "--flood") && value)
      ++i;
    else if (!strcmp(word, "--tick") && value)
      tick = atol(argv[++i]);
    else if (!strcmp(word, "--exit") && value)
      exitCode = atoi(argv[++i]);
    else if (!strcmp(word, "--raise") && value)
      raiseSignal = atoi(argv[++i]);
  }

  if (reportPath) report = open(reportPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  line(fds);
  line(signals);
  FILE* status = fopen("/proc/self/status", "re");
  if (status) {
    while (fgets(text, sizeof text, status)) {
      if (strncmp(text, "SigBlk:", 7) && strncmp(text, "SigIgn:", 7)) continue;
      text[strcspn(text, "\n")] = '\0';
      line(text);
    }
    fclose(status);
  }
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  line(tty >= 0 ? "tty yes" : "tty no");
  if (tty >= 0) close(tty);
  line(getsid(0) == getpid() ? "leader yes" : "leader no");
  for (char** entry = environ; *entry; ++entry) {
    snprintf(text, sizeof text, "env %s", *entry);
    line(text);
  }
  reportSize();

  if (pipe(winchPipe) == 0) {
    fcntl(winchPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(winchPipe[1], F_SETFD, FD_CLOEXEC);
    fcntl(winchPipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction winch;
  memset(&winch, 0, sizeof winch);
  winch.sa_handler = onWinch;
  sigemptyset(&winch.sa_mask);
  sigaction(SIGWINCH, &winch, NULL);
  if (ignoreHup) signal(SIGHUP, SIG_IGN);
  if (raw) {
    struct termios settings;
    if (tcgetattr(0, &settings) == 0) {
      cfmakeraw(&settings);
      tcsetattr(0, TCSANOW, &settings);
    }
  }

  /* Output in the order the options stand. */
  for (int i = 1; i + 1 < argc; ++i) {
    if (!strcmp(argv[i], "--say")) writeAll(1, argv[i + 1], strlen(argv[i + 1]));
    if (!strcmp(argv[i], "--flood")) {
      static char chunk[8000];
      for (size_t k = 0; k < sizeof chunk; ++k) chunk[k] = (k % 80 == 79) ? '\n' : 'x';
      for (long left = atol(argv[i + 1]); left > 0; left -= (long)sizeof chunk)
        writeAll(1, chunk, left < (long)sizeof chunk ? (size_t)left : sizeof chunk);
    }
  }
  line("ready");

  if (raiseSignal > 0) {
    signal(raiseSignal, SIG_DFL);
    raise(raiseSignal);
  }
  if (exitCode >= 0) return exitCode;

  long long nextTick = tick > 0 ? nowMs() + tick : 0;
  long ticks = 0;
  for (;;) {
    struct pollfd entries[2] = {{winchPipe[0], POLLIN, 0}, {noRead ? -1 : 0, POLLIN, 0}};
    int timeout = -1;
    if (tick > 0) {
      const long long left = nextTick - nowMs();
      timeout = left > 0 ? (int)left : 0;
    }
    const int count = poll(entries, 2, timeout);
    if (count < 0 && errno != EINTR) return 1;
    if (tick > 0 && nowMs() >= nextTick) {
      snprintf(text, sizeof text, "tick %ld\r\n", ++ticks);
      writeAll(1, text, strlen(text));
      text[strlen(text) - 2] = '\0';
      line(text); /* after the output, so that a reported tick is already on the terminal */
      nextTick += tick;
    }
    if (count <= 0) continue;
    if (entries[0].revents) {
      char drained[64];
      if (read(winchPipe[0], drained, sizeof drained) > 0) reportSize();
    }
    if (entries[1].revents) {
      unsigned char bytes[1024];
      const ssize_t n = read(0, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      char hex[sizeof bytes * 2 + 8] = "input ";
      for (ssize_t k = 0; k < n; ++k) snprintf(hex + 6 + 2 * k, 3, "%02x", bytes[k]);
      line(hex);
    }
  }
}
