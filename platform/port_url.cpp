// The strict parser of network port URLs. Host names follow the DNS rules (labels of letters,
// digits and inner hyphens, 1..63 characters, at most 253 in all); an IPv6 literal may hold only
// hexadecimal digits, colons and the dots of an embedded IPv4 address, and is checked in full by
// the resolver later. The scheme is matched without regard to case, as URL schemes are. Queue
// names keep to what CUPS takes, less '%', which would start an escape in the ipp:// form.
#include "platform/port_url.h"

#include <cstring>
#include <string_view>

namespace kq::platform {
namespace {

constexpr std::string_view kSeparator = "://";
constexpr std::string_view kCupsPrefix = "cups:";
constexpr std::string_view kPrintersPath = "/printers/";
constexpr std::string_view kQueueForbidden = "/\\?'\"#%";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > PortUrl::kMaxHost) return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else if (IsAlpha(c) || IsDigit(c) || c == '-') {
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  return label > 0 && previous != '-';
}

// A host whose every label is digits (or 0x and hex digits) is an IPv4 address, which must then
// be four decimal numbers 0..255 without leading zeros. The resolver would also take "127.1",
// "0x7f.1" or "2130706433", and reads a leading zero as octal: "192.168.001.010" would reach
// 192.168.1.8, another printer than the one written.
bool NumericLabel(std::string_view label) {
  if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    label.remove_prefix(2);
    for (char c : label) {
      if (!IsHex(c)) return false;
    }
    return true;
  }
  for (char c : label) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidDottedQuad(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (host.empty() || host.front() != '.') return false;
      host.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < host.size() && IsDigit(host[digits])) {
      value = value * 10 + static_cast<unsigned>(host[digits] - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255 || (digits > 1 && host.front() == '0')) return false;
    host.remove_prefix(digits);
  }
  return host.empty();
}

bool ValidHost(std::string_view host) {
  if (!ValidHostName(host)) return false;
  for (std::string_view rest = host; !rest.empty();) {
    const std::size_t dot = rest.find('.');
    if (!NumericLabel(rest.substr(0, dot))) return true;  // a name
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return ValidDottedQuad(host);
}

bool ValidIpv6Literal(std::string_view host) {
  if (host.size() < 2 || host.size() > 45) return false;  // "::" .. the longest written form
  bool colon = false;
  for (char c : host) {
    if (c == ':') {
      colon = true;
    } else if (!IsHex(c) && c != '.') {
      return false;
    }
  }
  return colon;
}

bool ParsePort(std::string_view text, std::uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

bool ValidQueue(std::string_view queue) {
  if (queue.empty() || queue.size() > PortUrl::kMaxQueue) return false;
  for (char c : queue) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || kQueueForbidden.find(c) != std::string_view::npos) return false;
  }
  return true;
}

void CopyInto(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

// "HOST:PORT", or "HOST" alone where the scheme has a default port (`port_required` false).
bool ParseHostAndPort(std::string_view rest, bool port_required, PortUrl* out) {
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    if (!ValidIpv6Literal(host)) return false;
    out->ipv6_literal = true;
    rest.remove_prefix(close + 1);
    if (rest.empty() && !port_required) {
      CopyInto(host, out->host);
      return true;
    }
    if (rest.empty() || rest.front() != ':') return false;
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos && port_required) return false;
    host = rest.substr(0, colon);
    if (!ValidHost(host)) return false;
    if (colon == std::string_view::npos) {
      CopyInto(host, out->host);
      return true;
    }
    rest.remove_prefix(colon);
  }
  rest.remove_prefix(1);  // the colon before the port
  if (!ParsePort(rest, &out->port)) return false;
  CopyInto(host, out->host);
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

UrlParse ParsePortUrl(const char* text, PortUrl* url) {
  const std::string_view s = text != nullptr ? std::string_view(text) : std::string_view();
  PortUrl out;
  if (StartsWithNoCase(s, kCupsPrefix)) {
    const std::string_view queue = s.substr(kCupsPrefix.size());
    if (!ValidQueue(queue)) return UrlParse::kMalformed;
    out.scheme = PortScheme::kCups;
    CopyInto(queue, out.queue);
    if (url != nullptr) *url = out;
    return UrlParse::kOk;
  }

  const std::size_t sep = s.find(kSeparator);
  if (sep == std::string_view::npos) return UrlParse::kNotUrl;
  const std::string_view scheme = s.substr(0, sep);
  if (EqualsNoCase(scheme, "tcp")) {
    out.scheme = PortScheme::kTcp;
  } else if (EqualsNoCase(scheme, "rfc2217")) {
    out.scheme = PortScheme::kRfc2217;
  } else if (EqualsNoCase(scheme, "ipp")) {
    out.scheme = PortScheme::kIpp;
  } else {
    return UrlParse::kUnknownScheme;
  }

  std::string_view rest = s.substr(sep + kSeparator.size());
  if (out.scheme == PortScheme::kIpp) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return UrlParse::kMalformed;
    const std::string_view path = rest.substr(slash);
    rest = rest.substr(0, slash);
    if (path.substr(0, kPrintersPath.size()) != kPrintersPath) return UrlParse::kMalformed;
    const std::string_view queue = path.substr(kPrintersPath.size());
    if (!ValidQueue(queue)) return UrlParse::kMalformed;
    CopyInto(queue, out.queue);
    out.port = PortUrl::kIppPort;
  }
  if (!ParseHostAndPort(rest, out.scheme != PortScheme::kIpp, &out)) return UrlParse::kMalformed;
  if (url != nullptr) *url = out;
  return UrlParse::kOk;
}

}  // namespace kq::platform
