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

#include <fcntl.h>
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

// Sysfs attributes are short; a field longer than this is cut there.
constexpr std::size_t kMaxField = 4096;

// The text of a regular file, at most kMaxField bytes of it. Anything else (a FIFO, a device,
// a folder) reads as empty, so that a strange tree can neither block nor flood the listing.
std::string ReadField(const fs::path& file) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[kMaxField];
    std::size_t got = 0;
    while (got < sizeof buffer) {
      const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.assign(buffer, got);
  }
  close(fd);
  return text;
}

std::string FirstLine(const fs::path& file) {
  std::string line = ReadField(file);
  line = line.substr(0, std::min(line.find('\n'), line.find('\0')));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// A node name that stays under /dev: relative, with no empty, "." or ".." part.
bool StaysUnderDev(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The node's name under /dev from the entry's uevent, else (and for a name that would leave
// /dev) the entry's own name.
std::string DevName(const fs::path& entry) {
  std::istringstream in(ReadField(entry / "uevent"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("DEVNAME=", 0) == 0 && StaysUnderDev(line.substr(8))) return line.substr(8);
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
    const std::string maker = FirstLine(device / "manufacturer");
    if (!maker.empty()) info->manufacturer = maker;
    const std::string product = FirstLine(device / "product");
    if (!product.empty()) info->product = product;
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

std::string AccessText(const PortInfo& p, const std::string& dev) {
  if (p.access) return "yes";
  struct stat st {};
  const fs::path node = fs::path(dev) / fs::path(p.device).lexically_relative("/dev");
  if (stat(node.c_str(), &st) != 0) return "no";
  if (!UsefulGroup(st)) return "no (only " + OnlyWho(st) + ")";
  return "no (group " + GroupName(st.st_gid) + ")";
}

}  // namespace kqtool
