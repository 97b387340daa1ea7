// Network ports behind port names:
//   "tcp://HOST:PORT"      a raw TCP connection, as network receipt printers take on port 9100;
//   "rfc2217://HOST:PORT"  a serial device server speaking the Telnet COM port control;
//   "cups:QUEUE"           a print queue of the user's CUPS server (as `lp -d QUEUE` finds it);
//   "ipp://HOST[:PORT]/printers/QUEUE"  a print queue of the CUPS server on HOST (port 631 when
//                          none is given).
// HOST is a name, a dotted IPv4 address (four decimal numbers) or an IPv6 address in brackets
// ("[::1]"); PORT is 1..65535. A QUEUE name is 1..127 printable ASCII characters without blanks
// and without / \ ? ' " # %. Nothing else may follow: no user, no other path, no query.
//
// The parser is strict and pure, shared by every backend: a text that names a URL at all (it
// holds "://", or starts with "cups:") is either taken whole or refused, never read in part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kq::platform {

enum class PortScheme : std::uint8_t { kTcp, kRfc2217, kCups, kIpp };

struct PortUrl {
  static constexpr std::size_t kMaxHost = 253;   // the longest DNS name
  static constexpr std::size_t kMaxQueue = 127;  // the longest queue name CUPS takes
  static constexpr std::uint16_t kIppPort = 631;
  PortScheme scheme = PortScheme::kTcp;
  char host[kMaxHost + 1] = {};  // without the brackets of an IPv6 literal; empty for cups:
  bool ipv6_literal = false;
  std::uint16_t port = 0;          // 0 for cups: (the server's own)
  char queue[kMaxQueue + 1] = {};  // cups: and ipp:// only
};

enum class UrlParse : std::uint8_t {
  kNotUrl,         // no "://" and no "cups:": a device path
  kOk,             // a network port, in `url`
  kUnknownScheme,  // a URL of a scheme other than those above
  kMalformed,      // a known scheme with a host, port or queue that cannot be used
};

// Parses `text` (NULL reads as empty). `url` is written only for kOk.
UrlParse ParsePortUrl(const char* text, PortUrl* url);

}  // namespace kq::platform
