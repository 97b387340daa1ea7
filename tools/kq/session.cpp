// Which ports are open during a kq run, and the words for a call that fails on one.
#include "tools/kq/session.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "include/kq.h"
#include "tools/kq/open_error.h"
#include "tools/kq/reasons.h"

namespace kqtool {
namespace {

constexpr int kLastCom = 9;

bool Named(const Function& f, const char* name) { return std::strcmp(f.name, name) == 0; }

// The functions that open or close a port themselves: they never need it open first.
bool OpensOrCloses(const Function& f) {
  return Named(f, "KQOpenPort") || Named(f, "KQOpenIr") || Named(f, "KQClosePort");
}

bool IsDrawerCall(const Function& f) {
  return std::strncmp(f.name, "NxdfDrw", 7) == 0 && !Named(f, "NxdfDrwEnd");
}

bool IsQueue(const std::string& device) {
  return device.rfind("cups:", 0) == 0 || device.rfind("ipp://", 0) == 0;
}

}  // namespace

int PortOfName(const std::string& name, std::string* variable) {
  if (name.size() != 4 || name[3] < '1') return 0;
  const std::string prefix = name.substr(0, 3);
  if ((prefix == "COM" || prefix == "com") && name[3] <= '9') {
    *variable = "KQ_COM" + name.substr(3);
    return name[3] - '0';
  }
  if ((prefix == "LPT" || prefix == "lpt") && name[3] <= '4') {
    *variable = "KQ_LPT" + name.substr(3);
    return kLastCom + (name[3] - '0');
  }
  return 0;
}

std::string PortName(int port) {
  if (port < kFirstPort || port > kLastPort) return "port " + std::to_string(port);
  return port <= kLastCom ? "COM" + std::to_string(port) : "LPT" + std::to_string(port - kLastCom);
}

std::string PortVariable(int port) { return "KQ_" + PortName(port); }

std::string Session::Device(int port) const {
  for (const auto& m : options_.maps) {
    if (m.first == port) return m.second;
  }
  const char* value = std::getenv(PortVariable(port).c_str());
  if (value != nullptr && value[0] != '\0') return value;
  return port <= kLastCom ? "/dev/ttyS" + std::to_string(port - 1)
                          : "/dev/lp" + std::to_string(port - kLastCom - 1);
}

bool Session::VariableSet(int port) const {
  const char* value = std::getenv(PortVariable(port).c_str());
  return value != nullptr && value[0] != '\0';
}

bool Session::Open(int port, const std::string& prefix) {
  if (KQOpenPort(port, options_.settings.c_str()) == 1) {
    open_[port] = true;
    owned_[port] = true;
    return true;
  }
  std::cerr << OpenError(prefix, PortName(port), Device(port), WinErrCode());
  return false;
}

bool Session::OpenMapped() {
  for (const auto& m : options_.maps) {
    if (!Open(m.first, "kq")) {
      CloseAll();
      return false;
    }
  }
  return true;
}

void Session::CloseAll() {
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    if (owned_[port] && open_[port]) KQClosePort(port);
    open_[port] = false;
    owned_[port] = false;
  }
}

bool Session::Prepare(const Function& f, const Args& args, const std::string& prefix) {
  const int index = PortArgument(f);
  if (index < 0 || OpensOrCloses(f) || per_call_) return true;
  const int port = args.ints_[index];
  if (port < kFirstPort || port > kLastPort || open_[port] || !VariableSet(port)) return true;
  if (tried_[port]) {
    std::cerr << prefix << ": " << PortName(port) << " is not open (" << PortVariable(port) << "="
              << Device(port) << " did not open)\n";
    return false;
  }
  tried_[port] = true;
  return Open(port, prefix);
}

void Session::ExplainNotOpen(int port, const std::string& prefix) const {
  if (port < kFirstPort || port > kLastPort) {
    std::cerr << prefix << ": " << PortName(port)
              << " names no port (1..9 are COM1..COM9, 10..13 LPT1..LPT4)\n";
    return;
  }
  const std::string name = PortName(port);
  std::cerr << prefix << ": " << name << " is not open: map it with --map " << name
            << "=DEVICE or set " << PortVariable(port) << "\n";
}

void Session::Finish(const Function& f, const Args& args, bool succeeded,
                     const std::string& prefix) {
  const int index = PortArgument(f);
  const int port = index >= 0 ? args.ints_[index] : 0;
  const bool known = port >= kFirstPort && port <= kLastPort;
  if (Named(f, "KqOpnCls")) per_call_ = args.ints_[0] != 0;
  if (Named(f, "KQOpenPort") || Named(f, "KQOpenIr")) {
    if (succeeded && known) open_[port] = true;
    if (!succeeded && Named(f, "KQOpenPort")) {
      if (known) {
        std::cerr << OpenError(prefix, PortName(port), Device(port), WinErrCode());
      } else {
        ExplainNotOpen(port, prefix);
      }
    }
    return;
  }
  if (Named(f, "KQOpenPort13") && succeeded) open_[kLastPort] = true;
  if (Named(f, "KQOpenPort13") && !succeeded && args.texts_[0][0] != '\0') {
    std::cerr << OpenError(prefix, "slot 13", args.texts_[0], WinErrCode());
  }
  if (Named(f, "KQClosePort13") && succeeded) open_[kLastPort] = false;
  if (Named(f, "KQClosePort")) {
    if (succeeded && known) open_[port] = false;
    if (!succeeded && (!known || !open_[port])) ExplainNotOpen(port, prefix);
    return;
  }
  if (succeeded) return;
  if (IsDrawerCall(f)) {
    std::cerr << DrawerFailure(prefix, WinErrCode());
    return;
  }
  if (index < 0 || per_call_) return;
  if (!known || !open_[port]) {
    ExplainNotOpen(port, prefix);
  } else if (IsQueue(Device(port))) {
    std::cerr << QueueFailure(prefix, PortName(port), Device(port), WinErrCode());
  }
}

bool Session::Reachable(int port, const std::string& prefix, bool any_device) {
  if (port < kFirstPort || port > kLastPort) return false;
  if (open_[port]) return true;
  if (tried_[port] || (!any_device && !VariableSet(port))) return false;
  tried_[port] = true;
  return Open(port, prefix);
}

}  // namespace kqtool
