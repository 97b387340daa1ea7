// The driver's log, on standard error: one line per event. When standard error is the journal
// (systemd says so in JOURNAL_STREAM, the device and inode of the stream it gave), each line
// starts with the level prefix journald reads (`<3>` ...); elsewhere, on a terminal or in a file,
// with the program's name. Debug lines (each connection) only when verbose.
#pragma once

namespace kqd {

// The sd-daemon levels; kSilent only as a limit.
enum Level { kSilent = 0, kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Lines of a level above `most` are left out: kInfo unless verbose (kDebug).
void SetLogLevel(Level most);
// Looks again whether standard error is the journal; done once at the first line otherwise.
void FindJournal();
// Each line of the message is a line of the log.
void Log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kqd
