// What KQ.dll opens for a port name. "COM1".."COM9" and "LPT1".."LPT4" may be pointed elsewhere,
// looked up afresh at every open, first match wins:
//   1. the environment variable KQ_COM1..KQ_COM9 / KQ_LPT1..KQ_LPT4 (as `setx` leaves it for
//      programs started later);
//   2. the string value named after the port ("COM1") under HKEY_CURRENT_USER\Software\KQ\Ports;
//   3. the same under HKEY_LOCAL_MACHINE\Software\KQ\Ports, in the registry view of the module's
//      own width (a 32-bit KQ.dll on 64-bit Windows reads the WOW6432Node keys, as Windows gives
//      them to 32-bit programs);
//   4. the device itself: \\.\COM1 .. \\.\COM9, LPT1 .. LPT4.
// An empty variable or value counts as none. A mapping names a device or file path, a network
// port (tcp://, rfc2217://) or a print queue (printer:NAME).
#pragma once

#include <cstddef>

namespace kq::platform::win32 {

// Writes the target of `name` into `out` (of `size` bytes), sets `*mapped` when a variable or a
// registry value gave it (not the device itself), and returns true; false for a name that is no
// port name, and for a mapping longer than `size` (the last error is then
// ERROR_FILENAME_EXCED_RANGE).
bool PortTarget(const char* name, char* out, std::size_t size, bool* mapped);

}  // namespace kq::platform::win32
