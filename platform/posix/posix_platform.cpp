// The Linux backend: the Platform interface over the handle table and the units beside this one
// (device names, device kinds, bounded writes and drains, terminals, the lp driver, files,
// clocks and the version).
//
// A port name maps to a device path (port_names.cpp); a path given for opening by path is used
// as it stands and must exist (nothing is created); a port mapped to a missing file in an
// existing folder outside /dev gets the file made. Every device is opened O_NONBLOCK and stays
// so: an open never waits for carrier and a read returns at once with what has arrived.
// A device a port stands for is held by one user of the library at a time through an advisory
// lock (flock), not TIOCEXCL: the kernel drops the lock when the process ends, crash included,
// and root is bound by it too. Terminals (pseudo-terminals included) come up raw with their
// output running.
// A name or path that is a network port URL ("tcp://HOST:PORT", "rfc2217://HOST:PORT", a print
// queue "cups:QUEUE" or "ipp://HOST[:PORT]/printers/QUEUE") opens a network port instead
// (net_port.h); kinds of handle that take the serial line calls otherwise
// than through termios carry their own (HandleKind::line).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/port_url.h"
#include "platform/posix/drawing.h"
#include "platform/posix/net_port.h"
#include "platform/posix/posix_backend.h"
#include "platform/posix/trace.h"

namespace kq::platform::posix {
namespace {

// The serial line calls of a handle whose kind brings its own; null for every other handle.
const LineCalls* LineCallsOf(Handle h) {
  const Entry* e = Find(h);
  return e != nullptr ? e->kind->line : nullptr;
}

class PosixPlatform final : public DrawingPlatform {
 public:
  Handle Open(const char* name, OpenKind kind) override {
    if (name == nullptr) {
      SetLastError(EINVAL);
      return kNoHandle;
    }
    char path[PATH_MAX];
    const char* target = name;
    if (kind != OpenKind::kPath) {
      if (!PortDevicePath(name, path, sizeof path)) {
        SetLastError(PortDevicePathError(name));
        return kNoHandle;
      }
      target = path;
    }
    PortUrl url;
    switch (ParsePortUrl(target, &url)) {
      case UrlParse::kOk: {
        Handle h = kNoHandle;
        switch (url.scheme) {
          case PortScheme::kTcp:
            h = OpenTcpPort(url);
            break;
          case PortScheme::kRfc2217:
            h = OpenRfc2217Port(url);
            break;
          case PortScheme::kCups:
          case PortScheme::kIpp:
            h = OpenCupsPort(url);
            break;
        }
        if (h != kNoHandle) TraceOpen(h, name);
        return h;
      }
      case UrlParse::kMalformed:
        SetLastError(EINVAL);
        return kNoHandle;
      case UrlParse::kUnknownScheme:
        SetLastError(EPROTONOSUPPORT);
        return kNoHandle;
      case UrlParse::kNotUrl:
        break;
    }
    // Symbolic links are followed as the kernel's protected_symlinks rule allows, whatever the
    // machine's setting: another user's link in /tmp never leads a port into a file of ours.
    int fd = OpenGuarded(target, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A port mapped to a file that is not there yet gets it made (0666 less the umask), so that
    // pointing a printer at a file collects what it would receive from the first run on.
    if (fd < 0 && errno == ENOENT && kind != OpenKind::kPath) {
      if (MayCreatePortFile(target)) {
        fd = OpenGuarded(target, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                         0666);
        if (fd < 0 && errno == EEXIST)
          fd = OpenGuarded(target, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      } else {
        errno = ENOENT;  // the folder checks must not hide why the open failed
      }
    }
    // A printer port (or a device named by path) may only take output.
    if (fd < 0 && kind != OpenKind::kSerial && (errno == EACCES || errno == EPERM)) {
      fd = OpenGuarded(target, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
      SetLastError(errno);
      return kNoHandle;
    }
    // A FIFO standing for a printer is written only: opened for reading too, it would hand our
    // own bytes back as the printer's replies. The write-only descriptor is opened while the
    // read-write one holds the FIFO open, so the open does not need a reader to be there.
    if (!OnlyWrittenIfFifo(&fd)) {
      SetLastError(errno);
      return kNoHandle;
    }
    // One user of the library at a time on a device a port stands for, root included: an
    // advisory lock on the open file, which the kernel drops when the process ends, however it
    // ends. Devices such as /dev/null are shared.
    if (HeldByOneUser(fd) && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      close(fd);
      SetLastError(EBUSY);
      return kNoHandle;
    }
    // A file standing in for a printer collects everything the printer would have received,
    // run after run, and answers nothing.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
      lseek(fd, 0, SEEK_END);
    }
    Handle h = AddEntry(fd, KindOfDescriptor(fd, true));
    Entry* e = Find(h);
    if (e == nullptr) return kNoHandle;
    if (e->kind->terminal) PrepareTerminal(*e);
    TraceOpen(h, name);
    return h;
  }

  bool Close(Handle h) override {
    Entry* e = FindOrFail(h);
    TraceClose(h);
    return e != nullptr && CloseEntry(e);
  }

  std::uint32_t Write(Handle h, const std::uint8_t* data, std::uint32_t count) override {
    Entry* e = FindOrFail(h);
    if (e == nullptr || count == 0) return 0;
    if (data == nullptr) {
      SetLastError(EINVAL);
      return 0;
    }
    const std::uint32_t written = e->kind->write(*e, data, count);
    TraceTransfer(h, true, data, written);
    return written;
  }

  bool Flush(Handle h) override {
    Entry* e = FindOrFail(h);
    return e != nullptr && e->kind->flush(*e);
  }

  std::uint32_t Read(Handle h, std::uint8_t* buffer, std::uint32_t count) override {
    Entry* e = FindOrFail(h);
    if (e == nullptr || count == 0) return 0;
    if (buffer == nullptr) {
      SetLastError(EINVAL);
      return 0;
    }
    const std::uint32_t got = e->kind->read(*e, buffer, count);
    TraceTransfer(h, false, buffer, got);
    return got;
  }

  bool GetLineSettings(Handle h, LineSettings* settings) override {
    if (const LineCalls* line = LineCallsOf(h)) {
      return settings != nullptr && line->get_settings(*Find(h), settings);
    }
    Entry* e = FindTerminal(h);
    if (e == nullptr || settings == nullptr) return false;
    LineSettings read = *settings;
    if (!ReadLineSettings(e->fd, &read)) return false;
    read.dtr_control = e->dtr_control;
    read.rts_control = e->rts_control;
    read.dsr_out_flow = e->dsr_out_flow;
    *settings = read;
    return true;
  }

  bool SetLineSettings(Handle h, const LineSettings& settings) override {
    if (const LineCalls* line = LineCallsOf(h)) return line->set_settings(*Find(h), settings);
    Entry* e = FindTerminal(h);
    if (e == nullptr) return false;
    if (!WriteLineSettings(e->fd, settings)) return false;
    e->dtr_control = settings.dtr_control;
    e->rts_control = settings.rts_control;
    e->dsr_out_flow = settings.dsr_out_flow;
    // Handshake and toggle leave the line to the driver. A pseudo-terminal has no modem lines;
    // the settings still took, so that failure is neither reported nor recorded.
    const std::uint32_t error = GetLastError();
    if (settings.dtr_control == kLineDisable || settings.dtr_control == kLineEnable) {
      SetModemLine(e->fd, kModemLineDtr, settings.dtr_control == kLineEnable);
    }
    if (settings.rts_control == kLineDisable || settings.rts_control == kLineEnable) {
      SetModemLine(e->fd, kModemLineRts, settings.rts_control == kLineEnable);
    }
    SetLastError(static_cast<int>(error));
    return true;
  }

  bool SetReadsImmediate(Handle h) override {
    Entry* e = FindOrFail(h);
    if (e == nullptr) return false;
    // Everything but a terminal is read with a poll of nothing: immediate already.
    return !e->kind->terminal || posix::SetReadsImmediate(e->fd);
  }

  // Linux terminals have queues of a fixed size; there is nothing to set.
  bool SetQueueSizes(Handle h, std::uint32_t, std::uint32_t) override {
    return LineCallsOf(h) != nullptr || FindTerminal(h) != nullptr;
  }

  bool Purge(Handle h, std::uint32_t flag) override {
    if (const LineCalls* line = LineCallsOf(h)) return line->purge(*Find(h), flag);
    Entry* e = FindTerminal(h);
    if (e == nullptr) return false;
    switch (flag) {
      // Writes and reads finish before their call returns: nothing is pending to abort.
      case kPurgeTxAbort:
      case kPurgeRxAbort:
        return true;
      case kPurgeTxClear:
        return DiscardQueue(e->fd, true);
      case kPurgeRxClear:
        return DiscardQueue(e->fd, false);
      default:
        SetLastError(EINVAL);
        return false;
    }
  }

  bool GetLineStatus(Handle h, LineStatus* status) override {
    if (const LineCalls* line = LineCallsOf(h)) {
      return status != nullptr && line->status(*Find(h), status);
    }
    Entry* e = FindTerminal(h);
    if (e == nullptr || status == nullptr) return false;
    LineStatus s;
    if (!InputQueued(e->fd, &s.in_queue) || !OutputQueued(e->fd, &s.out_queue)) return false;
    // Of the hold flags Linux tells only the CTS line; an XOFF hold is known when we made it.
    if (CtsHolds(e->fd)) s.flags |= 1u << 0;
    if (e->output_suspended) s.flags |= 1u << 3;
    *status = s;
    return true;
  }

  bool GetModemLines(Handle h, std::uint32_t* lines) override {
    if (const LineCalls* line = LineCallsOf(h)) {
      return lines != nullptr && line->modem_lines(*Find(h), lines);
    }
    Entry* e = FindTerminal(h);
    if (e == nullptr || lines == nullptr) return false;
    std::uint32_t value = 0;
    if (!ReadModemLines(e->fd, &value)) return false;
    *lines = value;
    return true;
  }

  int LineFunction(Handle h, int code) override {
    if (const LineCalls* line = LineCallsOf(h)) return line->function(*Find(h), code);
    Entry* e = FindTerminal(h);
    if (e == nullptr) return 0;
    bool ok = false;
    switch (code) {
      case kSetXoff:
        ok = SuspendOutput(e->fd, true);
        if (ok) e->output_suspended = true;
        break;
      case kSetXon:
        ok = SuspendOutput(e->fd, false);
        if (ok) e->output_suspended = false;
        break;
      case kSetRts:
        ok = SetModemLine(e->fd, kModemLineRts, true);
        break;
      case kClearRts:
        ok = SetModemLine(e->fd, kModemLineRts, false);
        break;
      case kSetDtr:
        ok = SetModemLine(e->fd, kModemLineDtr, true);
        break;
      case kClearDtr:
        ok = SetModemLine(e->fd, kModemLineDtr, false);
        break;
      case kResetDevice:
        SetLastError(EOPNOTSUPP);
        break;  // Linux has no such call
      case kSetBreak:
        ok = SetBreak(e->fd, true);
        break;
      case kClearBreak:
        ok = SetBreak(e->fd, false);
        break;
      default:
        SetLastError(EINVAL);
        break;
    }
    return ok ? 1 : 0;
  }

  Handle OpenFile(const char* path) override { return OpenFileForReading(path); }

  bool FileSize(Handle h, std::uint64_t* size) override { return FileSizeOf(h, size); }

  std::uint32_t ReadAt(Handle h, std::uint64_t offset, std::uint8_t* buffer,
                       std::uint32_t count) override {
    return ReadFileAt(h, offset, buffer, count);
  }

  std::uint32_t TickCount() override { return static_cast<std::uint32_t>(NowMs()); }

  SystemTime GetSystemTime() override { return UtcTime(); }

  bool GetVersion(VersionRecord* record) override { return HostVersion(record); }

  std::uint32_t LastError() override { return GetLastError(); }

  std::uint8_t ParallelStatus(int printer) override { return PrinterStatus(printer); }

  std::uint8_t ParallelPrint(int printer, std::uint8_t character) override {
    return PrintCharacter(printer, character);
  }

  Handle OpenControlDevice(const char* name) override { return ConnectControlDevice(name); }

  bool DeviceControl(Handle h, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                     std::uint32_t out_size, std::uint32_t* returned) override {
    return ControlRequest(h, code, in, in_size, out, out_size, returned);
  }

  bool DeviceGone(std::uint32_t error) override { return ControlConnectionLost(error); }
};

}  // namespace
}  // namespace kq::platform::posix

namespace kq::platform {

Platform& DefaultPlatform() {
  static posix::PosixPlatform instance;
  return instance;
}

}  // namespace kq::platform
