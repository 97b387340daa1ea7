// kqemu's command line: what it asks for, and the usage text.
#pragma once

#include <string>
#include <vector>

#include "tools/kqemu/devices/device.h"

namespace kqemu {

struct Options {
  std::string device;
  std::string link;
  std::string out = ".";
  std::string control;
  std::vector<kqemu::Fault> faults;
  long rfc2217_port = -1;
  std::string tcp_host;  // with tcp_port >= 0: a raw TCP port instead of the pty
  long tcp_port = -1;
  unsigned ir_speed = 9600;
  int width = 0;                  // --width: the printer's dot width
  double drawer_close_after = 5;  // --drawer-close-after S
  std::string record;             // every byte read from the line is appended here
  long reply_gap_ms = 0;          // replies go out one byte at a time, this far apart
  std::string http;               // [HOST:]PORT of the live page, empty for none
  std::string frame_origin;       // the origin allowed to frame it (kq-demo --view)
};

// Reads the command line into `options`. Returns -1 when it is good, else the exit code once the
// usage text is written: 0 for --help, 2 for a wrong command line.
int ParseArgs(int argc, char** argv, Options& options);
// The usage text: to stdout and 0 without `why`, to stderr after `why` and 2 with it.
int Usage(const char* why);

}  // namespace kqemu
