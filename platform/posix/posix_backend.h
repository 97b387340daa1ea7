// Pieces of the Linux backend shared between its units. The terminal calls live in
// serial_line.cpp, the only unit that sees the kernel's termios2 header (it cannot share a unit
// with <termios.h>); the rest of the backend reaches terminals only through these functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/handle_table.h"

namespace kq::platform::posix {

// How long a write or a drain may go without progress before it gives up: a line held by flow
// control, a suspended output or a device nobody reads must not hang the caller for ever.
inline constexpr int kStallLimitMs = 2000;

// --- clocks, version and the last error (clock_version.cpp) ----------------------------------

// Records `error` (an errno value) as the last error of the calling thread.
void SetLastError(int error);
std::uint32_t GetLastError();
// CLOCK_MONOTONIC in milliseconds, and a sleep on it.
std::uint64_t NowMs();
void SleepMs(int ms);
// The broken-down UTC time of CLOCK_REALTIME.
SystemTime UtcTime();
// The version record: the kernel release numbers and the NT platform id.
bool HostVersion(VersionRecord* record);
// "6.1.0-18-amd64" -> 6, 1, 0. Missing numbers are 0.
void ParseKernelRelease(const char* release, std::uint32_t* major, std::uint32_t* minor,
                        std::uint32_t* patch);

// --- device names (port_names.cpp) ------------------------------------------------------------

// The device path behind a port name, "COM1".."COM9" -> $KQ_COM1.. (default /dev/ttyS0..) and
// "LPT1".."LPT4" -> $KQ_LPT1.. (default /dev/lp0..). Writes the path into `out` (of `size`
// bytes) and returns true; false for a name that is not one of these.
bool PortDevicePath(const char* name, char* out, std::size_t size);
// Why PortDevicePath refused `name`: ENOENT for a name that is no port; for a mapping too long for
// a path, the error of the URL it holds (EINVAL, EPROTONOSUPPORT) or ENAMETOOLONG for a path.
int PortDevicePathError(const char* name);

// The LPT device path of printer 0..3; false outside that range.
bool PrinterDevicePath(int printer, char* out, std::size_t size);

// Whether a port's device path that does not exist may be made as a regular file: its folder
// exists and is not /dev or below (a missing device there is a device not plugged in, never a
// file to make).
bool MayCreatePortFile(const char* path);

// The BIOS printer status byte for the lp driver's status register: the driver reports the
// BUSY line inverted and the ERROR line as wired, the BIOS the other way round.
inline std::uint8_t BiosPrinterStatus(int lp_status) {
  return static_cast<std::uint8_t>((lp_status ^ 0x48) & 0xF8);
}
inline constexpr std::uint8_t kPrinterReadyStatus = 0x90;
inline constexpr std::uint8_t kPrinterFailedStatus = 0x08 | 0x01;  // I/O error, time-out

// The parallel printer service (parallel.cpp): the status byte of printer 0..3, and printing one
// character on it. A regular file stands for a ready printer; a device that cannot be opened or
// queried reports kPrinterFailedStatus.
std::uint8_t PrinterStatus(int printer);
std::uint8_t PrintCharacter(int printer, std::uint8_t character);

// --- device kinds (device_kinds.cpp) ----------------------------------------------------------

// The kind of handle for a freshly opened descriptor: a terminal (only when `as_terminal`), a
// regular file, a stream (FIFO or socket) or another device.
const HandleKind& KindOfDescriptor(int fd, bool as_terminal);
// Replaces a FIFO's descriptor opened for reading and writing by one for writing only (the rest
// is left as it is). False with errno set, and `*fd` -1, when that open fails.
bool OnlyWrittenIfFifo(int* fd);
// Whether a port on the descriptor is held by one user of the library at a time (flock): a
// terminal (serial line, USB serial adapter, pseudo-terminal), a parallel or USB printer, or a
// regular file or FIFO standing in for one. Other character devices (/dev/null, /dev/zero...)
// are shared.
bool HeldByOneUser(int fd);
// The same from the file's type and device number, `terminal` telling a tty.
bool HeldByOneUser(unsigned mode, unsigned long long device, bool terminal);
// Raw mode and running output for a terminal just opened as a port.
void PrepareTerminal(Entry& e);

// --- writing and draining (write_drain.cpp) ---------------------------------------------------

struct WriteMode {
  bool watch_queue = false;    // a terminal: the output queue shrinking counts as progress
  bool guard_sigpipe = false;  // a FIFO or socket: a reader that left gives EPIPE, no signal
  bool socket = false;         // a connected socket: sent without SIGPIPE (MSG_NOSIGNAL)
};
// Writes all of `data`, waiting for room while the device makes progress; returns the bytes
// written (the error is recorded when that is fewer than `count`). A device marked stalled gets
// one attempt without waiting; a write that ends on the stall limit marks it.
std::uint32_t WriteBounded(int fd, const std::uint8_t* data, std::uint32_t count,
                           const WriteMode& mode, StallMark* mark);
// tcdrain that gives up once the output queue has stopped shrinking for the stall limit (and
// marks the device stalled), or at once on a device marked stalled whose queue is not moving.
bool DrainBounded(int fd, StallMark* mark);
// Before a close: drains the output as DrainBounded does and discards what did not go out, so
// that the kernel's close does not wait for it (a serial port waits up to 30 s by default).
void DiscardUndeliverable(int fd, StallMark* mark);
// The stall mark of a device across its handles: what a close left, taken back by an open within
// the stall limit.
void RememberStall(const DeviceId& device, const StallMark& mark);
StallMark RecallStall(const DeviceId& device);

// The output-queue calls the bounded drain and the close make on a terminal. Tests put others in
// their place to play a device whose queue does not drain, which no pseudo-terminal can show (it
// reports an empty queue at all times).
struct OutputQueueCalls {
  bool (*queued)(int fd, std::uint32_t* count);
  bool (*drain)(int fd);
  bool (*discard)(int fd);
};
const OutputQueueCalls& QueueCalls();
// nullptr puts the terminal's own calls back. Either way the remembered stall marks are
// forgotten, so that a test starts from a clean backend.
void SetOutputQueueCallsForTesting(const OutputQueueCalls* calls);
// Reads what has arrived without waiting. `poll_first` for drivers that ignore O_NONBLOCK.
std::uint32_t ReadNow(int fd, std::uint8_t* buffer, std::uint32_t count, bool poll_first);

// --- files (files.cpp, guarded_open.cpp) -----------------------------------------------------

// open(2) of `path` with `flags` and `mode`, following symbolic links only as the kernel's
// protected_symlinks rule does, whatever the machine's setting: a link in a world-writable
// sticky folder is followed only when its owner is the folder's owner or the caller (EACCES
// otherwise). With `follow_last` false the last name is never followed (a link there: ELOOP, or
// EEXIST for O_CREAT | O_EXCL). The descriptor, or -1 with errno set.
int OpenGuarded(const char* path, int flags, unsigned mode = 0, bool follow_last = true);

Handle OpenFileForReading(const char* path);
bool FileSizeOf(Handle h, std::uint64_t* size);
std::uint32_t ReadFileAt(Handle h, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count);

// The drawer driver's control device (drawer_socket.cpp): a handle of its own kind connected
// for "\\.\CSHDW0" (kNoHandle with the last error set otherwise); one device-control request on
// such a handle; and whether a request's error means the connection is lost.
Handle ConnectControlDevice(const char* name);
bool ControlRequest(Handle h, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned);
bool ControlConnectionLost(std::uint32_t error);

// --- terminals (serial_line.cpp) --------------------------------------------------------------

// True when `fd` is a terminal (pseudo-terminals included).
bool IsTerminal(int fd);
// Raw mode for a freshly opened port: no echo, no line editing, no signals, no CR/LF or other
// translation, no software flow control, receiver on, modem control lines ignored, reads return
// at once. Speed and character framing stay as the port had them.
bool MakeRaw(int fd);
// VMIN = 0, VTIME = 0: a read returns at once with what has arrived.
bool SetReadsImmediate(int fd);
// The termios fields the settings record maps to: input and control flags with the kernel's bit
// values (the same numbers <termios.h> uses) and the two speeds of termios2.
struct LineFlags {
  std::uint32_t iflag = 0;
  std::uint32_t cflag = 0;
  std::uint32_t ispeed = 0;
  std::uint32_t ospeed = 0;
};
// Puts baud, framing and flow control of `settings` into `flags`, keeping their other bits.
void EncodeLineSettings(const LineSettings& settings, LineFlags* flags);
// Reads baud, framing and flow control from `flags`; the other fields stay as they were.
void DecodeLineSettings(const LineFlags& flags, LineSettings* settings);

// The termios part of the settings record (baud, framing, flow control); the DTR/RTS controls
// and DSR flow are left alone.
bool ReadLineSettings(int fd, LineSettings* settings);
bool WriteLineSettings(int fd, const LineSettings& settings);
// Drops (on = false) or raises a modem output line; `line` is kModemLineDtr or kModemLineRts.
inline constexpr int kModemLineDtr = 1;
inline constexpr int kModemLineRts = 2;
bool SetModemLine(int fd, int line, bool on);
// Waits until the output queue has gone out (tcdrain), through interruptions by signals.
bool DrainOutput(int fd);
// Bytes still in the driver's output queue; false when it cannot tell.
bool OutputQueued(int fd, std::uint32_t* count);
bool InputQueued(int fd, std::uint32_t* count);
// Discards the output (output = true) or the input queue.
bool DiscardQueue(int fd, bool output);
// Suspends or resumes output as if XOFF or XON had been received.
bool SuspendOutput(int fd, bool suspend);
bool SetBreak(int fd, bool on);
// The modem input lines as kModem... bits; false where the device has none (a pty).
bool ReadModemLines(int fd, std::uint32_t* lines);
// Whether CTS holds the output: hardware flow control on and CTS low. False when unknown.
bool CtsHolds(int fd);

}  // namespace kq::platform::posix
