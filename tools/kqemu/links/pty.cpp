#include "tools/kqemu/links/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kqemu {

bool OpenPty(int& master, int& slave, std::string& name, std::string& error) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    error = std::string("no pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* path = ptsname(master);
  if (path == nullptr) {
    error = "no pseudo-terminal name";
    return false;
  }
  name = path;
  // It starts raw, as a serial line does.
  slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) {
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
      cfmakeraw(&tio);
      cfsetspeed(&tio, B9600);
      tcsetattr(slave, TCSANOW, &tio);
    }
  }
  const int flags = fcntl(master, F_GETFL);
  if (flags >= 0) fcntl(master, F_SETFL, flags | O_NONBLOCK);
  return true;
}

unsigned BaudOf(speed_t speed) {
  static constexpr struct {
    speed_t code;
    unsigned baud;
  } kSpeeds[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                 {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
                 {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
                 {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                 {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
  for (const auto& s : kSpeeds)
    if (s.code == speed) return s.baud;
  return 0;
}

bool MakeLink(const std::string& path, const std::string& target) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    std::fprintf(stderr, "kqemu: %s exists and is not a symlink\n", path.c_str());
    return false;
  }
  const std::string temp = path + ".kqemu-tmp";
  unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "kqemu: cannot link %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void RemoveLink(const std::string& path, const std::string& target) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target) unlink(path.c_str());
}

}  // namespace kqemu
