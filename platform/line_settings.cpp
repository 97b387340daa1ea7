// The settings-string grammar applications pass to the port openers, in its two forms:
//   "9600,N,8,1[,x|p]"                      positional, optionally after "COMn:"
//   "baud=9600 parity=N data=8 stop=1 ..."  keywords
// Parsing works on a copy, so a string that cannot be used changes nothing.
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/platform.h"

namespace kq::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool ParseNumber(std::string_view s, std::uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Two-digit abbreviations of the classic MODE command: "96" is 9600 baud, "19" is 19200.
std::uint32_t ExpandBaud(std::uint32_t v) {
  switch (v) {
    case 11:
      return 110;
    case 15:
      return 150;
    case 30:
      return 300;
    case 60:
      return 600;
    case 12:
      return 1200;
    case 24:
      return 2400;
    case 48:
      return 4800;
    case 96:
      return 9600;
    case 19:
      return 19200;
    default:
      return v;
  }
}

bool ParseBaud(std::string_view s, LineSettings* ls) {
  std::uint32_t v = 0;
  if (!ParseNumber(s, &v) || v == 0) return false;
  ls->baud = ExpandBaud(v);
  return true;
}

bool ParseParity(std::string_view s, LineSettings* ls) {
  if (s.size() != 1) return false;
  switch (std::toupper(static_cast<unsigned char>(s[0]))) {
    case 'N':
      ls->parity = Parity::kNone;
      return true;
    case 'O':
      ls->parity = Parity::kOdd;
      return true;
    case 'E':
      ls->parity = Parity::kEven;
      return true;
    case 'M':
      ls->parity = Parity::kMark;
      return true;
    case 'S':
      ls->parity = Parity::kSpace;
      return true;
    default:
      return false;
  }
}

bool ParseData(std::string_view s, LineSettings* ls) {
  std::uint32_t v = 0;
  if (!ParseNumber(s, &v) || v < 5 || v > 8) return false;
  ls->data_bits = static_cast<std::uint8_t>(v);
  return true;
}

bool ParseStop(std::string_view s, LineSettings* ls) {
  if (s == "1") {
    ls->stop_bits = StopBits::kOne;
  } else if (s == "1.5") {
    ls->stop_bits = StopBits::kOneAndHalf;
  } else if (s == "2") {
    ls->stop_bits = StopBits::kTwo;
  } else {
    return false;
  }
  return true;
}

bool ParseOnOff(std::string_view s, bool* out) {
  if (EqualsNoCase(s, "on")) {
    *out = true;
  } else if (EqualsNoCase(s, "off")) {
    *out = false;
  } else {
    return false;
  }
  return true;
}

bool ParseLineControl(std::string_view s, bool allow_toggle, std::uint8_t* out) {
  if (EqualsNoCase(s, "on")) {
    *out = kLineEnable;
  } else if (EqualsNoCase(s, "off")) {
    *out = kLineDisable;
  } else if (EqualsNoCase(s, "hs")) {
    *out = kLineHandshake;
  } else if (allow_toggle && EqualsNoCase(s, "tg")) {
    *out = kLineToggle;
  } else {
    return false;
  }
  return true;
}

// Positional form. Fields after the baud rate may be left out; a trailing x selects XON/XOFF,
// p the hardware handshake, and neither turns flow control off.
bool ParsePositional(std::string_view s, LineSettings* ls) {
  std::string_view fields[5];
  std::size_t n = 0;
  while (true) {
    std::size_t comma = s.find(',');
    if (n == 5) return false;
    fields[n++] = Trim(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (!ParseBaud(fields[0], ls)) return false;
  if (n > 1 && !fields[1].empty() && !ParseParity(fields[1], ls)) return false;
  if (n > 2 && !fields[2].empty() && !ParseData(fields[2], ls)) return false;
  if (n > 3 && !fields[3].empty() && !ParseStop(fields[3], ls)) return false;
  ls->xon_xoff_out = ls->xon_xoff_in = false;
  ls->cts_out_flow = ls->dsr_out_flow = false;
  ls->dtr_control = kLineEnable;
  ls->rts_control = kLineEnable;
  if (n > 4 && !fields[4].empty()) {
    if (EqualsNoCase(fields[4], "x")) {
      ls->xon_xoff_out = ls->xon_xoff_in = true;
    } else if (EqualsNoCase(fields[4], "p")) {
      ls->cts_out_flow = ls->dsr_out_flow = true;
      ls->dtr_control = kLineHandshake;
      ls->rts_control = kLineHandshake;
    } else {
      return false;
    }
  }
  return true;
}

bool ParseKeywords(std::string_view s, LineSettings* ls) {
  bool any = false;
  while (true) {
    s = Trim(s);
    if (s.empty()) break;
    std::size_t end = 0;
    while (end < s.size() && !IsBlank(s[end])) ++end;
    std::string_view item = s.substr(0, end);
    s.remove_prefix(end);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view key = item.substr(0, eq);
    std::string_view value = item.substr(eq + 1);
    bool ok = false;
    bool flag = false;
    if (EqualsNoCase(key, "baud")) {
      ok = ParseBaud(value, ls);
    } else if (EqualsNoCase(key, "parity")) {
      ok = ParseParity(value, ls);
    } else if (EqualsNoCase(key, "data")) {
      ok = ParseData(value, ls);
    } else if (EqualsNoCase(key, "stop")) {
      ok = ParseStop(value, ls);
    } else if (EqualsNoCase(key, "xon")) {
      ok = ParseOnOff(value, &flag);
      if (ok) ls->xon_xoff_out = ls->xon_xoff_in = flag;
    } else if (EqualsNoCase(key, "octs")) {
      ok = ParseOnOff(value, &ls->cts_out_flow);
    } else if (EqualsNoCase(key, "odsr")) {
      ok = ParseOnOff(value, &ls->dsr_out_flow);
    } else if (EqualsNoCase(key, "idsr") || EqualsNoCase(key, "to")) {
      ok = ParseOnOff(value, &flag);  // accepted; this record does not model them
    } else if (EqualsNoCase(key, "dtr")) {
      ok = ParseLineControl(value, false, &ls->dtr_control);
    } else if (EqualsNoCase(key, "rts")) {
      ok = ParseLineControl(value, true, &ls->rts_control);
    }
    if (!ok) return false;
    any = true;
  }
  return any;
}

}  // namespace

bool ParseLineSettings(const char* text, LineSettings* settings) {
  if (text == nullptr || settings == nullptr) return false;
  std::string_view s = Trim(std::string_view(text, std::strlen(text)));
  // An optional device prefix such as "COM1:" names the port the string was written for.
  if (s.size() >= 4 && EqualsNoCase(s.substr(0, 3), "com")) {
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    s = Trim(s.substr(colon + 1));
  }
  if (s.empty()) return false;
  LineSettings work = *settings;
  bool ok =
      s.find('=') != std::string_view::npos ? ParseKeywords(s, &work) : ParsePositional(s, &work);
  if (ok) *settings = work;
  return ok;
}

}  // namespace kq::platform
