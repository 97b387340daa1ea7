// The modem lines of a serial port, through the terminal ioctls: what fires a serial drawer
// interface and reads its open sensor.
#pragma once

#include <string>

#include "tools/kq-drawerd/drawers.h"

namespace kqd {

// The port is opened again after it failed, so that a USB adapter that was pulled out and put
// back works again.
class TerminalLines final : public ModemLines {
 public:
  explicit TerminalLines(std::string device) : device_(std::move(device)) {}
  ~TerminalLines() override;
  // Opens the port and drops `idle` (the pulse line: opening a port raises DTR and RTS).
  bool Start(Line idle, std::string* error);
  bool Set(Line line, bool on) override;
  bool Get(Line line, bool* high) override;

 private:
  bool Reopen();
  bool Ioctl(unsigned long request, int* bits);
  std::string device_;
  int fd_ = -1;
};

}  // namespace kqd
