#include "tests/support/tty_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace kq::test {

std::uint32_t TtyOutputSpeed(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace kq::test
