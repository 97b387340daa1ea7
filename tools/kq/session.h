// The ports of one kq run: those --map names are opened before the calls, a port a call needs
// that is not open is opened from its KQ_COMn / KQ_LPTn variable as --map would, and the opens
// and closes a script makes itself are followed, so that a call that fails on a port that is not
// open can say so and how to open it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/kq/functions.h"

namespace kqtool {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::vector<std::pair<int, std::string>> maps;  // port index, device
  std::string settings = "9600,N,8,1";
  std::string trace;
  bool status = false;
  bool strict = false;
};

constexpr int kFirstPort = 1;
constexpr int kLastPort = 13;  // COM1..COM9 are 1..9, LPT1..LPT4 10..13

// "COM1".."COM9" are ports 1..9, "LPT1".."LPT4" ports 10..13, in either letter case; 0 for any
// other name. `variable` is set to the port's variable, "KQ_COM1".
int PortOfName(const std::string& name, std::string* variable);
// "COM3", "LPT2"; "port 20" for an index that names no port.
std::string PortName(int port);
// "KQ_COM3", "KQ_LPT2".
std::string PortVariable(int port);

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}

  // Opens the ports named with --map; false, with the reason on stderr, when one does not open
  // (the ones already open are closed again).
  bool OpenMapped();
  void CloseAll();

  // Before a call: opens the port it needs from the port's variable when that port is not open.
  // False, with the reason on stderr behind `prefix` ("kq" or "kq: line 3"), when that fails.
  bool Prepare(const Function& f, const Args& args, const std::string& prefix);
  // After a call: follows the opens and closes it made, and explains a failure on stderr.
  void Finish(const Function& f, const Args& args, bool succeeded, const std::string& prefix);

  // For replay and monitor: whether the port is open or could be opened from --map or its
  // variable (with `any_device`, from its default device too).
  bool Reachable(int port, const std::string& prefix, bool any_device = false);

 private:
  // The device behind a port: its --map value, its variable's value or the default device.
  std::string Device(int port) const;
  bool VariableSet(int port) const;
  bool Open(int port, const std::string& prefix);
  void ExplainNotOpen(int port, const std::string& prefix) const;

  const Options& options_;
  bool open_[kLastPort + 1] = {};
  bool owned_[kLastPort + 1] = {};  // opened by kq itself, and closed by it at the end
  bool tried_[kLastPort + 1] = {};  // opened from the variable once, and that failed
  bool per_call_ = false;           // KqOpnCls: every send opens and closes its port
};

}  // namespace kqtool
