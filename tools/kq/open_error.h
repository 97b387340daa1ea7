// The message a program prints when a port cannot be opened: the port, its device, the reason
// and, where it helps, what to do about it. Shared by kq and kq-demo, so that every failed open
// explains itself the same way.
#pragma once

#include <errno.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kqtool {

// Where the packages put the documents the messages point at.
constexpr char kLinuxDoc[] = "/usr/share/doc/kq-tools/linux.md";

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

inline std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

inline std::string UserName(uid_t uid) {
  const passwd* u = getpwuid(uid);
  return u != nullptr ? u->pw_name : std::to_string(uid);
}

// The group worth joining to open a node: one that may read and write it and is not root's
// own (nobody is told to join root). False when no such group exists at the node's mode.
inline bool UsefulGroup(const struct stat& st) {
  return (st.st_mode & 060) == 060 && st.st_gid != 0;
}

// Who may open a node no useful group opens: "root", "root and the group root", "alice and root".
inline std::string OnlyWho(const struct stat& st) {
  std::string who = st.st_uid == 0 ? "root" : UserName(st.st_uid) + " and root";
  if ((st.st_mode & 060) == 060) who += " and the members of group " + GroupName(st.st_gid);
  return who;
}

// The mode as ls shows it in octal: "0660".
inline std::string ModeText(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

// The host and the port text of "tcp://HOST:PORT" (the port empty when none is given).
inline void SplitAddress(const std::string& device, std::string* host, std::string* port) {
  std::string rest = device.substr(device.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    *host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    rest = close == std::string::npos ? "" : rest.substr(close + 1);
    *port = rest.rfind(':', 0) == 0 ? rest.substr(1) : "";
    return;
  }
  const std::size_t colon = rest.rfind(':');
  *host = rest.substr(0, colon);
  *port = colon == std::string::npos ? "" : rest.substr(colon + 1);
}

// Why a host name gives no address, or "" when it resolves.
inline std::string ResolveError(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == 0) {
    freeaddrinfo(found);
    return "";
  }
  if (rc == EAI_NONAME) return "the name " + host + " does not resolve";
  return "the name " + host + " cannot be looked up (" +
         (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)) + ")";
}

// The advice for a node this user may not open.
inline std::string PermissionAdvice(const std::string& p, const std::string& device,
                                    const struct stat& st) {
  const std::string mode = ModeText(st);
  if (!UsefulGroup(st)) {
    return p + "only " + OnlyWho(st) + " may open " + device + " (owner " + UserName(st.st_uid) +
           ", group " + GroupName(st.st_gid) + ", mode " + mode + ")\n" + p +
           "a udev rule gives such a device to a group of users: see " + kLinuxDoc + "\n";
  }
  const std::string name = GroupName(st.st_gid);
  std::string text = p + device + " belongs to group " + name + " (mode " + mode + ")";
  if (InGroupNow(st.st_gid)) {
    return text + ", which you are in; something else keeps you out, see " + kLinuxDoc + "\n";
  }
  if (ListedInGroup(st.st_gid)) {
    return text + "; you were added to " + name +
           " after this session began: log out and in again (or run: newgrp " + name + ")\n";
  }
  return text + "; to use it, join the group:\n" + p + "  sudo usermod -aG " + name + " $USER\n" +
         p + "then log out and in again (the group counts from the next login)\n";
}

// The lines to print, each starting with "program: ". `error` is the platform's last error
// (errno on Linux) after the open failed.
inline std::string OpenError(const std::string& program, const std::string& port,
                             const std::string& device, int error) {
  const std::string p = program + ": ";
  const bool is_queue = device.rfind("cups:", 0) == 0 || device.rfind("ipp://", 0) == 0;
  const bool is_address = is_queue || device.find("://") != std::string::npos;
  const bool is_link = is_address && !is_queue &&
                       (device.rfind("tcp://", 0) == 0 || device.rfind("rfc2217://", 0) == 0);
  std::string reason = error != 0 ? std::strerror(error) : "the device did not open";
  std::string hints;
  if (is_link) {
    std::string host, service;
    SplitAddress(device, &host, &service);
    const std::string scheme = device.substr(0, device.find("://"));
    if (service.empty()) {
      reason = "no port given";
      hints = p + "write the address as " + scheme + "://HOST:PORT" +
              (scheme == "tcp" ? " (network printers mostly take 9100)" : "") + "\n";
    } else if (!host.empty() && error != ECONNREFUSED) {
      const std::string why = ResolveError(host);
      if (!why.empty()) reason = why;
    }
  }
  std::string text = p + "cannot open " + port + " (" + device + "): " + reason + "\n" + hints;
  struct stat st {};
  if ((error == EACCES || error == EPERM) && !is_address && stat(device.c_str(), &st) == 0) {
    text += PermissionAdvice(p, device, st);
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
