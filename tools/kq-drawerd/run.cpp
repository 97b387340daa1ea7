/*
 * Sets up a run in a fixed order: the drawer, then the signals, then the socket, and last the
 * loop. Signal handlers only set flags, which are looked at between two steps of the loop. The way
 * down is the reverse: the loop goes first, then the listening socket and its file.
 */
#include "tools/kq-drawerd/run.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tools/kq-drawerd/listener.h"
#include "tools/kq-drawerd/log.h"
#include "tools/kq-drawerd/loop.h"
#include "tools/kq-drawerd/terminal_lines.h"

namespace kqd {
namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_close_drawer = 0;

void OnSignal(int signal) {
  if (signal == SIGUSR1) {
    g_close_drawer = 1;
  } else {
    g_stop = 1;
  }
}

}  // namespace

int Run(const Options& o, Seam& seam) {
  SetLogLevel(o.verbose ? kDebug : kInfo);
  std::unique_ptr<Drawer> drawer;
  std::unique_ptr<TerminalLines> lines;
  // Borrowed from `drawer`, which owns the object. It stays null for a serial drawer, where
  // SIGUSR1 then has no effect.
  SimulatedDrawer* simulated = nullptr;
  if (o.simulate) {
    auto d = std::make_unique<SimulatedDrawer>(SystemClock(), o.pulse_ms, o.close_after_ms);
    simulated = d.get();
    drawer = std::move(d);
  } else {
    lines = std::make_unique<TerminalLines>(o.serial);
    std::string error;
    if (!lines->Start(o.pulse, &error)) {
      Log(kError, "%s", error.c_str());
      return 1;
    }
    drawer = std::make_unique<SerialDrawer>(*lines, o.pulse, o.pulse_ms, o.sense, o.open_high);
  }

  // The signals are taken only while the loop waits, so none is lost between two waits.
  sigset_t handled, waiting;
  sigemptyset(&handled);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&handled, s);
  sigprocmask(SIG_BLOCK, &handled, &waiting);
  // The loop waits with the mask the process started with, less these three, so they get through
  // even if the parent had blocked them.
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigdelset(&waiting, s);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  const int listener = Listen(o.socket, o.group, &error);
  // The file at the path is not removed here: it may be the socket of another driver.
  if (listener < 0) {
    Log(kError, "%s", error.c_str());
    return 1;
  }
  if (o.simulate) {
    Log(kInfo, "serving a simulated drawer on %s (pulse %d ms, closes after %lld ms)",
        o.socket.c_str(), o.pulse_ms, static_cast<long long>(o.close_after_ms));
  } else {
    Log(kInfo, "serving the drawer on %s on %s (pulse %s %d ms, open sensor %s %s)",
        o.serial.c_str(), o.socket.c_str(), LineName(o.pulse), o.pulse_ms, LineName(o.sense),
        o.open_high ? "high" : "low");
  }

  int status = 0;
  {
    // The inner scope destroys the loop, which ends a pulse in progress, while the drawer still
    // exists and before the socket is removed.
    Loop loop(listener, *drawer, SystemClock(), seam);
    while (!g_stop) {
      if (!loop.Step(&waiting)) {
        status = 1;
        break;
      }
      if (g_close_drawer) {
        // The signal is blocked here, so none can arrive between the test and the reset. Several
        // sent during one step close the drawer once.
        g_close_drawer = 0;
        if (simulated != nullptr) {
          simulated->Close();
          Log(kInfo, "simulated drawer closed");
        }
      }
    }
  }
  close(listener);
  unlink(o.socket.c_str());
  Log(kInfo, "stopped");
  return status;
}

}  // namespace kqd
