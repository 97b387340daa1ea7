// The driver's command line.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kq-drawerd/drawers.h"

namespace kqd {

struct Options {
  std::string socket;
  std::string group;  // empty: the socket keeps the driver's own group
  bool simulate = false;
  std::int64_t close_after_ms = 5000;
  std::string serial;
  Line pulse = Line::kDtr;
  int pulse_ms = 200;  // the simulated drawer's too
  Line sense = Line::kDsr;
  bool open_high = true;
  bool verbose = false;  // -v: also log every connection
};

inline constexpr int kMaxPulseMs = 1000;

// Reads the command line (argv[0] is the program). False with a message in `error` when it
// cannot be used; `help` is set for --help.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error,
                  bool* help);
extern const char kUsage[];

}  // namespace kqd
