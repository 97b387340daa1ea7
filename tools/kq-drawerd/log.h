// The driver's log, on standard error: one line per event, the level prefix journald reads
// (`<3>` ...) in front of it. Debug lines (each connection) only when verbose.
#pragma once

namespace kqd {

// The sd-daemon levels; kSilent only as a limit.
enum Level { kSilent = 0, kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Lines of a level above `most` are left out: kInfo unless verbose (kDebug).
void SetLogLevel(Level most);
void Log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kqd
