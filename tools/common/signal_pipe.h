// SIGTERM and SIGINT as a byte on a pipe, so that a program's main loop sees them in its poll()
// instead of being interrupted anywhere.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kqtools {

inline int g_signal_pipe[2] = {-1, -1};

inline void OnStopSignal(int) {
  const char byte = 1;
  const int saved = errno;
  (void)!write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// Opens the pipe (both ends non-blocking, close-on-exec) and sends SIGTERM and SIGINT to it.
// False when no pipe could be made.
inline bool WatchStopSignals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return true;
}

// The end of the pipe to poll for POLLIN: readable once a stop signal came.
inline int StopSignalFd() { return g_signal_pipe[0]; }

// Closes both ends of the pipe.
inline void CloseStopSignals() {
  close(g_signal_pipe[0]);
  close(g_signal_pipe[1]);
}

}  // namespace kqtools
