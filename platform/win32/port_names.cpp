// Port names to what they stand for (port_names.h): the environment, then the user's and the
// machine's registry keys, then the device.
#include "platform/win32/port_names.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace kq::platform::win32 {
namespace {

constexpr char kPortsKey[] = "Software\\KQ\\Ports";

enum class Lookup { kFound, kNone, kTooLong };

// A port name's canonical form ("COM1", "LPT4") into `canonical`; false when it is none.
bool Canonical(const char* name, char (&canonical)[5]) {
  if (name == nullptr || std::strlen(name) != 4) return false;
  for (int i = 0; i < 3; ++i) canonical[i] = static_cast<char>(name[i] & ~0x20);
  canonical[3] = name[3];
  canonical[4] = '\0';
  const int n = name[3] - '0';
  return (std::strncmp(canonical, "COM", 3) == 0 && n >= 1 && n <= 9) ||
         (std::strncmp(canonical, "LPT", 3) == 0 && n >= 1 && n <= 4);
}

Lookup FromEnvironment(const char* port, char* out, std::size_t size) {
  char variable[8];
  std::snprintf(variable, sizeof variable, "KQ_%s", port);
  const DWORD n = ::GetEnvironmentVariableA(variable, out, static_cast<DWORD>(size));
  if (n == 0) return Lookup::kNone;  // unset or empty
  return n < size ? Lookup::kFound : Lookup::kTooLong;
}

Lookup FromRegistry(HKEY root, const char* port, char* out, std::size_t size) {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(root, kPortsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return Lookup::kNone;
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(size);
  const LONG rc =
      ::RegQueryValueExA(key, port, nullptr, &type, reinterpret_cast<BYTE*>(out), &bytes);
  ::RegCloseKey(key);
  if (rc == ERROR_MORE_DATA) return Lookup::kTooLong;
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return Lookup::kNone;
  // A stored string need not end in its terminator.
  if (bytes >= size && (bytes == 0 || out[bytes - 1] != '\0')) return Lookup::kTooLong;
  out[bytes < size ? bytes : size - 1] = '\0';
  if (out[0] == '\0') return Lookup::kNone;
  if (type == REG_EXPAND_SZ) {
    char expanded[MAX_PATH];
    const DWORD n = ::ExpandEnvironmentStringsA(out, expanded, sizeof expanded);
    if (n == 0 || n > sizeof expanded || n > size) return Lookup::kTooLong;
    std::memcpy(out, expanded, n);
  }
  return Lookup::kFound;
}

}  // namespace

bool PortTarget(const char* name, char* out, std::size_t size, bool* mapped) {
  char port[5];
  if (!Canonical(name, port) || size == 0) return false;
  Lookup found = FromEnvironment(port, out, size);
  if (found == Lookup::kNone) found = FromRegistry(HKEY_CURRENT_USER, port, out, size);
  if (found == Lookup::kNone) found = FromRegistry(HKEY_LOCAL_MACHINE, port, out, size);
  if (found == Lookup::kTooLong) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  *mapped = found == Lookup::kFound;
  if (*mapped) return true;
  // The serial ports by their device names, which also reach COM10 and up on a real host.
  const int n = port[0] == 'C' ? std::snprintf(out, size, "\\\\.\\%s", port)
                               : std::snprintf(out, size, "%s", port);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace kq::platform::win32
