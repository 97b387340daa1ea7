/* Modem lines for a pseudo-terminal, which has none: preloaded into a program under test, this
 * answers the modem line ioctls on the terminal named by KQ_TEST_MODEM_TTY. The output lines
 * (DTR, RTS) are kept as the program sets them; the input lines are the number the test wrote
 * last into the file named by KQ_TEST_MODEM_INPUTS (TIOCM_* bits, decimal), so that a test can
 * raise and drop DSR, CTS and DCD under the program; a negative number there makes the calls fail
 * with EIO, as on a USB adapter pulled out. Each raise and drop of an output line is appended to
 * the file named by KQ_TEST_MODEM_OUTPUTS ("+DTR", "-RTS", a line each). Every other call goes to
 * the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int g_outputs = TIOCM_DTR | TIOCM_RTS; /* an open raises both */

static int IsTheLine(int fd) {
  const char* tty = getenv("KQ_TEST_MODEM_TTY");
  char link[64], target[PATH_MAX];
  if (tty == NULL) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strcmp(target, tty) == 0;
}

static void Note(char sign, int bits) {
  const char* path = getenv("KQ_TEST_MODEM_OUTPUTS");
  FILE* f = path != NULL ? fopen(path, "a") : NULL;
  if (f == NULL) return;
  if (bits & TIOCM_DTR) fprintf(f, "%cDTR\n", sign);
  if (bits & TIOCM_RTS) fprintf(f, "%cRTS\n", sign);
  fclose(f);
}

/* The input lines, or -1 for a line that has gone. */
static int Inputs(void) {
  const char* path = getenv("KQ_TEST_MODEM_INPUTS");
  FILE* f = path != NULL ? fopen(path, "r") : NULL;
  int bits = 0;
  if (f == NULL) return 0;
  if (fscanf(f, "%d", &bits) != 1) bits = 0;
  fclose(f);
  return bits < 0 ? -1 : bits & (TIOCM_DSR | TIOCM_CTS | TIOCM_CAR | TIOCM_RNG);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if ((request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET) &&
      IsTheLine(fd)) {
    int* bits = (int*)argument;
    const int outputs = TIOCM_DTR | TIOCM_RTS;
    const int inputs = Inputs();
    if (inputs < 0) {
      errno = EIO;
      return -1;
    }
    if (request == TIOCMGET) *bits = g_outputs | inputs;
    if (request == TIOCMBIS) {
      Note('+', *bits & outputs);
      g_outputs |= *bits & outputs;
    }
    if (request == TIOCMBIC) {
      Note('-', *bits & outputs);
      g_outputs &= ~(*bits & outputs);
    }
    if (request == TIOCMSET) g_outputs = *bits & outputs;
    return 0;
  }
  int (*next)(int, unsigned long, ...) =
      (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  return next(fd, request, argument);
}
