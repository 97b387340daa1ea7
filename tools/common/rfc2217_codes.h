// The Telnet and COM-PORT-OPTION codes the RFC 2217 server reads and writes.
#pragma once

#include <cstdint>

namespace kq::tools::rfc2217 {

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COMPORT = 44;
constexpr std::uint8_t SERVER = 100;  // added to a client command number in the server's answer

}  // namespace kq::tools::rfc2217
