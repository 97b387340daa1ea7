// The building blocks every command family (display/, printer/) uses to hand one command group
// to KQSendPort: a group is sent in one call, so it reaches the device in one write and one
// flush, and its bytes are folded into the block check together.
//
// Numeric arguments become command bytes as their low 8 bits; the device, not the library,
// decides what the values mean. Commands are built in exactly sized local arrays: nothing here
// allocates. The command bytes themselves stay with the family that sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "include/kq.h"

namespace kq::port {

// The low 8 bits of a caller's value, as a command byte.
constexpr std::uint8_t LowByte(int value) { return static_cast<std::uint8_t>(value); }

// Sends a whole fixed command group.
template <std::size_t N>
int Send(int port, const std::uint8_t (&bytes)[N]) {
  return KQSendPort(port, bytes, static_cast<int>(N));
}

// Sends a command's leading bytes followed by the low bytes of its arguments, in one send:
// SendWith(port, {kEsc, kFontMode}, n) sends ESC, the command byte and n's low byte. The
// arguments go out in the order given, so a device that takes them in another order than the
// caller names them gets them swapped at the call.
template <std::size_t N, typename... Args>
int SendWith(int port, const std::uint8_t (&lead)[N], Args... args) {
  std::uint8_t command[N + sizeof...(Args)];
  std::memcpy(command, lead, N);
  std::size_t at = N;
  ((command[at++] = LowByte(args)), ...);
  return KQSendPort(port, command, static_cast<int>(sizeof command));
}

// Sends a text as one group of its string length, without its terminating zero. A NULL text is
// read as empty: still a send, of no bytes, so a command's sends are the same whatever the text.
inline int SendText(int port, const char* text) {
  if (text == nullptr) text = "";
  return KQSendPort(port, reinterpret_cast<const std::uint8_t*>(text),
                    static_cast<int>(std::strlen(text)));
}

}  // namespace kq::port
