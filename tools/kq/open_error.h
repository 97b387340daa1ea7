// The message a program prints when a port cannot be opened: the port, its device, the system's
// text for the error and, where it helps, what to do about it. Shared by kq and kq-demo.
#pragma once

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kqtool {

// Whether the process runs with `gid` among its groups now.
inline bool InGroupNow(gid_t gid) {
  if (getegid() == gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

// Whether the group database lists the user as a member of `gid` (counted from the next login).
inline bool ListedInGroup(gid_t gid) {
  const passwd* user = getpwuid(geteuid());
  if (user == nullptr) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

// The lines to print, each starting with "program: ". `error` is the platform's last error
// (errno on Linux) after the open failed.
inline std::string OpenError(const std::string& program, const std::string& port,
                             const std::string& device, int error) {
  const std::string p = program + ": ";
  std::string text = p + "cannot open " + port + " (" + device +
                     "): " + (error != 0 ? std::strerror(error) : "the device did not open") + "\n";
  const bool is_queue = device.rfind("cups:", 0) == 0 || device.rfind("ipp://", 0) == 0;
  const bool is_address = is_queue || device.find("://") != std::string::npos;
  struct stat st {};
  if ((error == EACCES || error == EPERM) && !is_address && stat(device.c_str(), &st) == 0) {
    const group* g = getgrgid(st.st_gid);
    const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    text += p + device + " belongs to group " + name + " (mode " + mode + ")";
    if (InGroupNow(st.st_gid)) {
      text += ", which you are in; the group may not read and write it, see docs/linux.md\n";
    } else if (ListedInGroup(st.st_gid)) {
      text += "; you were added to " + name +
              " after this session began: log out and in again (or run: newgrp " + name + ")\n";
    } else {
      text += "; to use it, join the group:\n" + p + "  sudo usermod -aG " + name + " $USER\n" + p +
              "then log out and in again (the group counts from the next login)\n";
    }
  } else if (error == ENOENT && !is_address) {
    const std::size_t slash = device.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : device.substr(0, slash + 1);
    if (stat(folder.c_str(), &st) != 0) {
      text += p + "the folder " + folder + " does not exist\n";
    } else if (device.rfind("/dev/", 0) == 0) {
      text +=
          p + "no such device: is it plugged in? 'kq ports' lists the devices this machine has\n";
    }
  } else if (is_queue && error == ENOENT) {
    text += p + "the print server has no such queue ('lpstat -p' lists its queues)\n";
  } else if (is_queue && (error == ECONNREFUSED || error == ETIMEDOUT)) {
    text += p + "no print server answers there (cups: asks CUPS_SERVER or the local server)\n";
  } else if (is_queue && error == ELIBACC) {
    text += p + "print queues need libcups (libcups.so.2), which is not installed here\n";
  } else if (error == EBUSY) {
    text += p + "another program has " + device + " open\n";
  }
  return text;
}

}  // namespace kqtool
