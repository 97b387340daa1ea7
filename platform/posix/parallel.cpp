// The parallel printer service on the lp driver. Each call opens the printer's device afresh (the
// service keeps nothing open), reads the status register with LPGETSTATUS and reports it as the
// PC BIOS would. A regular file standing in for a printer is always ready.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/lp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

constexpr int kBusyRetryMs = 10;

std::uint8_t StatusOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return kPrinterReadyStatus;
  int status = 0;
  if (ioctl(fd, LPGETSTATUS, &status) != 0) {
    SetLastError(errno);
    return kPrinterFailedStatus;
  }
  return BiosPrinterStatus(status);
}

int OpenPrinter(int printer, int flags) {
  char path[PATH_MAX];
  if (!PrinterDevicePath(printer, path, sizeof path)) {
    SetLastError(ENOENT);
    return -1;
  }
  int fd = OpenGuarded(path, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) SetLastError(errno);
  return fd;
}

}  // namespace

std::uint8_t PrinterStatus(int printer) {
  int fd = OpenPrinter(printer, O_RDONLY);
  if (fd < 0) return kPrinterFailedStatus;
  std::uint8_t status = StatusOf(fd);
  close(fd);
  return status;
}

std::uint8_t PrintCharacter(int printer, std::uint8_t character) {
  // Appending, so that a file standing in for the printer collects every character.
  int fd = OpenPrinter(printer, O_WRONLY | O_APPEND);
  if (fd < 0) return kPrinterFailedStatus;
  // A busy printer refuses the byte (EAGAIN); the lp driver has no poll of its own, so retry on
  // a timer, up to the stall limit, as a time-out would end the BIOS call.
  bool printed = false;
  for (int waited = 0; waited <= kStallLimitMs; waited += kBusyRetryMs) {
    ssize_t n = write(fd, &character, 1);
    if (n == 1) {
      printed = true;
      break;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      SetLastError(errno);
      break;
    }
    poll(nullptr, 0, kBusyRetryMs);
  }
  if (!printed && errno == EAGAIN) SetLastError(ETIMEDOUT);
  std::uint8_t status = printed ? StatusOf(fd) : kPrinterFailedStatus;
  close(fd);
  return status;
}

}  // namespace kq::platform::posix
