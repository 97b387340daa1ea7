/*
 * Sets and reads a serial port's modem lines, each request going through one helper that closes
 * the descriptor on a device error; that call still fails, and the next one opens the port again.
 */
#include "tools/kq-drawerd/terminal_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace kqd {

TerminalLines::~TerminalLines() {
  if (fd_ >= 0) close(fd_);
}

bool TerminalLines::Start(Line idle, std::string* error) {
  if (!Reopen()) {
    *error = device_ + ": " + std::strerror(errno);
    return false;
  }
  if (!Set(idle, false)) {
    *error = device_ + " has no modem control lines: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TerminalLines::Set(Line line, bool on) {
  int bits = line == Line::kDtr ? TIOCM_DTR : TIOCM_RTS;
  // TIOCMBIS and TIOCMBIC change only the bits given, so the other output line keeps its level.
  return Ioctl(on ? TIOCMBIS : TIOCMBIC, &bits);
}

bool TerminalLines::Get(Line line, bool* high) {
  int bits = 0;
  if (!Ioctl(TIOCMGET, &bits)) return false;
  // Any line other than kDsr and kCts is read as carrier detect.
  const int mask = line == Line::kDsr ? TIOCM_DSR : line == Line::kCts ? TIOCM_CTS : TIOCM_CAR;
  *high = (bits & mask) != 0;
  return true;
}

bool TerminalLines::Reopen() {
  if (fd_ >= 0) close(fd_);
  // O_NONBLOCK keeps open from waiting for carrier; O_NOCTTY keeps the port from becoming the
  // controlling terminal.
  fd_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return fd_ >= 0;
}

bool TerminalLines::Ioctl(unsigned long request, int* bits) {
  if (fd_ < 0 && !Reopen()) return false;
  if (ioctl(fd_, request, bits) == 0) return true;
  const int error = errno;
  if (error == EIO || error == ENODEV || error == ENXIO) {
    close(fd_);
    fd_ = -1;
  }
  // close may overwrite errno, which Start puts in its message.
  errno = error;
  return false;
}

}  // namespace kqd
