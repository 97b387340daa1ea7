// Ports of KQ.dll that are no Win32 file handle: network connections (tcp://, rfc2217://) and
// print queues (printer:NAME). Each is an object of its kind behind the platform's calls; its
// handle is the object's address, which no kernel handle can equal while the object lives. The
// backend looks a handle up here first and gives the calls of an own port to its object.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kq::platform::win32 {

class OwnPort {
 public:
  virtual ~OwnPort() = default;
  virtual std::uint32_t Write(const std::uint8_t* data, std::uint32_t count) = 0;
  virtual bool Flush() = 0;
  virtual std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) = 0;
  // The work before the object goes; false (with the last error set) when the port's use could
  // not be ended well.
  virtual bool Close() = 0;

  // The serial line calls. A port with no line behind it keeps the settings as given and does
  // nothing for the line functions it knows.
  virtual bool GetSettings(LineSettings* settings) {
    *settings = settings_;
    return true;
  }
  virtual bool SetSettings(const LineSettings& settings) {
    settings_ = settings;
    return true;
  }
  virtual bool Purge(std::uint32_t flag) = 0;
  virtual bool Status(LineStatus* status) = 0;
  virtual bool ModemLines(std::uint32_t* lines) = 0;
  virtual int Function(int code);

 protected:
  LineSettings settings_;
};

// At most this many own ports are open at once (the library has 13 slots).
inline constexpr int kMaxOwnPorts = 16;

// Takes ownership of `port` and returns its handle; kNoHandle (the port deleted, the last error
// ERROR_TOO_MANY_OPEN_FILES) when the table is full or `port` is null.
Handle Adopt(OwnPort* port);
// The port behind `h`; null when `h` is no own port.
OwnPort* OwnPortOf(Handle h);
// Closes and deletes the port behind `h`; the result of its Close.
bool CloseOwnPort(Handle h);

}  // namespace kq::platform::win32
