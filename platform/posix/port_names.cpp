// Device names. The port names map to device paths through the environment, read afresh at every
// open so that a program (or a test) can point a port elsewhere while it runs:
//   COM1..COM9  ->  $KQ_COM1..$KQ_COM9, default /dev/ttyS0../dev/ttyS8
//   LPT1..LPT4  ->  $KQ_LPT1..$KQ_LPT4, default /dev/lp0../dev/lp3
// A variable that is unset or empty means the default.
#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {

bool PortDevicePath(const char* name, char* out, std::size_t size) {
  if (name == nullptr || std::strlen(name) != 4) return false;
  const char prefix[4] = {static_cast<char>(name[0] & ~0x20), static_cast<char>(name[1] & ~0x20),
                          static_cast<char>(name[2] & ~0x20), '\0'};
  const int n = name[3] - '0';
  const char* env_prefix = nullptr;
  const char* default_prefix = nullptr;
  if (std::strcmp(prefix, "COM") == 0 && n >= 1 && n <= 9) {
    env_prefix = "KQ_COM";
    default_prefix = "/dev/ttyS";
  } else if (std::strcmp(prefix, "LPT") == 0 && n >= 1 && n <= 4) {
    env_prefix = "KQ_LPT";
    default_prefix = "/dev/lp";
  } else {
    return false;
  }
  char variable[16];
  std::snprintf(variable, sizeof variable, "%s%d", env_prefix, n);
  const char* value = std::getenv(variable);
  int length = (value != nullptr && value[0] != '\0')
                   ? std::snprintf(out, size, "%s", value)
                   : std::snprintf(out, size, "%s%d", default_prefix, n - 1);
  return length > 0 && static_cast<std::size_t>(length) < size;
}

bool PrinterDevicePath(int printer, char* out, std::size_t size) {
  if (printer < 0 || printer > 3) return false;
  const char name[5] = {'L', 'P', 'T', static_cast<char>('1' + printer), '\0'};
  return PortDevicePath(name, out, size);
}

bool MayCreatePortFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  char folder[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  const int length = slash == nullptr ? std::snprintf(folder, sizeof folder, ".")
                     : slash == path  ? std::snprintf(folder, sizeof folder, "/")
                                      : std::snprintf(folder, sizeof folder, "%.*s",
                                                      static_cast<int>(slash - path), path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof folder ||
      slash == path + std::strlen(path) - 1) {
    return false;
  }
  char real[PATH_MAX];
  struct stat st {};
  if (realpath(folder, real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  return !(std::strncmp(real, "/dev", 4) == 0 && (real[4] == '\0' || real[4] == '/'));
}

}  // namespace kq::platform::posix
