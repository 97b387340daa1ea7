// Writes to ports that end when the device stops taking data: KQ.dll's side of the rule that a
// write the device does not take gives up after 2 s without progress.
//
// Windows has no wait on "no progress", only total write timeouts (COMMTIMEOUTS). So a write
// goes out as WriteFile calls of at most kWriteChunk bytes, each under a total timeout of the
// chunk's time at the line speed plus kStallLimitMs: a call that the device takes nothing of
// within that ends the write, one that it takes part of is progress and the write goes on. Once
// a write has ended so, the port is marked stalled and every later write waits only
// kStalledWaitMs, until the device takes bytes again; a bitmap of many rows to a printer that
// stopped costs the bound once, not once per row. The read timeouts are left as they are.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kq::platform::win32 {

inline constexpr DWORD kStallLimitMs = 2000;
inline constexpr DWORD kStalledWaitMs = 1;
inline constexpr DWORD kWriteChunk = 256;

// Starts the bound on a handle just opened as a port; nothing for a handle that takes no comm
// timeouts (a disk file). The last error is left as the open left it.
void BoundWrites(HANDLE h);
// The line speed changed: the per-byte part of the timeouts follows it.
void LineSpeedChanged(HANDLE h, DWORD baud);
// The handle is being closed.
void ForgetWrites(HANDLE h);
// Writes within the bound; the count the device took.
std::uint32_t BoundedWrite(HANDLE h, const std::uint8_t* data, std::uint32_t count);
// Whether the last write on the handle ended on the bound (nothing is waited for on it then).
bool WritesStalled(HANDLE h);

}  // namespace kq::platform::win32
