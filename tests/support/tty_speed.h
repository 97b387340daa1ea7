// The output speed of a terminal in baud, custom rates included. Kept apart from <termios.h>
// users because the kernel's termios2 header cannot share a unit with it.
#pragma once

#include <cstdint>

namespace kq::test {

// The speed the terminal behind `fd` sends at; for a pseudo-terminal master, the slave's speed.
// 0 when it cannot be read.
std::uint32_t TtyOutputSpeed(int fd);

}  // namespace kq::test
