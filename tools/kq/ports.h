// kq ports: the serial ports and printers this machine has, read from sysfs.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kqtool {

struct PortInfo {
  std::string device;                 // as under /dev: "/dev/ttyUSB0", "/dev/usb/lp0"
  std::optional<std::string> stable;  // a /dev/serial/by-id (or by-path) name for it
  std::string driver;                 // the kernel driver bound to it
  std::optional<std::string> usb;     // "vvvv:pppp" of the USB device it belongs to
  std::optional<std::string> serial;  // that USB device's serial number
  bool access = false;                // whether this user may open it
};

// The devices under `sys` (normally /sys) whose nodes are under `dev` (normally /dev), sorted
// by name.
std::vector<PortInfo> FindPorts(const std::string& sys, const std::string& dev);

// Prints the devices of KQ_SYSFS and KQ_DEVFS (else /sys and /dev) as a table or as JSON;
// returns the exit status.
int ListPorts(bool json, std::ostream& out, std::ostream& err);

}  // namespace kqtool
