// Network ports behind port names: "tcp://HOST:PORT" (a raw TCP connection, as network receipt
// printers take on port 9100) and "rfc2217://HOST:PORT" (a serial device server speaking the
// Telnet COM port control). HOST is a name, a dotted IPv4 address (four decimal numbers) or an IPv6
// address in brackets ("[::1]"); PORT is 1..65535. Nothing else may follow: no user, no path, no
// query.
//
// The parser is strict and pure, shared by every backend: a text that names a URL at all (it
// holds "://") is either taken whole or refused, never read in part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq::platform {

enum class PortScheme : std::uint8_t { kTcp, kRfc2217 };

struct PortUrl {
  static constexpr std::size_t kMaxHost = 253;  // the longest DNS name
  PortScheme scheme = PortScheme::kTcp;
  char host[kMaxHost + 1] = {};  // without the brackets of an IPv6 literal
  bool ipv6_literal = false;
  std::uint16_t port = 0;
};

enum class UrlParse : std::uint8_t {
  kNotUrl,         // no "://": a device path
  kOk,             // a network port, in `url`
  kUnknownScheme,  // a URL of a scheme other than tcp and rfc2217
  kMalformed,      // tcp:// or rfc2217:// with a host or port that cannot be used
};

// Parses `text` (NULL reads as empty). `url` is written only for kOk.
UrlParse ParsePortUrl(const char* text, PortUrl* url);

}  // namespace kq::platform
