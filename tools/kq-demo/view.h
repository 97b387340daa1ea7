// kq-demo --view: one page with every device of the sale, live, until Ctrl-C or SIGTERM.
#pragma once

#include <string>

#include "tools/kq-demo/devices.h"

namespace kqdemo {

// Serves the page on 127.0.0.1:`port` (0: a free port) and prints its address; returns the exit
// code once a signal ends it.
int ServeView(const Devices& devices, const std::string& port);

}  // namespace kqdemo
