#include "tools/kq-drawerd/log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kqd {
namespace {

Level limit = kInfo;
enum class Journal { kUnknown, kYes, kNo } journal = Journal::kUnknown;

// JOURNAL_STREAM is "DEVICE:INODE" in decimal; it may be inherited from a parent whose standard
// error was the journal, so it counts only when it names this standard error.
bool StderrIsJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(value, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  if (fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

void SetLogLevel(Level most) { limit = most; }

void FindJournal() { journal = StderrIsJournal() ? Journal::kYes : Journal::kNo; }

void Log(Level level, const char* format, ...) {
  if (level > limit) return;
  if (journal == Journal::kUnknown) FindJournal();
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Built in steps: g++ -O3 takes `"<" + std::to_string(...)` for an overlapping copy.
  std::string prefix = "kq-drawerd: ";
  if (journal == Journal::kYes)
    prefix.assign(1, '<').append(std::to_string(static_cast<int>(level))).append(1, '>');
  std::string out;
  for (const char* line = text;;) {
    const char* end = line;
    while (*end != '\0' && *end != '\n') ++end;
    out += prefix;
    out.append(line, static_cast<std::size_t>(end - line));
    out += '\n';
    if (*end == '\0') break;
    line = end + 1;
  }
  std::fputs(out.c_str(), stderr);
}

}  // namespace kqd
