// kq ports: the serial ports and printers of this machine, as sysfs describes them.
//
//   SYS/class/tty/NAME        serial ports; those without a `device` link are virtual (consoles,
//                             ptys) and a 8250 slot whose `type` is 0 has no UART behind it
//   SYS/class/usbmisc/lpN     USB printers (usblp), nodes /dev/usb/lpN
//   SYS/class/printer/lpN     parallel printers (lp), nodes /dev/lpN
//   DEV/serial/by-id, by-path the stable names udev makes for serial ports
//
// The node name comes from the entry's uevent (DEVNAME=...), the driver from the device's
// `driver` link, the USB vendor, product and serial number from the nearest USB device above it.
#include "tools/kq/ports.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "tools/kq/open_error.h"

namespace kqtool {
namespace {

namespace fs = std::filesystem;

// The drivers of the serial core's own port and controller devices: the driver worth naming is
// the one of the device above them.
constexpr const char* kSerialCoreDrivers[] = {"port", "ctrl"};

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// The node's name under /dev from the entry's uevent, else the entry's own name.
std::string DevName(const fs::path& entry) {
  std::ifstream in(entry / "uevent");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8) return line.substr(8);
  }
  return entry.filename().string();
}

std::string DriverOf(fs::path device) {
  std::error_code ec;
  for (int depth = 0; depth < 8 && !device.empty(); ++depth) {
    const fs::path driver = fs::read_symlink(device / "driver", ec);
    if (ec) return "";
    const std::string name = driver.filename().string();
    const bool core = std::any_of(std::begin(kSerialCoreDrivers), std::end(kSerialCoreDrivers),
                                  [&](const char* d) { return name == d; });
    if (!core) return name;
    device = device.parent_path();
  }
  return "";
}

// Fills the USB fields from the nearest device above `device` that has a vendor id.
void UsbOf(fs::path device, const fs::path& sys, PortInfo* info) {
  for (; !device.empty() && device != sys && device != device.root_path();
       device = device.parent_path()) {
    std::error_code ec;
    if (!fs::exists(device / "idVendor", ec) || !fs::exists(device / "idProduct", ec)) continue;
    info->usb = FirstLine(device / "idVendor") + ":" + FirstLine(device / "idProduct");
    const std::string serial = FirstLine(device / "serial");
    if (!serial.empty()) info->serial = serial;
    return;
  }
}

// "ttyS10" after "ttyS9": digits compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// Every symbolic link of `folder` by the node it points at, first name in the folder's order.
void CollectLinks(const fs::path& folder, std::vector<std::pair<fs::path, fs::path>>* links) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (e.is_symlink(ec)) names.push_back(e.path());
  }
  std::sort(names.begin(), names.end());
  for (const fs::path& link : names) {
    fs::path target = fs::read_symlink(link, ec);
    if (ec) continue;
    if (target.is_relative()) target = link.parent_path() / target;
    links->emplace_back(target.lexically_normal(), link);
  }
}

void AddEntries(const fs::path& sys, const fs::path& dev, const char* kind, bool printer,
                const std::vector<std::pair<fs::path, fs::path>>& links,
                std::vector<PortInfo>* ports) {
  std::error_code ec;
  const fs::path folder = sys / "class" / kind;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const fs::path entry = e.path();
    const std::string name = entry.filename().string();
    if (printer && name.rfind("lp", 0) != 0) continue;  // usbmisc also holds hiddev and others
    std::error_code link_ec;
    const fs::path device = fs::canonical(entry / "device", link_ec);
    if (!printer && link_ec) continue;  // a virtual terminal: console, tty, pty
    if (!printer && fs::exists(entry / "type", ec) && FirstLine(entry / "type") == "0") continue;
    PortInfo info;
    const std::string devname = DevName(entry);
    const fs::path node = (dev / devname).lexically_normal();
    info.device = "/dev/" + devname;
    for (const auto& link : links) {
      if (link.first == node) {
        info.stable = "/dev/" + link.second.lexically_relative(dev).string();
        break;
      }
    }
    if (!link_ec) {
      info.driver = DriverOf(device);
      UsbOf(device, sys, &info);
    }
    if (info.driver.empty()) info.driver = printer ? "lp" : "";
    info.access = access(node.c_str(), printer ? W_OK : (R_OK | W_OK)) == 0;
    ports->push_back(std::move(info));
  }
}

std::string JsonString(const std::optional<std::string>& text) {
  if (!text) return "null";
  std::string out = "\"";
  for (const char c : *text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// "no (group dialout)" for a node this user may not open, "no (only root)" where no group
// worth joining may open it.
std::string AccessText(const PortInfo& p, const fs::path& dev) {
  if (p.access) return "yes";
  struct stat st {};
  const fs::path node = dev / fs::path(p.device).lexically_relative("/dev");
  if (stat(node.c_str(), &st) != 0) return "no";
  if (!UsefulGroup(st)) return "no (only " + OnlyWho(st) + ")";
  return "no (group " + GroupName(st.st_gid) + ")";
}

}  // namespace

std::vector<PortInfo> FindPorts(const std::string& sys, const std::string& dev) {
  std::error_code ec;
  const fs::path sys_path = fs::weakly_canonical(sys, ec);
  const fs::path dev_path = fs::path(dev).lexically_normal();
  std::vector<std::pair<fs::path, fs::path>> links;
  CollectLinks(dev_path / "serial" / "by-id", &links);
  CollectLinks(dev_path / "serial" / "by-path", &links);
  CollectLinks(dev_path, &links);  // names of its own, such as the udev rule's /dev/kq-printer
  std::vector<PortInfo> ports;
  AddEntries(sys_path, dev_path, "tty", false, links, &ports);
  AddEntries(sys_path, dev_path, "usbmisc", true, links, &ports);
  AddEntries(sys_path, dev_path, "printer", true, links, &ports);
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return NaturalLess(a.device, b.device); });
  return ports;
}

int ListPorts(bool json, std::ostream& out, std::ostream& err) {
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
  const std::vector<PortInfo> ports = FindPorts(sys, dev);
  if (json) {
    out << "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const PortInfo& p = ports[i];
      out << (i == 0 ? "\n" : ",\n") << "  {\"device\": " << JsonString(p.device)
          << ", \"stable\": " << JsonString(p.stable) << ", \"driver\": "
          << JsonString(p.driver.empty() ? std::nullopt : std::optional<std::string>(p.driver))
          << ", \"usb\": " << JsonString(p.usb) << ", \"serial\": " << JsonString(p.serial)
          << ", \"access\": " << (p.access ? "true" : "false") << "}";
    }
    out << (ports.empty() ? "]\n" : "\n]\n");
    return 0;
  }
  if (ports.empty()) {
    out << "no serial ports or printers found\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"DEVICE", "STABLE NAME", "DRIVER", "USB", "SERIAL", "ACCESS"}};
  for (const PortInfo& p : ports) {
    rows.push_back({p.device, p.stable.value_or("-"), p.driver.empty() ? "-" : p.driver,
                    p.usb.value_or("-"), p.serial.value_or("-"), AccessText(p, dev)});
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
  return 0;
}

}  // namespace kqtool
