// The demo's output. The sale's lines go to stdout, often into a pipe: once its reader has gone
// (`kq-demo | head -3`), a write fails with EPIPE (SIGPIPE is ignored) and the demo stops as on
// Ctrl-C, stopping the programs it started and removing their folder on the way out.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace kqdemo {

// Thrown once stdout cannot be written any more; main catches it.
struct OutputClosed {};

// printf to stdout, each line written at once.
[[gnu::format(printf, 1, 2)]] inline void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw OutputClosed{};
}

}  // namespace kqdemo
