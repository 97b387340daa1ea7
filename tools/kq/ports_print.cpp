// kq ports: the listing as a table for people or as JSON for scripts, and the pattern that picks
// rows. Sysfs texts come from devices and may hold anything: JSON gets valid UTF-8 with control
// characters escaped, the table gets no byte a terminal would act on.
#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tools/kq/ports.h"

namespace kqtool {
namespace {

namespace fs = std::filesystem;

constexpr char32_t kReplacement = 0xFFFD;

// The length of the UTF-8 sequence at `i` and its code point, or 0 for a byte that starts no
// valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::size_t Utf8At(const std::string& s, std::size_t i, char32_t* code) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > s.size()) return 0;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

std::string JsonString(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string out = "\"";
  for (std::size_t i = 0; i < text->size();) {
    char32_t code = 0;
    const std::size_t length = Utf8At(*text, i, &code);
    char escaped[8];
    if (length == 0) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(kReplacement));
      out += escaped;
      ++i;
      continue;
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(*text, i, length);
    }
    i += length;
  }
  return out + "\"";
}

// A field for the terminal: control characters (C0, DEL, C1), bytes that are not UTF-8 and the
// backslash itself written as \xNN, so that nothing in it moves the cursor or changes colours.
std::string Shown(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    std::size_t length = Utf8At(text, i, &code);
    const bool control =
        code < 0x20 || code == 0x7F || code == '\\' || (code >= 0x80 && code < 0xA0);
    if (length == 0 || control) {
      if (length == 0) length = 1;
      for (std::size_t k = 0; k < length; ++k) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i + k]));
        out += escaped;
      }
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

// The text a pattern is matched against: every field of the row.
std::string RowText(const PortInfo& p) {
  std::string row = p.device;
  for (const std::optional<std::string>& field : {p.stable, std::optional<std::string>(p.driver),
                                                  p.usb, p.serial, p.manufacturer, p.product}) {
    if (field) row += " " + *field;
  }
  return row;
}

bool Matches(const PortInfo& p, const std::string& pattern) {
  const std::string glob = "*" + pattern + "*";
  return fnmatch(glob.c_str(), RowText(p).c_str(), FNM_CASEFOLD) == 0;
}

std::string Product(const PortInfo& p) {
  if (!p.manufacturer && !p.product) return "-";
  if (!p.manufacturer) return *p.product;
  if (!p.product) return *p.manufacturer;
  return *p.manufacturer + " " + *p.product;
}

void PrintJson(const std::vector<PortInfo>& ports, std::ostream& out) {
  out << "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const PortInfo& p = ports[i];
    out << (i == 0 ? "\n" : ",\n") << "  {\"device\": " << JsonString(p.device)
        << ", \"stable\": " << JsonString(p.stable) << ", \"driver\": "
        << JsonString(p.driver.empty() ? std::nullopt : std::optional<std::string>(p.driver))
        << ", \"usb\": " << JsonString(p.usb) << ", \"serial\": " << JsonString(p.serial)
        << ", \"manufacturer\": " << JsonString(p.manufacturer)
        << ", \"product\": " << JsonString(p.product)
        << ", \"access\": " << (p.access ? "true" : "false") << "}";
  }
  out << (ports.empty() ? "]\n" : "\n]\n");
}

void PrintTable(const std::vector<PortInfo>& ports, const std::string& dev, std::ostream& out) {
  std::vector<std::vector<std::string>> rows = {
      {"DEVICE", "STABLE NAME", "DRIVER", "USB", "SERIAL", "PRODUCT", "ACCESS"}};
  for (const PortInfo& p : ports) {
    rows.push_back({p.device, p.stable.value_or("-"), p.driver.empty() ? "-" : p.driver,
                    p.usb.value_or("-"), p.serial.value_or("-"), Product(p), AccessText(p, dev)});
  }
  for (auto& row : rows) {
    for (std::string& field : row) field = Shown(field);
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
    }
    out << line << "\n";
  }
}

}  // namespace

int ListPorts(bool json, const std::optional<std::string>& pattern, std::ostream& out,
              std::ostream& err) {
  const char* sys_env = std::getenv("KQ_SYSFS");
  const char* dev_env = std::getenv("KQ_DEVFS");
  const std::string sys = sys_env != nullptr && sys_env[0] != '\0' ? sys_env : "/sys";
  const std::string dev = dev_env != nullptr && dev_env[0] != '\0' ? dev_env : "/dev";
  std::error_code ec;
  if (!fs::is_directory(fs::path(sys) / "class", ec)) {
    err << "kq: cannot read " << sys
        << "/class: " << (ec ? ec.message() : std::string("not a folder")) << "\n";
    return 1;
  }
  std::vector<PortInfo> ports = FindPorts(sys, dev);
  if (pattern) {
    std::erase_if(ports, [&](const PortInfo& p) { return !Matches(p, *pattern); });
  }
  if (json) {
    PrintJson(ports, out);
  } else if (ports.empty()) {
    out << (pattern ? "no serial port or printer matches '" + Shown(*pattern) + "'\n"
                    : std::string("no serial ports or printers found\n"));
  } else {
    PrintTable(ports, dev, out);
  }
  return pattern && ports.empty() ? 1 : 0;
}

}  // namespace kqtool
