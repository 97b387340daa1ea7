#include "platform/posix/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/posix_backend.h"

namespace kq::platform::posix {
namespace {

constexpr int kNames = 64;
constexpr std::size_t kNameSize = 96;

struct Traced {
  Handle handle = kNoHandle;
  char name[kNameSize] = {};
};

int g_fd = -1;
char g_path[512] = {};
std::uint64_t g_start_us = 0;
Traced g_names[kNames];

std::uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Follows KQ_TRACE: opens the file it names, or stops tracing when it is unset or changed.
bool TraceOn() {
  const char* path = getenv("KQ_TRACE");
  if (path == nullptr || path[0] == '\0') {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_path[0] = '\0';
    return false;
  }
  if (g_fd >= 0 && strcmp(path, g_path) == 0) return true;
  if (g_fd >= 0) close(g_fd);
  // Appended to when it is there, made (0600) when it is not; never through a link in its
  // place, so a link planted where the trace goes (a dangling one included) makes no file.
  g_fd = OpenGuarded(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY, 0, /*follow_last=*/false);
  if (g_fd < 0 && errno == ENOENT) {
    g_fd = OpenGuarded(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600,
                       /*follow_last=*/false);
  }
  if (g_fd < 0) return false;
  snprintf(g_path, sizeof g_path, "%s", path);
  g_start_us = NowUs();
  return true;
}

Traced* Slot(Handle h) { return &g_names[static_cast<std::uintptr_t>(h) % kNames]; }

void WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(g_fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void TraceOpen(Handle h, const char* name) {
  if (h == kNoHandle || !TraceOn()) return;
  Traced* t = Slot(h);
  t->handle = h;
  std::size_t j = 0;
  for (const char* c = name; *c != '\0' && j + 4 < kNameSize; ++c) {
    if (*c == ' ' || *c == '%' || *c == '\t' || *c == '\n') {
      j += static_cast<std::size_t>(
          snprintf(t->name + j, kNameSize - j, "%%%02X", static_cast<unsigned char>(*c)));
    } else {
      t->name[j++] = *c;
    }
  }
  t->name[j] = '\0';
}

void TraceClose(Handle h) {
  Traced* t = Slot(h);
  if (t->handle == h) *t = Traced{};
}

void TraceTransfer(Handle h, bool out, const std::uint8_t* data, std::uint32_t count) {
  if (count == 0 || g_fd < 0) return;
  Traced* t = Slot(h);
  if (t->handle != h || !TraceOn()) return;
  char line[4096];
  static const char kHex[] = "0123456789abcdef";
  int head =
      snprintf(line, sizeof line, "%llu %s %s ",
               static_cast<unsigned long long>(NowUs() - g_start_us), t->name, out ? "out" : "in");
  std::size_t used = static_cast<std::size_t>(head);
  // Long transfers are written in pieces of the line buffer; the line stays one line.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (used + 3 > sizeof line) {
      WriteAll(line, used);
      used = 0;
    }
    line[used++] = kHex[data[i] >> 4];
    line[used++] = kHex[data[i] & 0x0F];
  }
  line[used++] = '\n';
  WriteAll(line, used);
}

}  // namespace kq::platform::posix
