// kq-drawerd: the cash drawer driver behind the device "\\.\CSHDW0", and what its clients send.
//
// The driver serves a Unix-domain stream socket. Each request is 14 bytes: a control code
// (32 bits, little-endian) and 10 input bytes. Each reply is 11 bytes: 1 when the request was
// carried out, 0 when it was refused, then 10 output bytes. Two codes are carried out:
//   0x222030  open the drawer
//   0x222034  read the drawer state: the first output byte is 1 while the drawer is open,
//             0 while it is closed
// Everything else is refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kqd {

inline constexpr std::uint32_t kOpenDrawerCode = 0x222030;
inline constexpr std::uint32_t kReadStateCode = 0x222034;
inline constexpr std::size_t kPayloadSize = 10;
inline constexpr std::size_t kRequestSize = 4 + kPayloadSize;
inline constexpr std::size_t kReplySize = 1 + kPayloadSize;
inline constexpr std::uint8_t kCarriedOut = 1;
inline constexpr std::uint8_t kRefused = 0;

inline std::uint32_t CodeOf(const std::uint8_t* request) {
  return static_cast<std::uint32_t>(request[0]) | static_cast<std::uint32_t>(request[1]) << 8 |
         static_cast<std::uint32_t>(request[2]) << 16 |
         static_cast<std::uint32_t>(request[3]) << 24;
}

}  // namespace kqd
