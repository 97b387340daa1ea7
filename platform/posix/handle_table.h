// The backend's handles: small numbers of our own naming entries of a fixed table.
//
// A descriptor can be 0, which means "no handle" to the library, so handles are not descriptors.
// Each entry keeps its descriptor, the kind of device behind it and what termios cannot hold:
// the DTR and RTS control values and the DSR flow flag of the last settings applied. Like the
// library above it, the table is not guarded: calls must not overlap.
//
// The kind is a record of functions for the calls every handle takes (write, flush, read and the
// work before its descriptor is closed), so that the calls dispatch on it and a new kind of
// device is one more record, made in the unit that implements it, and an open that chooses it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kq::platform::posix {

struct Entry;

// The serial line calls of a kind that does not take them through termios (a network port).
struct LineCalls {
  bool (*get_settings)(Entry& e, LineSettings* settings);
  bool (*set_settings)(Entry& e, const LineSettings& settings);
  bool (*purge)(Entry& e, std::uint32_t flag);
  bool (*status)(Entry& e, LineStatus* status);
  bool (*modem_lines)(Entry& e, std::uint32_t* lines);
  int (*function)(Entry& e, int code);
};

struct HandleKind {
  const char* name;
  // Whether the serial line calls (settings, status, modem lines, line functions) apply: the
  // descriptor is a terminal and takes them through termios.
  bool terminal;
  std::uint32_t (*write)(Entry& e, const std::uint8_t* data, std::uint32_t count);
  // Returns once what was written has left the device's queue (or the wait gave up).
  bool (*flush)(Entry& e);
  std::uint32_t (*read)(Entry& e, std::uint8_t* buffer, std::uint32_t count);
  // Runs before the descriptor is closed; null when the kind needs nothing.
  void (*closing)(Entry& e);
  // The serial line calls of a kind that is no terminal but takes them; null for the others.
  const LineCalls* line = nullptr;
};

// Which file an entry has open: the device node or file, whatever name it was opened by.
struct DeviceId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool known = false;
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

// A device whose last write or drain ended on the stall limit (write_drain.cpp), and the output
// queue it had when last looked at.
struct StallMark {
  bool stalled = false;
  std::uint32_t queued = 0;
};

struct Entry {
  Handle handle = kNoHandle;
  int fd = -1;
  const HandleKind* kind = nullptr;
  DeviceId device;
  StallMark stall;
  bool output_suspended = false;  // the output is suspended by us (XOFF line function)
  std::uint8_t dtr_control = kLineEnable;
  std::uint8_t rts_control = kLineEnable;
  bool dsr_out_flow = false;
  int close_error = 0;  // set by a kind's closing work that could not end the device's use well
};

// The entry of an open handle; null for kNoHandle, a closed or a stale handle.
Entry* Find(Handle h);
// Find that records EBADF when there is no such handle.
Entry* FindOrFail(Handle h);
// FindOrFail that also records ENOTTY and returns null when the handle is not a terminal.
Entry* FindTerminal(Handle h);
// Takes ownership of `fd` as a handle of `kind`; closes it and returns kNoHandle (recording
// EMFILE) when the table is full. The entry starts with the stall mark its device had when it
// was last closed.
Handle AddEntry(int fd, const HandleKind& kind);
// Runs the kind's closing work, remembers the device's stall mark, closes the descriptor and
// frees the entry. False (with the error recorded) when the close or the closing work failed;
// the entry is free either way.
bool CloseEntry(Entry* e);

}  // namespace kq::platform::posix
