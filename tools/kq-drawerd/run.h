// A run of the driver: the drawer the options name, the socket, the loop until SIGTERM or
// SIGINT (which remove the socket); SIGUSR1 closes the simulated drawer.
#pragma once

#include "tools/kq-drawerd/options.h"
#include "tools/kq-drawerd/service.h"

namespace kqd {

// The exit status: 0 after a signal stopped it, 1 when it could not start or the loop failed.
int Run(const Options& options, Seam& seam);

}  // namespace kqd
