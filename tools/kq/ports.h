// kq ports: the serial ports and printers this machine has, read from sysfs.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kqtool {

struct PortInfo {
  std::string device;                       // as under /dev: "/dev/ttyUSB0", "/dev/usb/lp0"
  std::optional<std::string> stable;        // a /dev/serial/by-id (or by-path) name for it
  std::string driver;                       // the kernel driver bound to it
  std::optional<std::string> usb;           // "vvvv:pppp" of the USB device it belongs to
  std::optional<std::string> serial;        // that USB device's serial number
  std::optional<std::string> manufacturer;  // that USB device's maker and product texts
  std::optional<std::string> product;
  bool access = false;  // whether this user may open it
};

// The devices under `sys` (normally /sys) whose nodes are under `dev` (normally /dev), sorted
// by name. Every field is read from a regular file only, and only its first few kilobytes.
std::vector<PortInfo> FindPorts(const std::string& sys, const std::string& dev);

// Prints the devices of KQ_SYSFS and KQ_DEVFS (else /sys and /dev) as a table or as JSON, only
// those whose row matches `pattern` when one is given (a substring or a shell glob, letter case
// ignored); returns the exit status (1 when a pattern matches nothing).
int ListPorts(bool json, const std::optional<std::string>& pattern, std::ostream& out,
              std::ostream& err);

// "no (group dialout)", "no (only root)" for a node this user may not open; "yes" else.
std::string AccessText(const PortInfo& p, const std::string& dev);

}  // namespace kqtool
