// The kinds of handle a descriptor opened by name or path can be: a terminal (pseudo-terminals
// included), a regular file, a FIFO standing for a printer (written only), a socket and any other
// device.
#include <errno.h>
#include <fcntl.h>
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

// The USB printer class driver (usblp) has the first minors of the USB character major.
constexpr unsigned kUsbPrinterMinors = 16;

std::uint32_t WritePlain(Entry& e, const std::uint8_t* data, std::uint32_t count) {
  return WriteBounded(e.fd, data, count, WriteMode{}, &e.stall);
}

// A write after the reader of a FIFO or socket left would raise SIGPIPE.
std::uint32_t WriteStream(Entry& e, const std::uint8_t* data, std::uint32_t count) {
  return WriteBounded(e.fd, data, count, WriteMode{.guard_sigpipe = true}, &e.stall);
}

std::uint32_t WriteTerminal(Entry& e, const std::uint8_t* data, std::uint32_t count) {
  return WriteBounded(e.fd, data, count, WriteMode{.watch_queue = true}, &e.stall);
}

// Files and other devices have nothing queued once write() returned.
bool FlushNothing(Entry&) { return true; }

// Bounded whatever the flow control: a device can stop taking data without any (paper out,
// offline), and the flow-control flags can change under us (stty).
bool FlushTerminal(Entry& e) { return DrainBounded(e.fd, &e.stall); }

// Terminals after SetReadsImmediate and regular files never wait on read.
std::uint32_t ReadDirect(Entry& e, std::uint8_t* buffer, std::uint32_t count) {
  return ReadNow(e.fd, buffer, count, false);
}

std::uint32_t ReadPolled(Entry& e, std::uint8_t* buffer, std::uint32_t count) {
  return ReadNow(e.fd, buffer, count, true);
}

// A FIFO standing for a printer answers nothing: it is open for writing only.
std::uint32_t ReadNothing(Entry&, std::uint8_t*, std::uint32_t) { return 0; }

// Output suspended by us must not outlive the handle: the next open of the device would find it
// stopped. What cannot go out is discarded so that the close itself returns at once.
void CloseTerminal(Entry& e) {
  SuspendOutput(e.fd, false);
  e.output_suspended = false;
  DiscardUndeliverable(e.fd, &e.stall);
}

constexpr HandleKind kTerminalKind{"terminal",    true,       WriteTerminal,
                                   FlushTerminal, ReadDirect, CloseTerminal};
constexpr HandleKind kFileKind{"file", false, WritePlain, FlushNothing, ReadDirect, nullptr};
constexpr HandleKind kStreamKind{"stream", false, WriteStream, FlushNothing, ReadPolled, nullptr};
constexpr HandleKind kFifoKind{"fifo", false, WriteStream, FlushNothing, ReadNothing, nullptr};
constexpr HandleKind kDeviceKind{"device", false, WritePlain, FlushNothing, ReadPolled, nullptr};

}  // namespace

const HandleKind& KindOfDescriptor(int fd, bool as_terminal) {
  if (as_terminal && IsTerminal(fd)) return kTerminalKind;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode)) return kFileKind;
    if (S_ISFIFO(st.st_mode)) return kFifoKind;
    if (S_ISSOCK(st.st_mode)) return kStreamKind;
  }
  return kDeviceKind;
}

bool OnlyWrittenIfFifo(int* fd) {
  struct stat st {};
  if (fstat(*fd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
      (fcntl(*fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
    return true;
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", *fd);
  const int writer = open(self, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int error = errno;
  close(*fd);
  *fd = writer;
  errno = error;
  return writer >= 0;
}

bool HeldByOneUser(unsigned mode, unsigned long long device, bool terminal) {
  if (!S_ISCHR(mode) || terminal) return true;
  const unsigned kind = major(device);
  return kind == LP_MAJOR || (kind == USB_CHAR_MAJOR && minor(device) < kUsbPrinterMinors);
}

bool HeldByOneUser(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return true;
  return HeldByOneUser(st.st_mode, st.st_rdev, IsTerminal(fd));
}

void PrepareTerminal(Entry& e) {
  // A port starts with its output running, whatever an earlier user left behind.
  SuspendOutput(e.fd, false);
  e.output_suspended = false;
  MakeRaw(e.fd);
}

}  // namespace kq::platform::posix
