#include "tools/kq-drawerd/log.h"

#include <cstdarg>
#include <cstdio>

namespace kqd {
namespace {

Level limit = kInfo;

}  // namespace

void SetLogLevel(Level most) { limit = most; }

void Log(Level level, const char* format, ...) {
  if (level > limit) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), line);
}

}  // namespace kqd
